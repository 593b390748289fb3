#include "version_resource.h"

#include "little_endian.h"
#include "names.h"
#include "packer_error.h"
#include "pe_image.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace packer {
namespace {

void put_text(std::string &bytes, const std::string &text)
{
    const std::u16string units = utf8_to_utf16(text).value();
    for (const char16_t unit : units)
        put_u16(bytes, unit);
    put_u16(bytes, 0);
}

// Counting from the node's own start is enough, since a parent places each child at a multiple of
// four.
void pad_to_four(std::string &bytes)
{
    while (bytes.size() % 4 != 0)
        bytes += '\0';
}

// One node of the block: its length, its value's length, its type (1: text),
// its key, its value and its children, each of the latter three starting on
// four bytes. The length leaves out what pads the last child.
std::string node(const std::string &key, std::uint16_t type, const std::string &value, std::uint16_t value_length,
                 const std::vector<std::string> &children = {})
{
    // Holds the place of the length, which is filled in last.
    std::string bytes(2, '\0');
    put_u16(bytes, value_length);
    put_u16(bytes, type);
    put_text(bytes, key);
    pad_to_four(bytes);
    bytes += value;
    for (const auto &child : children) {
        // Padding goes before a child, never after it: behind a 24-byte header, children of 10 and
        // 6 bytes start at 24 and 36, and the length is 42.
        pad_to_four(bytes);
        bytes += child;
    }
    // Checked before the two length bytes are stored, which would silently keep only the low 16
    // bits.
    if (bytes.size() > 0xFFFF)
        throw packer_error(fmt::format("the version block's {} would be {} bytes, past its 16-bit length", key,
                                       bytes.size()));
    bytes[0] = static_cast<char>(bytes.size() & 0xFF);
    bytes[1] = static_cast<char>(bytes.size() >> 8 & 0xFF);
    return bytes;
}

std::string text_value(const std::string &key, const std::string &text)
{
    std::string value;
    put_text(value, text);
    // A text's length counts UTF-16 units with the terminator, not bytes: "1.0" takes 8 bytes and
    // gives 4. A count too big for the cast never gets out, as node() throws on such a size.
    return node(key, 1, value, static_cast<std::uint16_t>(value.size() / 2));
}

// VS_FIXEDFILEINFO: the file's and the product's version, an application for Windows NT.
std::string fixed_info(const std::string &version)
{
    const auto numbers = version_numbers(version);
    std::string bytes;
    put_u32(bytes, 0xFEEF04BD);
    put_u32(bytes, 0x00010000);
    for (int twice = 0; twice < 2; ++twice) {
        put_u32(bytes, static_cast<std::uint32_t>(numbers[0]) << 16 | numbers[1]);
        put_u32(bytes, static_cast<std::uint32_t>(numbers[2]) << 16 | numbers[3]);
    }
    put_u32(bytes, 0x3F);     // VS_FFI_FILEFLAGSMASK
    put_u32(bytes, 0);        // no flags
    put_u32(bytes, 0x40004);  // VOS_NT_WINDOWS32
    put_u32(bytes, 1);        // VFT_APP
    put_u32(bytes, 0);        // VFT2_UNKNOWN
    put_u32(bytes, 0);        // no date
    put_u32(bytes, 0);
    return bytes;
}

}  // namespace

// Every version in the block has four numbers, as tools that read it expect.
std::string version_resource(const product_identity &identity)
{
    const std::string version = four_part_version(identity.version);
    std::vector<std::pair<std::string, std::string>> texts = {
        {"CompanyName", identity.company},
        {"FileDescription", identity.description},
        {"FileVersion", version},
        {"InternalName", identity.internal_name},
    };
    if (!identity.copyright.empty())
        texts.emplace_back("LegalCopyright", identity.copyright);
    texts.emplace_back("OriginalFilename", identity.original_filename);
    texts.emplace_back("ProductName", identity.product);
    texts.emplace_back("ProductVersion", version);

    std::vector<std::string> strings;
    for (const auto &[key, text] : texts)
        strings.push_back(text_value(key, text));
    const std::string string_table = node("040904B0", 1, "", 0, strings);
    const std::string string_file_info = node("StringFileInfo", 1, "", 0, {string_table});
    std::string translation;
    put_u16(translation, 0x0409);  // English (US)
    put_u16(translation, 1200);    // UTF-16
    const std::string var_file_info = node("VarFileInfo", 1, "", 0, {node("Translation", 0, translation, 4)});
    const std::string fixed = fixed_info(identity.version);
    return node("VS_VERSION_INFO", 0, fixed, static_cast<std::uint16_t>(fixed.size()),
                {string_file_info, var_file_info});
}

}  // namespace packer

