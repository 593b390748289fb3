#include "product_identity.h"

#include "little_endian.h"
#include "names.h"
#include "packer_error.h"
#include "identity_reader.h"
#include "payload_format.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace packer {
namespace {

// Works byte by byte, so it suits variable names, not general UTF-8 text.
std::string upper(std::string text)
{
    // The lambda takes an unsigned char because toupper is undefined for a negative value, which a
    // plain char above 0x7F can be.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

// Limits of the texts beyond the launcher's own: version-block texts as
// resource compilers take them, an assembly name as manifests carry them.
constexpr std::size_t max_version_text_units = 1024;
constexpr std::size_t max_manifest_name_bytes = 1024;

// Doubles as the UTF-8 check: callers that need just a length still go through it, and bad input
// ends here with `what` in the message.
std::u16string utf16_of(const std::string &what, const std::string &text)
{
    auto units = utf8_to_utf16(text);
    if (!units)
        throw packer_error(fmt::format("the {} is not UTF-8", what));
    return *units;
}

// The launcher's reader over `text`: its bytes as the resource holds them.
struct utf16_text {
    explicit utf16_text(const std::u16string &units)
    {
        for (const char16_t unit : units) {
            bytes += static_cast<char>(unit & 0xFF);
            bytes += static_cast<char>(unit >> 8);
        }
    }
    identity_reader::text_span span() const
    {
        return {reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size() / 2};
    }
    std::string bytes;
};

// Plain ranges instead of isalnum, so that the answer does not depend on the locale.
bool is_assembly_name_character(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Windows' side-by-side loader refuses to start a program whose manifest
// names its assembly otherwise ("the application's side-by-side
// configuration is incorrect").
void check_manifest_name(const std::string &name)
{
    // part_empty means that no character has been seen since the start or the last dot. It begins
    // as true so that a leading dot fails like a doubled one.
    bool part_empty = true, well_formed = !name.empty() && name.size() <= max_manifest_name_bytes;
    for (std::size_t i = 0; well_formed && i < name.size(); ++i) {
        if (name[i] == '.') {
            // A dot has to close a part that holds something: in A..B the first dot passes and
            // sets part_empty, and the second one fails and ends the loop.
            well_formed = !part_empty;
            part_empty = true;
        } else {
            well_formed = is_assembly_name_character(name[i]);
            part_empty = false;
        }
    }
    // part_empty is still true here after a trailing dot, as in "Acme.", which the loop itself
    // lets through.
    if (!well_formed || part_empty)
        throw packer_error(fmt::format("the manifest name '{}' is not an assembly name: at most {} letters, digits, "
                                       "'-' and '_' in parts joined by dots, such as Korvanta.Quillark",
                                       shown_text(name), max_manifest_name_bytes));
}

// A company or product becomes a folder name in cached mode and a line of
// the cached copy's record, so it keeps the rules of a name on disk.
// `source` says where the value came from, for the message.
void check_name(const char *what, const std::string &text, const std::string &source)
{
    // An empty value can still arrive after the defaults were filled: an output named ".exe" has
    // an empty stem, and so gives an empty product.
    if (text.empty())
        throw packer_error(fmt::format("the {} is empty{}", what, source));
    const std::u16string units = utf16_of(what, text);
    for (const char16_t unit : units) {
        // Units below 0x20 include the zero, which would otherwise end the text early in the
        // identity resource. Both halves of a surrogate pair lie far above the characters listed,
        // so testing single units is enough.
        if (unit < 0x20 || std::u16string_view(u"\\/:*?\"<>|").find(unit) != std::u16string_view::npos)
            throw packer_error(fmt::format("the {} '{}' holds a character no folder name can: \\ / : * ? \" < > | or a "
                                           "control character{}",
                                           what, shown_text(text), source));
    }
    if (const auto problem = component_problem(units))
        throw packer_error(
            fmt::format("the {} '{}' is no name a folder can have: {}{}", what, shown_text(text), *problem, source));
}

// What XML 1.0 cannot hold, escaped or not: most control characters and
// the two non-characters at the end of the Basic Multilingual Plane.
void check_xml_text(const std::string &what, const std::u16string &units)
{
    for (const char16_t unit : units) {
        if ((unit < 0x20 && unit != u'\t' && unit != u'\n' && unit != u'\r') || unit == 0xFFFE || unit == 0xFFFF)
            throw packer_error(fmt::format("the {} holds U+{:04X}, which the manifest (XML) cannot hold", what,
                                           static_cast<unsigned>(unit)));
    }
}

// Each text of the version block within a bound, so that the block's 16-bit
// lengths never overflow.
void check_version_text(const std::string &what, const std::string &text)
{
    // The bound counts UTF-16 units, not bytes: "é" is two bytes of UTF-8 but one unit, and a
    // character beyond the Basic Multilingual Plane is four bytes and two units.
    const std::size_t units = utf16_of(what, text).size();
    if (units > max_version_text_units)
        throw packer_error(fmt::format("the {} is {} UTF-16 units long; a version block's text takes at most {}", what,
                                       units, max_version_text_units));
}

// The target folder stays inside the folder that the template's first
// variable names: a template starts with a folder variable, and its "." and
// ".." never climb above it; {TEMP}, {HOME} and {CACHE_DIR} are followed by
// a separator, so that their folder's siblings stay out of reach too, and
// never name that folder itself, which the end of a run would remove. The
// launcher's own reader decides; this says it for a team, naming the variable.
void check_target_template(const std::string &path_template)
{
    if (path_template.empty())
        throw packer_error("the target template is empty");
    const std::u16string units = utf16_of("target template", path_template);
    const identity_reader::template_check check = identity_reader::check_target_template_at(utf16_text(units).span());
    const std::string name = utf16_to_utf8(units.substr(check.at, check.units));
    const std::string first = upper(name);
    constexpr const char *folders = "{TEMP}, {CACHE_DIR}, {HOME}, {PROGRAM} or {PROGRAM_BASE}";
    const auto why = [&]() -> std::string {
        switch (check.fault) {
        case identity_reader::template_fault::none:
            break;
        case identity_reader::template_fault::stray_brace:
            return units[check.at] == u'}' ? "has a '}' that closes no '{': every variable is {NAME}"
                                           : "has a stray brace: every variable is {NAME}";
        case identity_reader::template_fault::unknown_variable:
            return fmt::format("uses {{{}}}, which is no variable; the variables are {}", shown_text(name),
                               fmt::join(identity_reader::template_variables, ", "));
        case identity_reader::template_fault::no_folder_variable:
            return name.empty() ? fmt::format("does not start with a folder variable: {}", folders)
                                : fmt::format("starts with {{{}}}, which names no folder; start with {}", first, folders);
        case identity_reader::template_fault::beside_its_folder:
            return fmt::format("goes on from {{{}}} without a backslash, which names a folder beside it", first);
        case identity_reader::template_fault::leaves_its_folder:
            return fmt::format("leaves the folder that {{{}}} names", first);
        case identity_reader::template_fault::names_its_folder:
            return fmt::format("names the folder {{{}}} itself, which the end of a run would remove; name a folder "
                               "inside it",
                               first);
        }
        return {};
    };
    if (check.fault != identity_reader::template_fault::none)
        throw packer_error(fmt::format("the target template '{}' {}", shown_text(path_template), why()));
}

// Makes a default manifest name that check_manifest_name can accept: "Acme, Inc." becomes
// "AcmeInc". A text with no usable character gives "App", because an empty part would leave a bare
// dot in the joined name.
std::string assembly_part(const std::string &text)
{
    std::string part;
    for (const char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')
            part += c;
    }
    return part.empty() ? "App" : part;
}

// Low byte first whatever the host's byte order: U+0041 becomes 41 00. The two zero bytes at the
// end are the terminator at which splash_progress_total separates the texts.
void append_utf16(std::string &bytes, const std::u16string &text)
{
    for (const char16_t unit : text) {
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    }
    bytes.append(2, '\0');
}

// Each --arg and --env as the launcher's reader takes it, named in its
// words; then the whole identity, for what only the sum of them passes.
void check_child_options(const product_identity &identity)
{
    const auto check = [](const char *option, const char *key, const std::string &value) {
        std::string bytes;
        append_utf16(bytes, utf16_of(fmt::format("value of {}", option), key + value));
        const identity_reader::byte_span span = {reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size()};
        identity_reader::text_span text;
        identity_reader::byte_span rest = span;
        identity_reader::next_text(rest, text);
        identity_reader::identity_option read;
        const identity_reader::identity_fault fault = identity_reader::read_option(text, read);
        if (fault != identity_reader::identity_fault::none)
            throw packer_error(fmt::format("{} '{}': {}", option, shown_text(value),
                                           identity_reader::identity_fault_words(fault)));
    };
    for (const auto &argument : identity.arguments)
        check("--arg", identity_reader::argument_option, argument);
    for (const auto &variable : identity.environment)
        check("--env", identity_reader::environment_option, variable);
    const std::string resource = identity_resource(identity);
    identity_reader::launcher_identity read;
    const identity_reader::identity_fault fault = identity_reader::read_launcher_identity(
        {reinterpret_cast<const unsigned char *>(resource.data()), resource.size()}, read);
    if (fault != identity_reader::identity_fault::none)
        throw packer_error(fmt::format("the launcher would refuse its identity: {}{}",
                                       identity_reader::identity_fault_words(fault),
                                       fault == identity_reader::identity_fault::arguments_too_long ? " (--arg)" : ""));
}

// Each number by hand: a regular expression recurses per character in
// some libraries, and a long argument would overflow the stack. Empty when
// `text` is one to four numbers of at most 65535, else why not.
std::string version_problem(std::string_view text, std::array<std::uint16_t, 4> &numbers)
{
    if (text.empty())
        return "is empty";
    if (text.size() > payload_format::max_version_units)
        return fmt::format("is longer than {} characters", payload_format::max_version_units);
    numbers = {};
    std::size_t count = 0, digits = 0;
    std::uint32_t value = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '.') {
            if (digits == 0)
                return "has a dot with no number beside it";
            if (count == 4)
                return "has more than four numbers";
            if (value > 65535)
                return "has a number above 65535";
            if (digits > 5)
                return "has a number of more than five digits (the launcher reads no more)";
            numbers[count++] = static_cast<std::uint16_t>(value);
            digits = 0;
            value = 0;
        } else if (text[i] >= '0' && text[i] <= '9') {
            value = std::min<std::uint32_t>(value * 10 + static_cast<std::uint32_t>(text[i] - '0'), 65536);
            ++digits;
        } else {
            return "holds something other than digits and dots";
        }
    }
    return "";
}

}  // namespace

