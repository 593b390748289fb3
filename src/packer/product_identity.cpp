#include "product_identity.h"

#include "names.h"
#include "packer_error.h"
#include "payload_format.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <regex>

namespace packer {
namespace {

constexpr std::array<const char *, 10> template_variables = {
    "TEMP", "PROGRAM", "PROGRAM_BASE", "PID", "HOME", "CACHE_DIR", "COMPANY", "PRODUCT", "VERSION", "TIME"};

std::string upper(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

std::u16string utf16_of(const std::string &what, const std::string &text)
{
    auto units = utf8_to_utf16(text);
    if (!units)
        throw packer_error(fmt::format("the {} '{}' is not UTF-8", what, text));
    return *units;
}

// The variables of a template, upper-cased; throws on a brace or a name the launcher does not know.
std::vector<std::string> template_names(const std::string &path_template)
{
    if (path_template.empty())
        throw packer_error("the target template is empty");
    std::vector<std::string> names;
    std::size_t at = 0;
    while (at < path_template.size()) {
        const std::size_t open = path_template.find('{', at);
        const std::size_t close = path_template.find('}', at);
        if (open == std::string::npos) {
            if (close != std::string::npos)
                throw packer_error(fmt::format(
                    "the target template '{}' has a '}}' that closes no '{{': every variable is {{NAME}}",
                    path_template));
            break;
        }
        if (close == std::string::npos || close < open)
            throw packer_error(
                fmt::format("the target template '{}' has a stray brace: every variable is {{NAME}}", path_template));
        const std::string name = path_template.substr(open + 1, close - open - 1);
        if (name.find('{') != std::string::npos)
            throw packer_error(fmt::format("the target template '{}' opens a '{{' inside {{{}}}", path_template, name));
        const std::string known = upper(name);
        if (std::find(template_variables.begin(), template_variables.end(), known) == template_variables.end())
            throw packer_error(fmt::format("the target template '{}' uses {{{}}}, which is no variable; the variables "
                                           "are {}",
                                           path_template, name, fmt::join(template_variables, ", ")));
        names.push_back(known);
        at = close + 1;
    }
    return names;
}

void check_version(const std::string &version)
{
    static const std::regex four_numbers(R"(([0-9]{1,5})\.([0-9]{1,5})\.([0-9]{1,5})\.([0-9]{1,5}))");
    std::smatch parts;
    if (!std::regex_match(version, parts, four_numbers))
        throw packer_error(fmt::format("the version '{}' is not four numbers, such as 1.1.4.0", version));
    for (std::size_t i = 1; i <= 4; ++i) {
        if (std::stoul(parts[i].str()) > 65535)
            throw packer_error(fmt::format("the version '{}': each number is at most 65535", version));
    }
}

// Windows' side-by-side loader refuses to start a program whose manifest
// names its assembly otherwise ("the application's side-by-side
// configuration is incorrect").
void check_manifest_name(const std::string &name)
{
    static const std::regex assembly_name(R"([A-Za-z0-9_-]+(\.[A-Za-z0-9_-]+)*)");
    if (!std::regex_match(name, assembly_name))
        throw packer_error(fmt::format("the manifest name '{}' is not an assembly name: letters, digits, '-' and "
                                       "'_' in parts joined by dots, such as Korvanta.Quillark",
                                       name));
}

// A company or product becomes a folder name in cached mode and a line of
// the cached copy's record.
void check_name(const char *what, const std::string &text)
{
    if (text.empty())
        throw packer_error(fmt::format("the {} is empty", what));
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos)
            throw packer_error(fmt::format("the {} '{}' holds a character no folder name can: \\ / : * ? \" < > | or a "
                                           "control character",
                                           what, text));
    }
}

std::string assembly_part(const std::string &text)
{
    std::string part;
    for (const char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')
            part += c;
    }
    return part.empty() ? "App" : part;
}

void append_utf16(std::string &bytes, const std::u16string &text)
{
    for (const char16_t unit : text) {
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    }
    bytes.append(2, '\0');
}

}  // namespace

void complete_identity(product_identity &identity, const std::string &output_file_name)
{
    const auto dot = output_file_name.rfind('.');
    const std::string stem = dot == std::string::npos ? output_file_name : output_file_name.substr(0, dot);
    if (identity.product.empty())
        identity.product = stem;
    if (identity.company.empty())
        identity.company = identity.product;
    if (identity.description.empty())
        identity.description = identity.product;
    if (identity.internal_name.empty())
        identity.internal_name = stem;
    if (identity.original_filename.empty())
        identity.original_filename = output_file_name;
    if (identity.manifest_name.empty())
        identity.manifest_name = assembly_part(identity.company) + "." + assembly_part(identity.product);

    check_name("company", identity.company);
    check_name("product", identity.product);
    const std::size_t names = utf16_of("company", identity.company).size() + utf16_of("product", identity.product).size();
    if (names > payload_format::max_company_and_product_units)
        throw packer_error(fmt::format("the company and the product together are {} UTF-16 units long; the launcher's "
                                       "record holds at most {}",
                                       names, payload_format::max_company_and_product_units));
    check_version(identity.version);
    check_manifest_name(identity.manifest_name);
    for (const auto *text : {&identity.description, &identity.copyright, &identity.internal_name,
                             &identity.original_filename})
        utf16_of("version block's text", *text);
    template_names(identity.target_template);
    if (utf16_of("target template", identity.target_template).size() > payload_format::max_target_template_units)
        throw packer_error(fmt::format("the target template is longer than the launcher's {} units",
                                       payload_format::max_target_template_units));
}

bool names_one_folder_per_version(const std::string &target_template)
{
    const auto names = template_names(target_template);
    return std::find(names.begin(), names.end(), "PID") == names.end() &&
           std::find(names.begin(), names.end(), "TIME") == names.end();
}

std::string template_version(const std::string &version)
{
    const std::string zero = ".0";
    if (version.size() > zero.size() && version.compare(version.size() - zero.size(), zero.size(), zero) == 0)
        return version.substr(0, version.size() - zero.size());
    return version;
}

std::string identity_resource(const product_identity &identity)
{
    std::string bytes;
    for (const auto &text : {identity.company, identity.product, template_version(identity.version),
                             identity.target_template})
        append_utf16(bytes, utf8_to_utf16(text).value());
    return bytes;
}

}  // namespace packer
