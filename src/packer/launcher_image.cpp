/*
 * Checks that a 64-bit PE file can take one more section, then appends resources to a copy of it
 * and patches the headers to match. Both steps, and the checksum, get their field offsets from
 * read_layout, which parses and validates the headers afresh on each call. The template check must
 * run before finished_launcher, which writes a new section header behind the last one without
 * testing again that the slot is free. Within finished_launcher the section's bytes come first,
 * then the header fields, and the checksum last, since it covers what was written before it.
 */
#include "launcher_image.h"

#include "little_endian.h"
#include "packer_error.h"
#include "payload_format.h"
#include "pe_image.h"
#include "sha256.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace packer {
namespace {

constexpr std::uint16_t amd64_machine = 0x8664;
constexpr std::uint16_t pe32_plus_magic = 0x20B;
constexpr std::uint16_t gui_subsystem = 2;
constexpr std::uint32_t section_header_size = 40;
constexpr std::uint32_t resource_directory = 2, security_directory = 4;
constexpr std::uint32_t initialized_readable_data = 0x40000040;

// Rounds up by integer division, so a multiple stays as it is: 0x1234 at 0x200 gives 0x1400, and
// 0x1400 stays 0x1400. The alignment must not be zero; check_alignments sees to that for the
// values taken from a layout.
std::uint32_t align_up(std::uint64_t value, std::uint32_t alignment)
{
    const std::uint64_t aligned = (value + alignment - 1) / alignment * alignment;
    if (aligned > 0xFFFFFFFFu)
        throw packer_error("the launcher would outgrow a PE image's 4 GiB");
    return static_cast<std::uint32_t>(aligned);
}

// Windows' loader maps an image only below 2 GiB.
constexpr std::uint64_t max_image_size = 0x80000000ull;
constexpr std::uint32_t page_size = 4096;

bool power_of_two(std::uint32_t value)
{
    // Subtracting one flips the lowest set bit and the zeros below it, so the AND is zero for a
    // single bit: 4096 & 4095 is 0, 6 & 5 is 4. Zero would pass that test too, hence the first
    // one.
    return value != 0 && (value & (value - 1)) == 0;
}

// What the packer needs of an image's headers, beyond where they lie.
struct image_layout {
    pe_headers headers;
    std::uint32_t section_alignment = 0, file_alignment = 0, headers_size = 0;
    std::uint64_t image_end = 0;  // the end of the last section in memory
    std::uint64_t raw_end = 0;    // the end of the last section's bytes in the file
    std::uint64_t first_raw = 0;  // where the first section's bytes start

    std::size_t directory(std::uint32_t index) const { return headers.directory(index); }
    std::size_t checksum_field() const { return headers.optional + 64; }
};

// The loader's rules: a file alignment that is a power of two from 512 to
// 64 KiB, a section alignment that is a power of two of at least a page and
// of the file alignment, headers that end on the file alignment.
void check_alignments(const image_layout &layout, const std::string &name)
{
    if (!power_of_two(layout.file_alignment) || layout.file_alignment < 512 || layout.file_alignment > 65536)
        throw packer_error(fmt::format("{}: its file alignment {:#x} is not a power of two from 512 to 64 KiB, which "
                                       "Windows' loader requires",
                                       name, layout.file_alignment));
    if (!power_of_two(layout.section_alignment) || layout.section_alignment < page_size ||
        layout.section_alignment < layout.file_alignment)
        throw packer_error(fmt::format("{}: its section alignment {:#x} is not a power of two of at least a page "
                                       "({:#x}) and of the file alignment, which Windows' loader requires",
                                       name, layout.section_alignment, page_size));
    // The remainder is defined here because the first test has already refused a file alignment of
    // zero.
    if (layout.headers_size == 0 || layout.headers_size % layout.file_alignment != 0)
        throw packer_error(fmt::format("{}: its headers' size {:#x} is not a multiple of its file alignment", name,
                                       layout.headers_size));
}

image_layout read_layout(const std::string &image, const std::string &name)
{
    if (!looks_like_pe(image))
        throw packer_error(fmt::format("{}: not a Windows executable", name));
    image_layout layout;
    layout.headers = read_pe_headers(image);
    const pe_headers &headers = layout.headers;
    if (headers.machine != amd64_machine || headers.magic != pe32_plus_magic)
        throw packer_error(fmt::format("{}: not a 64-bit x86 program; the launcher template is one", name));
    // Directory 4 is the highest one read, so at least five must exist; a count of 4 covers only
    // entries 0 to 3.
    if (headers.directory_count <= security_directory)
        throw packer_error(fmt::format("{}: its headers have no room for resources", name));
    layout.section_alignment = u32_at(image, headers.optional + 32);
    layout.file_alignment = u32_at(image, headers.optional + 36);
    layout.headers_size = u32_at(image, headers.optional + 60);
    check_alignments(layout, name);
    layout.first_raw = image.size();
    for (const pe_section &section : headers.sections) {
        // A section may be larger in the file than its virtual size or the other way round, so the
        // larger one counts. The addition is done in 64 bits, where an address near 4 GiB cannot
        // wrap.
        layout.image_end = std::max<std::uint64_t>(
            layout.image_end, std::uint64_t{section.virtual_address} + std::max(section.virtual_size, section.raw_size));
        // A section without bytes in the file, such as uninitialized data, often has raw offset 0.
        // Counting it would pull first_raw down to 0 and make the check for header room fail.
        if (section.raw_size > 0) {
            layout.raw_end = std::max<std::uint64_t>(layout.raw_end, std::uint64_t{section.raw_offset} + section.raw_size);
            layout.first_raw = std::min<std::uint64_t>(layout.first_raw, section.raw_offset);
        }
    }
    return layout;
}

}  // namespace