std::array<std::uint16_t, 4> version_numbers(const std::string &version)
{
    std::array<std::uint16_t, 4> numbers;
    const std::string problem = version_problem(version, numbers);
    if (problem.empty())
        return numbers;
    // 1.2.3-rc.1 or 1.2.3+build: the numbers before the suffix are what a block can hold.
    const std::size_t suffix = version.find_first_of("-+");
    const bool has_suffix = suffix != std::string::npos && suffix > 0;
    const std::string before_suffix =
        has_suffix ? version_problem(std::string_view(version).substr(0, suffix), numbers) : problem;
    if (before_suffix.empty())
        throw packer_error(fmt::format("the version '{}' has a pre-release or build suffix ('{}'), which a version "
                                       "block cannot hold: it holds the numbers alone (--version {}); the suffix "
                                       "can go in --description",
                                       shown_text(version), shown_text(version.substr(suffix)),
                                       version.substr(0, suffix)));
    throw packer_error(fmt::format("the version '{}' {}: a version block holds one to four numbers of at most "
                                   "65535, such as 1.1.4 or 1.1.4.0",
                                   shown_text(version), before_suffix));
}

void check_version(const std::string &version)
{
    version_numbers(version);
}

std::string four_part_version(const std::string &version)
{
    const auto numbers = version_numbers(version);
    return fmt::format("{}.{}.{}.{}", numbers[0], numbers[1], numbers[2], numbers[3]);
}

