#include "pe_image.h"

#include "little_endian.h"
#include "packer_error.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace packer {
namespace {

// Keeps a reference to the image, so the string must outlive it. A resource_rva of 0 stands for an
// image without a resource directory, which callers test before they use entry.
struct pe_image {
    const std::string &bytes;
    std::vector<pe_section> sections;
    std::uint32_t resource_rva = 0;

    explicit pe_image(const std::string &image) : bytes(image)
    {
        const pe_headers headers = read_pe_headers(image);
        sections = headers.sections;
        // Directory 2 is the resource table. The count is tested first because an image may carry
        // fewer directories, and the bytes there would then belong to something else.
        if (headers.directory_count > 2)
            resource_rva = u32_at(image, headers.directory(2));
    }

    std::uint64_t file_offset(std::uint32_t rva) const
    {
        for (const auto &s : sections) {
            const std::uint32_t extent = std::max(s.virtual_size, s.raw_size);
            // Testing rva >= virtual_address first keeps the unsigned subtraction from wrapping.
            // The raw_size test refuses the part of a section that exists only in memory. With
            // address 0x1000, raw offset 0x400 and raw size 0x200, RVA 0x1010 gives 0x410, while
            // 0x1300 has no bytes in the file.
            if (rva >= s.virtual_address && rva - s.virtual_address < extent && rva - s.virtual_address < s.raw_size)
                return static_cast<std::uint64_t>(s.raw_offset) + (rva - s.virtual_address);
        }
        throw packer_error(fmt::format("RVA {:#x} lies in no section of the file", rva));
    }

    // The entry of directory `directory_rva` whose integer id is `id` (any id when negative).
    std::uint32_t entry(std::uint32_t directory_offset, int id) const
    {
        const std::uint64_t at = file_offset(resource_rva) + directory_offset;
        const std::uint16_t named = u16_at(bytes, at + 12);
        const std::uint16_t numbered = u16_at(bytes, at + 14);
        // Named entries come before numbered ones, so the search starts past them. With 2 named
        // and 3 numbered entries it looks at indexes 2 to 4, the first of them 32 bytes into the
        // directory (a 16-byte header and two 8-byte entries).
        for (std::uint32_t i = named; i < static_cast<std::uint32_t>(named) + numbered; ++i) {
            const std::uint64_t e = at + 16 + i * 8ull;
            if (id < 0 || u32_at(bytes, e) == static_cast<std::uint32_t>(id))
                return u32_at(bytes, e + 4);
        }
        throw packer_error(id < 0 ? "an empty resource directory" : fmt::format("no resource with id {}", id));
    }

    // How many entries directory `directory_offset` holds.
    std::uint32_t entry_count(std::uint32_t directory_offset) const
    {
        const std::uint64_t at = file_offset(resource_rva) + directory_offset;
        return static_cast<std::uint32_t>(u16_at(bytes, at + 12)) + u16_at(bytes, at + 14);
    }
};

}  // namespace

// Answers in stages, since each length is known only once the bytes before it are there: first
// 0x40, then the end of the COFF header, then the end of the section table. With the signature at
// 0x80, an optional header of 240 bytes and 6 sections, the last answer is 152 + 240 + 240 = 632.
std::size_t pe_header_extent(const std::string &head)
{
    if (head.size() < 2 || head[0] != 'M' || head[1] != 'Z')
        return 0;
    if (head.size() < 0x40)
        return 0x40;
    // Held in 64 bits so that an offset near 4 GiB does not wrap to a small number when 24 is
    // added.
    const std::uint64_t signature = u32_at(head, 0x3C);
    const std::uint64_t coff_end = signature + 4 + 20;
    if (coff_end > max_pe_header_bytes)
        return 0;
    if (head.size() < coff_end)
        return static_cast<std::size_t>(coff_end);
    if (head.compare(static_cast<std::size_t>(signature), 4, std::string("PE\0\0", 4)) != 0)
        return 0;
    const std::uint64_t extent =
        coff_end + u16_at(head, signature + 4 + 16) + 40ull * u16_at(head, signature + 4 + 2);
    return extent > max_pe_header_bytes ? 0 : static_cast<std::size_t>(extent);
}

std::string read_pe_head(std::istream &in, std::size_t at_least)
{
    std::string head;
    for (std::size_t wanted = at_least;;) {
        const std::size_t had = head.size();
        head.resize(wanted);
        in.read(head.data() + had, static_cast<std::streamsize>(wanted - had));
        head.resize(had + static_cast<std::size_t>(in.gcount()));
        const std::size_t extent = pe_header_extent(head);
        // A short read means the stream has ended, so the head is returned as it is. Otherwise the
        // extent exceeds what was just read, so `wanted` grows on each round and
        // max_pe_header_bytes limits that growth.
        if (head.size() < wanted || extent <= head.size())
            return head;
        wanted = extent;
    }
}