void check_launcher_template(const std::string &image, const std::string &name)
{
    const image_layout layout = read_layout(image, name);
    const std::string marker(payload_format::template_marker);
    // The part before the comma is common to the formats, so it tells a program that is no
    // template from a template of an unsupported format, and each gets its own message.
    const std::string marker_family = marker.substr(0, marker.find(','));
    if (u16_at(image, layout.headers.optional + 68) != gui_subsystem || image.find(marker_family) == std::string::npos)
        throw packer_error(fmt::format("{}: not a launcher template (it carries no template marker); give the "
                                       "template of this release, or leave --template out",
                                       name));
    if (image.find(marker) == std::string::npos && image.find(payload_format::template_marker_format_2) == std::string::npos &&
        image.find(payload_format::template_marker_format_1) == std::string::npos)
        throw packer_error(fmt::format("{}: a launcher template of another release, which reads another identity "
                                       "format than this packer's (\"{}\", or formats 1 and 2)",
                                       name, marker));
    if (u32_at(image, layout.directory(security_directory) + 4) != 0)
        throw packer_error(fmt::format("{}: the template is signed, and writing resources would break the "
                                       "signature; sign the launcher after packing instead",
                                       name));
    if (u32_at(image, layout.directory(resource_directory) + 4) != 0)
        throw packer_error(fmt::format("{}: it has resources already (a packed launcher?); give the launcher "
                                       "template, which has none",
                                       name));
    // Together with the next test this demands that the last section's bytes end exactly where the
    // file does, so that the new section can follow them directly.
    if (layout.raw_end > image.size())
        throw packer_error(fmt::format("{}: the file ends inside its sections (cut short?)", name));
    if (layout.raw_end < image.size())
        throw packer_error(fmt::format("{}: it has {} bytes after its last section, which packing would lose", name,
                                       image.size() - layout.raw_end));
    if (layout.headers.sections.size() >= 0xFFFF)
        throw packer_error(fmt::format("{}: it has {} sections, and the count of one more would not fit its 16 bits",
                                       name, layout.headers.sections.size()));
    // The end of the section table with one more entry. A table at offset 392 with 6 sections
    // would end at 392 + 40 * 7 = 672, which fits headers of 1024 bytes.
    const std::size_t table_end =
        layout.headers.section_table + section_header_size * (layout.headers.sections.size() + 1);
    // Past headers_size the new entry would lie outside the declared headers; past first_raw it
    // would overwrite the first section's bytes.
    if (table_end > layout.headers_size || table_end > layout.first_raw)
        throw packer_error(fmt::format("{}: its headers have no room for one more section", name));
}

namespace {

// SOURCE_DATE_EPOCH when it is set (a decimal count of seconds that fits),
// else a value derived from the image itself, as reproducible builds of
// Windows programs do: the same inputs, the same bytes, and never the zero
// that scanners count against a file.
std::uint32_t launcher_time_stamp(const std::string &image)
{
    if (const char *epoch = std::getenv("SOURCE_DATE_EPOCH"); epoch && *epoch) {
        char *end = nullptr;
        // strtoull sets errno on overflow but does not clear it on success, so an earlier error
        // would otherwise look like one of this call.
        errno = 0;
        const unsigned long long seconds = std::strtoull(epoch, &end, 10);
        // strtoull accepts a minus sign and wraps the value round, so the sign is tested by
        // itself; *end catches trailing text, as in "12x".
        if (*end != '\0' || errno != 0 || epoch[0] == '-' || seconds == 0 || seconds > 0xFFFFFFFFull)
            throw packer_error(fmt::format("SOURCE_DATE_EPOCH={}: not a count of seconds from 1 to {}", epoch,
                                           0xFFFFFFFFull));
        return static_cast<std::uint32_t>(seconds);
    }
    const std::string digest = sha256_hex(image);
    const std::uint32_t derived = static_cast<std::uint32_t>(std::stoul(digest.substr(0, 8), nullptr, 16));
    return derived == 0 ? 1 : derived;
}

}  // namespace