// Windows' side-by-side loader reads an assembly's version as four numbers
// and nothing less.
void check_assembly_version(const std::string &version)
{
    std::array<std::uint16_t, 4> numbers;
    if (!version_problem(version, numbers).empty() || std::count(version.begin(), version.end(), '.') != 3)
        throw packer_error(fmt::format("the version '{}' is not four numbers of at most 65535, as an "
                                       "assemblyIdentity holds them (such as 1.1.4.0)",
                                       shown_text(version)));
}

void complete_identity(product_identity &identity, const std::string &output_file_name)
{
    if (identity.execution_level != "asInvoker" && identity.execution_level != "highestAvailable" &&
        identity.execution_level != "requireAdministrator")
        throw packer_error(fmt::format("--execution-level {}: the manifest takes asInvoker, highestAvailable or "
                                       "requireAdministrator",
                                       shown_text(identity.execution_level)));
    const auto dot = output_file_name.rfind('.');
    const std::string stem = dot == std::string::npos ? output_file_name : output_file_name.substr(0, dot);
    // Messages name the option a value came from, or where its default did.
    const std::string product_source =
        identity.product.empty() ? " (taken from the output's name; --product sets it)" : " (--product)";
    const std::string company_source =
        identity.company.empty() ? " (taken from the product; --company sets it)" : " (--company)";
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
    // A team on Linux writes {CACHE_DIR}/Acme/Zed; the launcher reads one separator.
    std::replace(identity.target_template.begin(), identity.target_template.end(), '/', '\\');

    check_name("product", identity.product, product_source);
    check_name("company", identity.company, company_source);
    const std::size_t names = utf16_of("company", identity.company).size() + utf16_of("product", identity.product).size();
    if (names > payload_format::max_company_and_product_units)
        throw packer_error(fmt::format("the company and the product together are {} UTF-16 units long; the launcher's "
                                       "record holds at most {}",
                                       names, payload_format::max_company_and_product_units));
    check_version(identity.version);
    check_manifest_name(identity.manifest_name);
    for (const auto &[what, text] : {std::pair{"description (--description)", &identity.description},
                                     std::pair{"copyright (--copyright)", &identity.copyright},
                                     std::pair{"internal name (--internal-name)", &identity.internal_name},
                                     std::pair{"original file name (--original-filename)", &identity.original_filename}})
        check_version_text(what, *text);
    check_xml_text("description (--description)", utf16_of("description", identity.description));
    if (utf16_of("target template", identity.target_template).size() > payload_format::max_target_template_units)
        throw packer_error(fmt::format("the target template is longer than the launcher's {} units",
                                       payload_format::max_target_template_units));
    check_target_template(identity.target_template);
    check_child_options(identity);
}