bool looks_like_pe(const std::string &bytes)
{
    if (bytes.size() < 0x40 || bytes[0] != 'M' || bytes[1] != 'Z')
        return false;
    const std::uint32_t offset = u32_at(bytes, 0x3C);
    // The size test above keeps size() - 4 from wrapping, and this bound leaves room for all four
    // signature bytes.
    return offset <= bytes.size() - 4 && bytes.compare(offset, 4, std::string("PE\0\0", 4)) == 0;
}

std::optional<std::string> not_a_program(const std::string &head)
{
    if (!looks_like_pe(head))
        return "is not a PE executable (no MZ and PE headers)";
    pe_headers headers;
    std::uint16_t characteristics = 0, subsystem = 0;
    try {
        headers = read_pe_headers(head);
        characteristics = u16_at(head, headers.coff + 18);
        // The subsystem lies 68 bytes into the optional header in both PE32 and PE32+, so the
        // magic need not be looked at.
        subsystem = u16_at(head, headers.optional + 68);
    } catch (const packer_error &) {
        return "is not a PE executable (its headers are cut short)";
    }
    constexpr std::uint16_t dll = 0x2000, amd64 = 0x8664, i386 = 0x014C;
    constexpr std::uint16_t native = 1, windows_gui = 2, windows_console = 3;
    if (characteristics & dll)
        return "is a DLL, which Windows does not start as a program";
    // A 32-bit x86 program runs on 64-bit Windows as well, beside the launcher.
    if (headers.machine != amd64 && headers.machine != i386)
        return fmt::format("is for another machine (type {:#06x}) than x86-64, which the launcher runs on",
                           headers.machine);
    if (subsystem == native)
        return "is a native-subsystem image (a driver or boot-time program), which Windows does not start as a "
               "program";
    if (subsystem != windows_gui && subsystem != windows_console)
        return fmt::format("is of subsystem {}, neither a Windows GUI nor a console program", subsystem);
    return std::nullopt;
}

bool is_console_program(const std::string &head)
{
    constexpr std::uint16_t windows_console = 3;
    if (!looks_like_pe(head))
        return false;
    try {
        return u16_at(head, read_pe_headers(head).optional + 68) == windows_console;
    } catch (const packer_error &) {
        return false;
    }
}

pe_headers read_pe_headers(const std::string &image)
{
    if (!looks_like_pe(image))
        throw packer_error("not a PE executable");
    pe_headers headers;
    headers.coff = u32_at(image, 0x3C) + 4;
    headers.machine = u16_at(image, headers.coff);
    headers.optional = headers.coff + 20;
    headers.magic = u16_at(image, headers.optional);
    // PE32+ has wider fields ahead of the directories, which start at 112 instead of 96. The count
    // is the 32-bit value just before them in both layouts.
    headers.directories = headers.optional + (headers.magic == 0x20B ? 112 : 96);
    headers.directory_count = u32_at(image, headers.directories - 4);
    // The table's place follows from the optional header's recorded size, not from its magic.
    headers.section_table = headers.optional + u16_at(image, headers.coff + 16);
    const std::uint16_t section_count = u16_at(image, headers.coff + 2);
    for (std::uint16_t i = 0; i < section_count; ++i) {
        const std::size_t at = headers.section_table + 40 * i;
        // The offsets follow pe_section's field order, not the file's, where the virtual size at 8
        // comes before the address at 12.
        headers.sections.push_back({u32_at(image, at + 12), u32_at(image, at + 8), u32_at(image, at + 20),
                                    u32_at(image, at + 16)});
    }
    return headers;
}

// A resource that is not found counts as 0, but the headers are read outside the try block, so
// bytes that are no PE image still throw.
std::size_t pe_resource_languages(const std::string &image, int type, int id)
{
    const pe_image pe(image);
    if (pe.resource_rva == 0)
        return 0;
    try {
        const std::uint32_t by_type = pe.entry(0, type);
        const std::uint32_t by_id = pe.entry(by_type & 0x7FFFFFFF, id);
        return pe.entry_count(by_id & 0x7FFFFFFF);
    } catch (const packer_error &) {
        return 0;
    }
}

std::string pe_resource(const std::string &image, int type, int id, std::size_t at_most)
{
    const pe_image pe(image);
    if (pe.resource_rva == 0)
        throw packer_error("the executable has no resources");
    const std::uint32_t by_type = pe.entry(0, type);
    const std::uint32_t by_id = pe.entry(by_type & 0x7FFFFFFF, id);
    const std::uint32_t by_language = pe.entry(by_id & 0x7FFFFFFF, -1);
    const std::uint64_t data_entry = pe.file_offset(pe.resource_rva) + by_language;
    const std::uint64_t offset = pe.file_offset(u32_at(image, data_entry));
    const std::uint32_t size = u32_at(image, data_entry + 4);
    if (offset + size > image.size())
        throw packer_error("the resource runs past the end of the file");
    return image.substr(offset, std::min<std::size_t>(size, at_most));
}

}  // namespace packer
