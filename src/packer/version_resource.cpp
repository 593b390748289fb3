#include "version_resource.h"

#include "little_endian.h"
#include "names.h"
#include "packer_error.h"

#include <fmt/format.h>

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
    std::string bytes(2, '\0');
    put_u16(bytes, value_length);
    put_u16(bytes, type);
    put_text(bytes, key);
    pad_to_four(bytes);
    bytes += value;
    for (const auto &child : children) {
        pad_to_four(bytes);
        bytes += child;
    }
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
    return node(key, 1, value, static_cast<std::uint16_t>(value.size() / 2));
}

std::uint32_t parse_number(const std::string &version, std::size_t &at)
{
    const std::size_t end = version.find('.', at);
    const std::uint32_t number = static_cast<std::uint32_t>(std::stoul(version.substr(at, end - at)));
    at = end == std::string::npos ? version.size() : end + 1;
    return number;
}

// VS_FIXEDFILEINFO: the file's and the product's version, an application for Windows NT.
std::string fixed_info(const std::string &version)
{
    std::size_t at = 0;
    std::uint32_t numbers[4];
    for (auto &number : numbers)
        number = parse_number(version, at);
    std::string bytes;
    put_u32(bytes, 0xFEEF04BD);
    put_u32(bytes, 0x00010000);
    for (int twice = 0; twice < 2; ++twice) {
        put_u32(bytes, numbers[0] << 16 | numbers[1]);
        put_u32(bytes, numbers[2] << 16 | numbers[3]);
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

std::string version_resource(const product_identity &identity)
{
    std::vector<std::pair<std::string, std::string>> texts = {
        {"CompanyName", identity.company},
        {"FileDescription", identity.description},
        {"FileVersion", identity.version},
        {"InternalName", identity.internal_name},
    };
    if (!identity.copyright.empty())
        texts.emplace_back("LegalCopyright", identity.copyright);
    texts.emplace_back("OriginalFilename", identity.original_filename);
    texts.emplace_back("ProductName", identity.product);
    texts.emplace_back("ProductVersion", identity.version);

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