bool names_one_folder_per_version(const std::string &target_template)
{
    const auto units = utf8_to_utf16(target_template);
    return units && identity_reader::names_one_folder_per_version(utf16_text(*units).span());
}

// Launchers have always held 1.1.4 for a written 1.1.4.0 (their cached
// folders are named so); a version of fewer numbers is held as written.
std::string template_version(const std::string &version)
{
    const std::string zero = ".0";
    if (std::count(version.begin(), version.end(), '.') == 3 && version.size() > zero.size() &&
        version.compare(version.size() - zero.size(), zero.size(), zero) == 0)
        return version.substr(0, version.size() - zero.size());
    return version;
}

std::string identity_resource(const product_identity &identity)
{
    std::string bytes;
    for (const auto &text : {identity.company, identity.product, template_version(identity.version),
                             identity.target_template})
        append_utf16(bytes, utf8_to_utf16(text).value());
    if (identity.splash_progress)
        append_utf16(bytes, utf8_to_utf16(payload_format::splash_progress_option +
                                          std::to_string(identity.splash_progress_bytes))
                                .value());
    for (const auto &argument : identity.arguments)
        append_utf16(bytes, utf16_of("argument (--arg)", identity_reader::argument_option + argument));
    for (const auto &variable : identity.environment)
        append_utf16(bytes, utf16_of("variable (--env)", identity_reader::environment_option + variable));
    return bytes;
}

namespace {

std::string utf8_of(const identity_reader::text_span &text)
{
    std::u16string units;
    for (std::size_t i = 0; i < text.units; ++i)
        units += identity_reader::unit_at(text, i);
    return utf16_to_utf8(units);
}

}  // namespace

launcher_identity_read read_launcher_identity(const std::string &identity_resource)
{
    const identity_reader::byte_span resource = {reinterpret_cast<const unsigned char *>(identity_resource.data()),
                                                 identity_resource.size()};
    identity_reader::launcher_identity identity;
    const identity_reader::identity_fault fault = identity_reader::read_launcher_identity(resource, identity);
    if (fault != identity_reader::identity_fault::none)
        throw packer_error(fmt::format("the launcher's identity is damaged: {} (resource {}): it refuses to start",
                                       identity_reader::identity_fault_words(fault),
                                       payload_format::launcher_identity_resource_id));
    launcher_identity_read read;
    read.company = utf8_of(identity.company);
    read.product = utf8_of(identity.product);
    read.version = utf8_of(identity.version);
    read.target_template = utf8_of(identity.target_template);
    if (identity.splash_progress)
        read.splash_progress_total = identity.splash_total;
    identity_reader::identity_option option;
    for (identity_reader::byte_span options = identity.options; identity_reader::next_option(options, option);) {
        if (option.kind == identity_reader::option_kind::argument)
            read.arguments.push_back(utf8_of(option.text));
        else if (option.kind == identity_reader::option_kind::environment)
            read.environment.push_back(utf8_of(option.name) + "=" + utf8_of(option.text));
    }
    const identity_reader::template_fault problem = identity_reader::check_target_template(identity.target_template);
    if (problem != identity_reader::template_fault::none)
        read.template_problem = fmt::format("the target template '{}' {}: the launcher stops (\"Error, couldn't "
                                            "runtime expand spec '{}'.\")",
                                            shown_text(read.target_template),
                                            identity_reader::template_fault_words(problem),
                                            shown_text(read.target_template));
    else
        read.cached_mode = identity_reader::names_one_folder_per_version(identity.target_template);
    return read;
}

}  // namespace packer