std::string finished_launcher(const std::string &template_image, std::vector<resource_entry> resources,
                              const overlay_sum &overlay)
{
    const image_layout layout = read_layout(template_image, "the launcher template");
    const std::uint32_t section_rva = align_up(layout.image_end, layout.section_alignment);
    const std::uint32_t raw_offset = align_up(template_image.size(), layout.file_alignment);
    std::uint64_t resource_bytes = 0;
    for (const resource_entry &resource : resources)
        resource_bytes += resource.data.size();
    // An early test on the data alone, before the image is copied and grown. The resource tables
    // add to the size, so the exact test follows once the section is built.
    if (section_rva + resource_bytes >= max_image_size)
        throw packer_error(fmt::format("the launcher would be an image of more than {} bytes in memory ({} bytes of "
                                       "resources); Windows loads images below 2 GiB ({} bytes)",
                                       section_rva + resource_bytes, resource_bytes, max_image_size));
    std::string image = template_image;
    image.resize(raw_offset, '\0');
    // The section's address is needed while it is built, because resource data entries hold
    // addresses relative to the image, not to the section. The returned size is the unpadded one.
    const std::uint32_t virtual_size = append_resource_section(image, std::move(resources), section_rva);
    const std::uint32_t raw_size = align_up(virtual_size, layout.file_alignment);
    image.resize(static_cast<std::size_t>(raw_offset) + raw_size, '\0');

    const std::size_t header = layout.headers.section_table + section_header_size * layout.headers.sections.size();
    std::memcpy(&image[header], ".rsrc\0\0\0", 8);
    set_u32(image, header + 8, virtual_size);
    set_u32(image, header + 12, section_rva);
    set_u32(image, header + 16, raw_size);
    set_u32(image, header + 20, raw_offset);
    std::memset(&image[header + 24], 0, 12);  // no relocations or line numbers
    set_u32(image, header + 36, initialized_readable_data);

    // Rounded in 64 bits so that the 2 GiB test sees the true size and gives its own message;
    // after it, align_up on the same sum cannot overflow.
    const std::uint64_t image_size =
        (static_cast<std::uint64_t>(section_rva) + virtual_size + layout.section_alignment - 1) /
        layout.section_alignment * layout.section_alignment;
    if (image_size >= max_image_size)
        throw packer_error(fmt::format("the launcher would be an image of {} bytes in memory ({} bytes of resources); "
                                       "Windows loads images below 2 GiB ({} bytes)",
                                       image_size, virtual_size, max_image_size));
    const std::size_t optional = layout.headers.optional;
    set_u16(image, layout.headers.coff + 2, static_cast<std::uint16_t>(layout.headers.sections.size() + 1));
    set_u32(image, optional + 8, u32_at(image, optional + 8) + raw_size);  // size of initialized data
    set_u32(image, optional + 56, align_up(static_cast<std::uint64_t>(section_rva) + virtual_size,
                                                  layout.section_alignment));  // size of image
    set_u32(image, layout.directory(resource_directory), section_rva);
    set_u32(image, layout.directory(resource_directory) + 4, virtual_size);
    // The stamp may be a digest of the image, so it is taken once the resources and the other
    // fields are in place, and before the checksum, which covers it.
    set_u32(image, layout.headers.coff + 4, launcher_time_stamp(image));
    set_u32(image, layout.checksum_field(), 0);
    set_u32(image, layout.checksum_field(), pe_checksum(image, overlay));
    return image;
}

// An odd last byte counts as a word with a zero high byte: 01 02 03 adds 0x0201 + 0x03 = 0x0204.
// Bytes added after an odd count would pair up wrongly, which is why only the last call may have
// one.
void add_checksum_words(std::uint64_t &sum, const char *bytes, std::size_t count)
{
    const auto *at = reinterpret_cast<const unsigned char *>(bytes);
    const std::size_t whole = count & ~std::size_t{1};
    for (std::size_t i = 0; i < whole; i += 2)
        sum += static_cast<std::uint32_t>(at[i]) | static_cast<std::uint32_t>(at[i + 1]) << 8;
    if (count % 2 != 0)
        sum += at[count - 1];
}

std::uint32_t pe_checksum(const std::string &image, const overlay_sum &overlay)
{
    // The sum of the 16-bit words, with every carry folded back in at the
    // end: the same value as folding after each word, and quick.
    const std::size_t skipped = read_layout(image, "the image").checksum_field();
    std::uint64_t sum = overlay.words;
    add_checksum_words(sum, image.data(), image.size());
    const auto *bytes = reinterpret_cast<const unsigned char *>(image.data());
    // The whole image was summed above, so the checksum field's two words are taken out again;
    // they are part of the sum, which therefore cannot fall below zero.
    for (std::size_t at = skipped; at < skipped + 4; at += 2)
        sum -= static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8;
    // One pass can carry again: 0x2FFFF becomes 0xFFFF + 2 = 0x10001, and then 0x0001 + 1 = 2.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    // The length is added after the folding and not folded itself, so the result may exceed 16
    // bits: a sum of 0x1234 and a length of 0x20000 give 0x21234.
    return static_cast<std::uint32_t>(sum + image.size() + overlay.length);
}

}  // namespace packer
