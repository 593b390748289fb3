/*
 * Works out where the build put its programs and edits the resources of launcher copies. Stamping
 * copies a source file and replaces one resource through the Windows update API, which rewrites
 * the file when the update ends. A further language entry goes into a launcher that already
 * exists. The out-of-image case is beyond that API, so it loads the whole file, walks the PE
 * headers and the resource tree by hand, patches four bytes and writes the file back.
 */
#include "launcher_copy.h"

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace test_support {

std::filesystem::path built_launcher()
{
    return build_path(QUILLARK_LAUNCHER_UNIX_PATH);
}

std::filesystem::path launcher_template()
{
    return build_path(LAUNCHER_TEMPLATE_UNIX_PATH);
}

// Writes each unit low byte first, then a two-byte zero, so {L"A", L"B"} gives 41 00 00 00 42 00
// 00 00. An empty text still leaves its terminator, which keeps the later texts in their places.
std::string identity_resource(const std::vector<std::wstring> &texts)
{
    std::string bytes;
    for (const auto &text : texts) {
        for (const wchar_t unit : text) {
            bytes += static_cast<char>(unit & 0xFF);
            bytes += static_cast<char>(unit >> 8);
        }
        bytes.append(2, '\0');
    }
    return bytes;
}

std::filesystem::path test_program(const std::wstring &file_name)
{
    wchar_t own[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, own, MAX_PATH);
    // A path that does not fit is cut and reported with the full buffer size as its length, so
    // MAX_PATH means failure just as 0 does.
    if (length == 0 || length == MAX_PATH)
        throw std::runtime_error("GetModuleFileNameW failed");
    return std::filesystem::path(own).parent_path() / file_name;
}

std::filesystem::path windows_packer()
{
    // The first parent_path drops the file name; the other two climb two folders above the running
    // test program.
    return test_program(L"test_child.exe").parent_path().parent_path().parent_path() / L"payload-packer.exe";
}

void stamp_launcher(const std::filesystem::path &destination, int id, const std::string &bytes,
                    const std::filesystem::path &source)
{
    if (bytes.empty())
        throw std::invalid_argument("stamp_launcher needs at least one byte");
    // The C runtime's files have no inode numbers: any two files look alike
    // to copy_file, so an existing destination goes first.
    if (source != destination) {
        std::filesystem::remove(destination);
        std::filesystem::copy_file(source, destination);
    }
    // FALSE keeps the resources already in the file. When source and destination are the same
    // path, this edits that file in place.
    HANDLE update = BeginUpdateResourceW(destination.c_str(), FALSE);
    if (!update)
        throw std::runtime_error("BeginUpdateResourceW failed");
    const BOOL updated = UpdateResourceW(update, MAKEINTRESOURCEW(10), MAKEINTRESOURCEW(id),
                                         MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL),
                                         const_cast<char *>(bytes.data()), static_cast<DWORD>(bytes.size()));
    // Nothing reaches the file until the update is ended; FALSE here means write the changes
    // rather than discard them.
    if (!updated || !EndUpdateResourceW(update, FALSE))
        throw std::runtime_error("updating resource " + std::to_string(id) + " failed");
}

void add_resource_language(const std::filesystem::path &launcher, int id, const std::string &bytes)
{
    HANDLE update = BeginUpdateResourceW(launcher.c_str(), FALSE);
    if (!update)
        throw std::runtime_error("BeginUpdateResourceW failed");
    // Type, id and language together identify an entry, so another language adds one where the
    // neutral language would replace the existing data.
    const BOOL updated = UpdateResourceW(update, MAKEINTRESOURCEW(10), MAKEINTRESOURCEW(id),
                                         MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                                         const_cast<char *>(bytes.data()), static_cast<DWORD>(bytes.size()));
    if (!updated || !EndUpdateResourceW(update, FALSE))
        throw std::runtime_error("adding a language to resource " + std::to_string(id) + " failed");
}

namespace {

std::uint32_t u32(const std::string &bytes, std::size_t at)
{
    std::uint32_t value;
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
}

std::uint16_t u16(const std::string &bytes, std::size_t at)
{
    std::uint16_t value;
    std::memcpy(&value, bytes.data() + at, 2);
    return value;
}

}  // namespace

void point_resource_outside_image(const std::filesystem::path &launcher, int id)
{
    std::string image = read_file(launcher);
    // The four bytes at 0x3C of a PE file give the offset of its PE signature. The optional header
    // follows the 4-byte signature and the 20-byte file header, hence the 24.
    const std::size_t nt = u32(image, 0x3C);
    const std::size_t optional = nt + 24;
    const std::uint32_t size_of_image = u32(image, optional + 56);
    // The data directories start at 112 in the optional header of a 64-bit (PE32+) image. Each
    // takes 8 bytes and the resource directory has index 2, so its address is read at 112 + 16 =
    // 128.
    const std::uint32_t resource_rva = u32(image, optional + 112 + 2 * 8);
    const std::size_t sections = optional + u16(image, nt + 20);
    std::size_t resource_offset = 0;
    // Section headers are 40 bytes each. The one whose file data covers the resource address turns
    // that address into a file offset: with rva 0x5000, raw 0x3000 and a resource address of
    // 0x5010, the offset is 0x3010.
    for (std::uint16_t i = 0; i < u16(image, nt + 6); ++i) {
        const std::size_t at = sections + 40 * i;
        const std::uint32_t rva = u32(image, at + 12), raw_size = u32(image, at + 16), raw = u32(image, at + 20);
        if (resource_rva >= rva && resource_rva < rva + raw_size)
            resource_offset = raw + (resource_rva - rva);
    }
    if (resource_offset == 0)
        throw std::runtime_error("no resource section");
    // The first entry with this id in directory `at` (relative to the section), its target.
    const auto entry = [&](std::size_t at, std::uint32_t wanted, bool any) -> std::uint32_t {
        // A directory has a 16-byte header, with the counts of named and numbered entries at 12
        // and 14, then 8-byte entries of id and target. The mask drops the top bit, which marks a
        // target that is another directory.
        const std::size_t base = resource_offset + at;
        const unsigned count = u16(image, base + 12) + u16(image, base + 14);
        for (unsigned i = 0; i < count; ++i)
            if (any || u32(image, base + 16 + 8 * i) == wanted)
                return u32(image, base + 16 + 8 * i + 4) & 0x7FFFFFFF;
        throw std::runtime_error("no resource entry " + std::to_string(wanted));
    };
    // The tree has three levels: type 10 (RCDATA), then the id, then the language, where the first
    // entry is taken whatever it is.
    const std::uint32_t data_entry = entry(entry(entry(0, 10, false), id, false), 0, true);
    const std::uint32_t outside = size_of_image + 0x100000;
    // The first field of a data entry is the address of its data; the size after it stays as it
    // was. An image of 0x20000 bytes gets the address 0x120000.
    std::memcpy(&image[resource_offset + data_entry], &outside, 4);
    write_file(launcher, image);
}

}  // namespace test_support