namespace packer {
namespace {

// One node of a version block: wLength, wValueLength, wType, the key in
// UTF-16 with its terminator, padding to 4 bytes, the value, padding, then
// the children up to wLength. Every length is checked against the parent's.
struct version_node {
    std::size_t start = 0, end = 0;  // the node's bytes
    std::u16string key;
    std::size_t value = 0;           // where the value starts
    std::size_t value_bytes = 0;
    std::size_t children = 0;        // where the first child starts
};

std::size_t aligned4(std::size_t at)
{
    return (at + 3) & ~static_cast<std::size_t>(3);
}

std::optional<version_node> node_at(const std::string &block, std::size_t at, std::size_t limit)
{
    if (at + 6 > limit)
        return std::nullopt;
    version_node node;
    node.start = at;
    const std::size_t length = u16_at(block, at);
    // The upper bound keeps a child inside its parent, whose end is the limit passed in.
    if (length < 6 || at + length > limit)
        return std::nullopt;
    node.end = at + length;
    const std::size_t value_length = u16_at(block, at + 2);
    const bool text = u16_at(block, at + 4) == 1;
    std::size_t key = at + 6;
    for (;; key += 2) {
        if (key + 2 > node.end)
            return std::nullopt;
        const char16_t unit = static_cast<char16_t>(u16_at(block, key));
        if (unit == 0)
            break;
        if (node.key.size() >= 64)
            return std::nullopt;
        node.key += unit;
    }
    node.value = aligned4(key + 2);
    node.value_bytes = text ? value_length * 2 : value_length;
    // A value that overruns its node is cut to fit, not refused. The start is compared first
    // because the unsigned subtraction would wrap: a 10-byte node with a one-letter key has its
    // value at 12, and so gets no bytes.
    if (node.value > node.end || node.value_bytes > node.end - node.value)
        node.value_bytes = node.value <= node.end ? node.end - node.value : 0;
    node.children = aligned4(node.value + node.value_bytes);
    return node;
}

// The children of `parent`, in order.
std::vector<version_node> children_of(const std::string &block, const version_node &parent)
{
    std::vector<version_node> children;
    // An unreadable child ends the walk but keeps those before it; the cap bounds the work on a
    // damaged block.
    for (std::size_t at = parent.children; at < parent.end && children.size() < 256;) {
        const auto child = node_at(block, at, parent.end);
        if (!child)
            break;
        children.push_back(*child);
        at = aligned4(child->end);
    }
    return children;
}

// A text value up to its terminator, without the spaces around it.
std::string text_value(const std::string &block, const version_node &node)
{
    std::u16string text;
    for (std::size_t at = node.value; at + 1 < node.value + node.value_bytes; at += 2) {
        const char16_t unit = static_cast<char16_t>(u16_at(block, at));
        if (unit == 0)
            break;
        text += unit;
    }
    const std::size_t first = text.find_first_not_of(u" \t");
    if (first == std::u16string::npos)
        return {};
    return utf16_to_utf8(text.substr(first, text.find_last_not_of(u" \t") - first + 1));
}

// VS_FIXEDFILEINFO's product version (its signature first), or nothing
// when the block has none.
std::string fixed_product_version(const std::string &block, const version_node &root)
{
    constexpr std::size_t fixed_size = 52, product_version_at = 16;
    if (root.value_bytes < fixed_size || u32_at(block, root.value) != 0xFEEF04BD)
        return {};
    const std::uint32_t high = u32_at(block, root.value + product_version_at);
    const std::uint32_t low = u32_at(block, root.value + product_version_at + 4);
    return fmt::format("{}.{}.{}.{}", high >> 16, high & 0xFFFF, low >> 16, low & 0xFFFF);
}

}  // namespace

std::optional<version_strings> read_version_strings(const std::string &pe_file)
{
    try {
        return parse_version_block(pe_resource(pe_file, 16, 1, largest_version_block));  // RT_VERSION
    } catch (const packer_error &) {
        return std::nullopt;
    }
}

void version_block_reader::feed(const char *bytes, std::size_t count)
{
    const std::uint64_t start = fed_;
    fed_ += count;
    if (refused_)
        return;
    if (headers_known_) {
        keep_section_bytes(start, bytes, count);
        return;
    }
    // The headers come first, within their bound.
    const std::size_t taken = std::min<std::size_t>(count, max_pe_header_bytes - head_.size());
    head_.append(bytes, taken);
    if (head_.size() < 2)
        return;
    const std::size_t extent = pe_header_extent(head_);
    refused_ = extent == 0;  // no PE image, or headers past their bound
    if (refused_ || extent > head_.size())
        return;
    take_headers(extent);
    // What of the resource section has come already, in the head and after it.
    const std::string already = head_;
    head_.resize(extent);
    keep_section_bytes(0, already.data(), already.size());
    keep_section_bytes(start + taken, bytes + taken, count - taken);
}

// The section that holds the resource directory, kept if it is within its
// bound; none: the file is refused.
void version_block_reader::take_headers(std::size_t extent)
{
    headers_known_ = true;
    refused_ = true;
    try {
        const pe_headers headers = read_pe_headers(head_.substr(0, extent));
        library_ = (u16_at(head_, headers.coff + 18) & 0x2000) != 0;  // IMAGE_FILE_DLL
        const std::uint32_t resources = headers.directory_count > 2 ? u32_at(head_, headers.directory(2)) : 0;
        for (std::size_t i = 0; i < headers.sections.size() && resources != 0; ++i) {
            const pe_section &s = headers.sections[i];
            if (resources >= s.virtual_address && resources - s.virtual_address < s.raw_size) {
                refused_ = s.raw_size > largest_resource_section;
                section_index_ = i;
                section_start_ = s.raw_offset;
                section_size_ = s.raw_size;
                break;
            }
        }
    } catch (const packer_error &) {
    }
}

// The part of bytes [start, start + count) of the file that falls in the
// resource section, in order.
void version_block_reader::keep_section_bytes(std::uint64_t start, const char *bytes, std::size_t count)
{
    const std::uint64_t next = section_start_ + section_.size();
    const std::uint64_t end = section_start_ + section_size_;
    if (next >= end || start + count <= next || start > next)
        return;
    const std::uint64_t from = next - start;
    section_.append(bytes + from, static_cast<std::size_t>(std::min<std::uint64_t>(count - from, end - next)));
}

// The headers and the resource section alone make an image of their own:
// the section table says the section lies right after the headers and every
// other section holds nothing in the file.
std::optional<version_strings> version_block_reader::finish()
{
    if (refused_ || !headers_known_)
        return std::nullopt;
    try {
        const pe_headers headers = read_pe_headers(head_);
        std::string image = head_;
        image.resize((image.size() + 7) & ~static_cast<std::size_t>(7), '\0');
        const std::uint32_t offset = static_cast<std::uint32_t>(image.size());
        image += section_;
        for (std::size_t i = 0; i < headers.sections.size(); ++i) {
            std::string entry;
            put_u32(entry, i == section_index_ ? static_cast<std::uint32_t>(section_.size()) : 0);  // SizeOfRawData
            put_u32(entry, i == section_index_ ? offset : 0);                                     // PointerToRawData
            image.replace(headers.section_table + 40 * i + 16, 8, entry);
        }
        return read_version_strings(image);
    } catch (const packer_error &) {
        return std::nullopt;
    }
}

std::optional<version_strings> parse_version_block(const std::string &block)
{
    const auto root = node_at(block, 0, block.size());
    if (!root || root->key != u"VS_VERSION_INFO")
        return std::nullopt;
    version_strings found;
    for (const auto &info : children_of(block, *root)) {
        if (info.key != u"StringFileInfo")
            continue;
        const auto tables = children_of(block, info);
        if (tables.empty())
            continue;
        for (const auto &entry : children_of(block, tables.front())) {
            if (entry.key == u"CompanyName")
                found.company = text_value(block, entry);
            else if (entry.key == u"ProductName")
                found.product = text_value(block, entry);
            else if (entry.key == u"ProductVersion")
                found.product_version = text_value(block, entry);
            else if (entry.key == u"FileVersion")
                found.file_version = text_value(block, entry);
        }
        break;
    }
    if (found.product_version.empty())
        found.product_version = fixed_product_version(block, *root);
    return found;
}

}  // namespace packer
