// The one reader of what a launcher says about itself: its identity
// (resource 30, with its options), its payload's identity (29) and the list
// of its payload's files (31). The launcher reads them with it at start, and
// the packer's verify, list and identity with it too, so that no tool calls
// a launcher sound that refuses to start, and both say the same words for
// the same fault. Header-only, with no allocation and no exceptions: it
// reads the resource where it lies (no alignment promised) and hands out
// spans into it.
#pragma once

#include "payload_format.h"
#include "record_names.h"

#include <cstddef>
#include <cstdint>

namespace identity_reader {

struct byte_span {
    const unsigned char *bytes = nullptr;
    std::uint64_t size = 0;
};

// A UTF-16LE text inside a resource: `units` code units from `bytes`, its
// terminator not counted.
struct text_span {
    const unsigned char *bytes = nullptr;
    std::size_t units = 0;
};

inline char16_t unit_at(const text_span &text, std::size_t i)
{
    return static_cast<char16_t>(text.bytes[2 * i] | text.bytes[2 * i + 1] << 8);
}

inline text_span rest_of(const text_span &text, std::size_t from)
{
    return {text.bytes + 2 * from, text.units - from};
}

// Whether the text starts with the ASCII `prefix`, exactly.
inline bool starts_with(const text_span &text, const char *prefix)
{
    std::size_t i = 0;
    for (; prefix[i]; ++i) {
        if (i == text.units || unit_at(text, i) != static_cast<char16_t>(static_cast<unsigned char>(prefix[i])))
            return false;
    }
    return true;
}

inline std::size_t length_of(const char *ascii)
{
    std::size_t length = 0;
    while (ascii[length])
        ++length;
    return length;
}

// Into a caller's fixed buffer of `capacity` units, the terminator
// included; false (and an empty buffer) when it does not fit.
template <typename Unit>
bool copy_text(const text_span &text, Unit *out, std::size_t capacity)
{
    if (text.units >= capacity) {
        if (capacity > 0)
            out[0] = Unit(0);
        return false;
    }
    for (std::size_t i = 0; i < text.units; ++i)
        out[i] = static_cast<Unit>(unit_at(text, i));
    out[text.units] = Unit(0);
    return true;
}

// The next text, ended by a unit 0; false when the bytes end first.
inline bool next_text(byte_span &rest, text_span &text)
{
    text = {rest.bytes, 0};
    for (std::uint64_t at = 0; rest.size - at >= 2; at += 2, ++text.units) {
        if (rest.bytes[at] == 0 && rest.bytes[at + 1] == 0) {
            rest.bytes += at + 2;
            rest.size -= at + 2;
            return true;
        }
    }
    return false;
}

// A decimal number that fits 64 bits, the whole text.
inline bool read_decimal(const text_span &text, std::uint64_t &value)
{
    value = 0;
    if (text.units == 0)
        return false;
    for (std::size_t i = 0; i < text.units; ++i) {
        const char16_t unit = unit_at(text, i);
        if (unit < u'0' || unit > u'9')
            return false;
        const unsigned digit = static_cast<unsigned>(unit - u'0');
        if (value > (~0ull - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Resource 30, the launcher's identity (payload_format.h has its layout).

// The one variable of a fixed argument or environment value: the folder
// the launcher unpacked into, in full, without a trailing backslash.
constexpr char app_dir_variable[] = "APP_DIR";
constexpr char argument_option[] = "arg=";
constexpr char environment_option[] = "env=";
// The longest folder the launcher unpacks into (its path buffers hold 4096
// units with the terminator), and its own longest path (argument 0, 4097
// with it, quoted): what a fixed argument is measured with.
constexpr std::size_t longest_app_dir_units = 4095;
constexpr std::size_t longest_program_units = 4096 + 2;
constexpr std::size_t command_line_units = 32767;
constexpr std::size_t environment_variable_units = 32767;  // name, "=" and value
// Set by the launcher for every child: a team's option cannot replace them.
constexpr const char *launcher_variables[] = {"OSTRAL_ONEFILE_PARENT", "OSTRAL_ONEFILE_DIRECTORY",
                                              "OSTRAL_ORIGINAL_ARGV0"};

enum class identity_fault {
    none,
    odd_size,
    text_without_end,
    missing_texts,
    empty_text,
    names_too_long,
    company_not_a_folder_name,
    product_not_a_folder_name,
    version_not_a_version,
    template_too_long,
    unknown_option,
    splash_total_not_a_number,
    splash_progress_twice,
    argument_variable,
    arguments_too_long,
    environment_not_name_value,
    environment_launcher_variable,
    environment_variable,
    environment_too_long,
};

// What each fault is, in the words both the launcher ("Error, the
// launcher's identity is damaged: ...") and the packer's tools say.
inline const char *identity_fault_words(identity_fault fault)
{
    switch (fault) {
    case identity_fault::none:
        return "none";
    case identity_fault::odd_size:
        return "an odd number of bytes";
    case identity_fault::text_without_end:
        return "a text without its end";
    case identity_fault::missing_texts:
        return "fewer than its four texts (company, product, version, target template)";
    case identity_fault::empty_text:
        return "an empty company, product, version or target template";
    case identity_fault::names_too_long:
        return "a company and product longer together than 512 UTF-16 units";
    case identity_fault::company_not_a_folder_name:
        return "a company that no folder can have";
    case identity_fault::product_not_a_folder_name:
        return "a product that no folder can have";
    case identity_fault::version_not_a_version:
        return "a version that is not one to four numbers of at most 65535";
    case identity_fault::template_too_long:
        return "a target template longer than 1023 UTF-16 units";
    case identity_fault::unknown_option:
        return "an option the launcher does not know";
    case identity_fault::splash_total_not_a_number:
        return "a splash bar's total that is no decimal number of 64 bits";
    case identity_fault::splash_progress_twice:
        return "the splash bar's option twice";
    case identity_fault::argument_variable:
        return "a fixed argument with a brace that is not {APP_DIR}";
    case identity_fault::arguments_too_long:
        return "fixed arguments too long for a command line (32767 UTF-16 units, with {APP_DIR} and the launcher's "
               "path at their longest)";
    case identity_fault::environment_not_name_value:
        return "an environment option that is not NAME=VALUE (a name without '=', braces or control characters)";
    case identity_fault::environment_launcher_variable:
        return "an environment option for a variable the launcher sets itself";
    case identity_fault::environment_variable:
        return "an environment value with a brace that is not {APP_DIR}";
    case identity_fault::environment_too_long:
        return "an environment variable longer than the 32767 UTF-16 units Windows holds (with {APP_DIR} at its "
               "longest)";
    }
    return "an unknown fault";
}

// Whether `text` at `at` holds "{APP_DIR}" (letter case aside, as the path
// templates' names).
inline bool app_dir_at(const text_span &text, std::size_t at)
{
    const std::size_t name = length_of(app_dir_variable);
    if (text.units - at < name + 2 || unit_at(text, at) != u'{' || unit_at(text, at + name + 1) != u'}')
        return false;
    for (std::size_t i = 0; i < name; ++i) {
        if (record_names::ascii_upper(unit_at(text, at + 1 + i)) != static_cast<char16_t>(app_dir_variable[i]))
            return false;
    }
    return true;
}
constexpr std::size_t app_dir_units = sizeof app_dir_variable - 1 + 2;

// Calls `literal(unit)` for each unit and `app_dir()` for each {APP_DIR};
// false at a brace that is not part of one.
template <typename Literal, typename AppDir>
bool walk_expansion(const text_span &text, Literal &&literal, AppDir &&app_dir)
{
    for (std::size_t at = 0; at < text.units;) {
        if (app_dir_at(text, at)) {
            app_dir();
            at += app_dir_units;
            continue;
        }
        const char16_t unit = unit_at(text, at++);
        if (unit == u'{' || unit == u'}')
            return false;
        literal(unit);
    }
    return true;
}

// The units a fixed argument takes on the child's command line at most:
// quoted (any {APP_DIR} may hold a space), its backslashes doubled only
// before a quote, {APP_DIR} at its longest; false for a stray brace.
inline bool argument_units_at_most(const text_span &argument, std::size_t &units)
{
    std::size_t backslashes = 0;
    units = 2;
    const bool plain = walk_expansion(
        argument,
        [&](char16_t unit) {
            if (unit == u'\\') {
                ++backslashes;
                ++units;
                return;
            }
            if (unit == u'"')
                units += backslashes + 1;  // the run doubled, and the quote's own backslash
            backslashes = 0;
            ++units;
        },
        [&] {
            backslashes = 0;
            units += longest_app_dir_units;
        });
    units += backslashes;  // a run before the closing quote is doubled
    return plain;
}

// A name Windows takes for a variable that a team may set: not empty, no
// "=", no brace (no variable is expanded in a name) and no control character.
inline bool is_environment_name(const text_span &name)
{
    if (name.units == 0)
        return false;
    for (std::size_t i = 0; i < name.units; ++i) {
        const char16_t unit = unit_at(name, i);
        if (unit == u'=' || unit == u'{' || unit == u'}' || unit < 0x20)
            return false;
    }
    return true;
}

inline bool is_launcher_variable(const text_span &name)
{
    for (const char *variable : launcher_variables) {
        std::size_t i = 0;
        while (variable[i] && i < name.units &&
               record_names::ascii_upper(unit_at(name, i)) == static_cast<char16_t>(variable[i]))
            ++i;
        if (variable[i] == '\0' && i == name.units)
            return true;
    }
    return false;
}

// "NAME=VALUE" after "env=": split at the first "=".
inline bool split_environment(const text_span &text, text_span &name, text_span &value)
{
    for (std::size_t i = 0; i < text.units; ++i) {
        if (unit_at(text, i) == u'=') {
            name = {text.bytes, i};
            value = rest_of(text, i + 1);
            return true;
        }
    }
    return false;
}

enum class option_kind { splash_progress, argument, environment };

struct identity_option {
    option_kind kind = option_kind::argument;
    std::uint64_t splash_total = 0;  // splash_progress
    text_span text;                  // argument: its text; environment: the value
    text_span name;                  // environment: the variable's name
};

// One option text: what it is, or the fault that makes it none.
inline identity_fault read_option(const text_span &text, identity_option &option)
{
    const std::size_t splash_key = length_of(payload_format::splash_progress_option);
    const std::size_t argument_key = length_of(argument_option);
    const std::size_t environment_key = length_of(environment_option);
    if (starts_with(text, payload_format::splash_progress_option)) {
        option.kind = option_kind::splash_progress;
        return read_decimal(rest_of(text, splash_key), option.splash_total) ? identity_fault::none
                                                                            : identity_fault::splash_total_not_a_number;
    }
    if (starts_with(text, argument_option)) {
        option.kind = option_kind::argument;
        option.text = rest_of(text, argument_key);
        std::size_t units = 0;
        return argument_units_at_most(option.text, units) ? identity_fault::none : identity_fault::argument_variable;
    }
    if (starts_with(text, environment_option)) {
        option.kind = option_kind::environment;
        if (!split_environment(rest_of(text, environment_key), option.name, option.text) ||
            !is_environment_name(option.name))
            return identity_fault::environment_not_name_value;
        if (is_launcher_variable(option.name))
            return identity_fault::environment_launcher_variable;
        std::size_t units = option.name.units + 1;
        if (!walk_expansion(option.text, [&](char16_t) { ++units; }, [&] { units += longest_app_dir_units; }))
            return identity_fault::environment_variable;
        return units <= environment_variable_units ? identity_fault::none : identity_fault::environment_too_long;
    }
    return identity_fault::unknown_option;
}

// The options that follow the four texts, one text each; `next_option`
// takes them in order from a launcher_identity's `options`.
inline bool next_option(byte_span &options, identity_option &option)
{
    text_span text;
    return next_text(options, text) && read_option(text, option) == identity_fault::none;
}

struct launcher_identity {
    text_span company, product, version, target_template;
    byte_span options;            // the option texts, for next_option
    bool splash_progress = false;  // a bar on the splash counts splash_total bytes
    std::uint64_t splash_total = 0;
    std::size_t argument_count = 0, environment_count = 0;
};

// One to four numbers of at most 65535 (at most five digits each), split by dots.
inline bool is_version(const text_span &version)
{
    std::size_t numbers = 0, digits = 0;
    std::uint32_t value = 0;
    for (std::size_t i = 0; i <= version.units; ++i) {
        const char16_t unit = i < version.units ? unit_at(version, i) : u'.';
        if (unit == u'.') {
            if (digits == 0 || value > 65535 || ++numbers > 4)
                return false;
            digits = 0;
            value = 0;
        } else if (unit >= u'0' && unit <= u'9' && digits < 5) {
            value = value * 10 + static_cast<std::uint32_t>(unit - u'0');
            ++digits;
        } else {
            return false;
        }
    }
    return true;
}

// A company or product becomes a folder name in cached mode and a line of
// the cached copy's record: a safe component with none of the characters
// Windows refuses in a name.
inline bool is_folder_name(const text_span &name)
{
    char16_t units[payload_format::max_company_and_product_units + 1];
    if (!copy_text(name, units, sizeof units / sizeof units[0]))
        return false;
    for (std::size_t i = 0; i < name.units; ++i) {
        const char16_t unit = units[i];
        if (unit < 0x20 || unit == u'\\' || unit == u'/' || unit == u':' || unit == u'*' || unit == u'?' ||
            unit == u'"' || unit == u'<' || unit == u'>' || unit == u'|')
            return false;
    }
    return record_names::is_safe_component(units, name.units);
}

// Reads resource 30 whole, in every format a packer writes (four texts,
// then any options). The identity is only for use when the result is none.
inline identity_fault read_launcher_identity(byte_span resource, launcher_identity &identity)
{
    identity = launcher_identity{};
    if (resource.size % 2 != 0)
        return identity_fault::odd_size;
    byte_span rest = resource;
    text_span *const texts[] = {&identity.company, &identity.product, &identity.version, &identity.target_template};
    for (text_span *text : texts) {
        if (rest.size == 0)
            return identity_fault::missing_texts;
        if (!next_text(rest, *text))
            return identity_fault::text_without_end;
    }
    identity.options = rest;
    for (text_span *text : texts) {
        if (text->units == 0)
            return identity_fault::empty_text;
    }
    if (identity.company.units + identity.product.units > payload_format::max_company_and_product_units)
        return identity_fault::names_too_long;
    if (!is_folder_name(identity.company))
        return identity_fault::company_not_a_folder_name;
    if (!is_folder_name(identity.product))
        return identity_fault::product_not_a_folder_name;
    if (identity.version.units > payload_format::max_version_units || !is_version(identity.version))
        return identity_fault::version_not_a_version;
    if (identity.target_template.units > payload_format::max_target_template_units)
        return identity_fault::template_too_long;
    std::size_t command_line = longest_program_units;
    for (byte_span options = rest; options.size > 0;) {
        text_span text;
        if (!next_text(options, text))
            return identity_fault::text_without_end;
        identity_option option;
        const identity_fault fault = read_option(text, option);
        if (fault != identity_fault::none)
            return fault;
        if (option.kind == option_kind::splash_progress) {
            if (identity.splash_progress)
                return identity_fault::splash_progress_twice;
            identity.splash_progress = true;
            identity.splash_total = option.splash_total;
        } else if (option.kind == option_kind::argument) {
            std::size_t units = 0;
            argument_units_at_most(option.text, units);
            command_line += 1 + units;
            if (command_line > command_line_units)
                return identity_fault::arguments_too_long;
            ++identity.argument_count;
        } else {
            ++identity.environment_count;
        }
    }
    return identity_fault::none;
}

// ---------------------------------------------------------------------------
// The target template, as the launcher takes it (the path templates' own
// rules are the expander's; these keep the folder where the packer put it).

enum class template_fault {
    none,
    stray_brace,
    unknown_variable,
    no_folder_variable,
    beside_its_folder,
    leaves_its_folder,
    names_its_folder,
};

inline const char *template_fault_words(template_fault fault)
{
    switch (fault) {
    case template_fault::none:
        return "none";
    case template_fault::stray_brace:
        return "has a stray brace";
    case template_fault::unknown_variable:
        return "uses a variable the launcher does not know";
    case template_fault::no_folder_variable:
        return "does not start with a folder variable ({TEMP}, {CACHE_DIR}, {HOME}, {PROGRAM} or {PROGRAM_BASE})";
    case template_fault::beside_its_folder:
        return "goes on from {TEMP}, {HOME} or {CACHE_DIR} without a separator, which names a folder beside it";
    case template_fault::leaves_its_folder:
        return "leaves the folder that its first variable names";
    case template_fault::names_its_folder:
        return "names the folder of its first variable itself, which the end of a run would remove";
    }
    return "an unknown fault";
}

constexpr const char *template_variables[] = {"TEMP", "PROGRAM", "PROGRAM_BASE", "PID", "HOME", "CACHE_DIR",
                                              "COMPANY", "PRODUCT", "VERSION", "TIME"};

// The index of the variable that `units` name (letter case aside), or -1.
inline int template_variable(const text_span &text, std::size_t from, std::size_t units)
{
    for (int v = 0; v < static_cast<int>(sizeof template_variables / sizeof template_variables[0]); ++v) {
        const char *name = template_variables[v];
        std::size_t i = 0;
        while (i < units && name[i] && record_names::ascii_upper(unit_at(text, from + i)) == static_cast<char16_t>(name[i]))
            ++i;
        if (i == units && name[i] == '\0')
            return v;
    }
    return -1;
}

inline bool is_separator(char16_t unit)
{
    return unit == u'\\' || unit == u'/';
}

// Where a template's fault lies: the brace (stray_brace), the name between
// the braces (unknown_variable), or the template's first name (the rest;
// no name when it starts otherwise), in units from its start.
struct template_check {
    template_fault fault = template_fault::none;
    std::size_t at = 0, units = 0;
};

// Every "{...}" a known variable, the first of them a folder, and the
// components after it ("/" as "\\") never climbing above that folder:
// {COMPANY}, {PRODUCT} and {VERSION} are folder names and numbers once the
// identity is read, so they climb nowhere.
inline template_check check_target_template_at(const text_span &path_template)
{
    int first = -1;
    std::size_t after_first = 0;
    template_check check;
    const auto fault = [&](template_fault found, std::size_t at, std::size_t units) {
        check = {found, at, units};
        return check;
    };
    for (std::size_t at = 0; at < path_template.units; ++at) {
        const char16_t unit = unit_at(path_template, at);
        if (unit == u'}')
            return fault(template_fault::stray_brace, at, 1);
        if (unit != u'{')
            continue;
        std::size_t close = at + 1;
        while (close < path_template.units && unit_at(path_template, close) != u'}') {
            if (unit_at(path_template, close) == u'{')
                return fault(template_fault::stray_brace, at, 1);
            ++close;
        }
        if (close == path_template.units)
            return fault(template_fault::stray_brace, at, 1);
        const int variable = template_variable(path_template, at + 1, close - at - 1);
        if (variable < 0)
            return fault(template_fault::unknown_variable, at + 1, close - at - 1);
        if (at == 0) {
            first = variable;
            after_first = close + 1;
        }
        at = close;
    }
    const std::size_t name_units = after_first > 2 ? after_first - 2 : 0;
    const bool whole_folder = first == 0 || first == 4 || first == 5;  // TEMP, HOME, CACHE_DIR
    if (!whole_folder && first != 1 && first != 2)                    // PROGRAM, PROGRAM_BASE
        return fault(template_fault::no_folder_variable, 1, name_units);
    if (whole_folder && after_first < path_template.units && !is_separator(unit_at(path_template, after_first)))
        return fault(template_fault::beside_its_folder, 1, name_units);
    long depth = 0;
    for (std::size_t start = after_first; start <= path_template.units;) {
        std::size_t end = start;
        while (end < path_template.units && !is_separator(unit_at(path_template, end)))
            ++end;
        const std::size_t length = end - start;
        const bool dot = length == 1 && unit_at(path_template, start) == u'.';
        const bool dots = length == 2 && unit_at(path_template, start) == u'.' && unit_at(path_template, start + 1) == u'.';
        if (dots && --depth < 0)
            return fault(template_fault::leaves_its_folder, 1, name_units);
        if (length > 0 && !dot && !dots)
            ++depth;
        start = end + 1;
    }
    if (whole_folder && depth == 0)
        return fault(template_fault::names_its_folder, 1, name_units);
    return check;
}

inline template_fault check_target_template(const text_span &path_template)
{
    return check_target_template_at(path_template).fault;
}

// Whether the template names one folder per version (no {PID}, no {TIME}):
// cached mode. For a template that check_target_template takes.
inline bool names_one_folder_per_version(const text_span &path_template)
{
    for (std::size_t at = 0; at < path_template.units; ++at) {
        if (unit_at(path_template, at) != u'{')
            continue;
        std::size_t close = at + 1;
        while (close < path_template.units && unit_at(path_template, close) != u'}')
            ++close;
        const int variable = template_variable(path_template, at + 1, close - at - 1);
        if (variable == 3 || variable == 9)  // PID, TIME
            return false;
        at = close;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Resource 29, a cached-mode launcher's payload identity: the SHA-256 of its
// payload in 64 lower-case hex digits, nothing before or after.

constexpr std::size_t payload_identity_digits = 64;
constexpr char payload_identity_fault_words[] = "the payload's identity (resource 29) is not 64 lower-case hex digits";

inline bool is_payload_identity(byte_span resource)
{
    if (resource.size != payload_identity_digits)
        return false;
    for (std::size_t i = 0; i < payload_identity_digits; ++i) {
        const unsigned char digit = resource.bytes[i];
        if (!((digit >= '0' && digit <= '9') || (digit >= 'a' && digit <= 'f')))
            return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Resource 31, the payload's files (payload_format.h has its layout).

constexpr std::size_t listed_digest_bytes = 32;
constexpr std::size_t listed_head_bytes = listed_digest_bytes + 8;
constexpr char file_list_fault_words[] =
    "the list of the payload's files (resource 31) is cut inside an entry or names a file without a name";

struct listed_file {
    const unsigned char *digest = nullptr;  // 32 bytes
    std::uint64_t size = 0;
    text_span name;
};

enum class list_step { entry, end, damaged };

// The entry at `rest`'s start, which then moves past it.
inline list_step next_listed_file(byte_span &rest, listed_file &file)
{
    if (rest.size == 0)
        return list_step::end;
    if (rest.size < listed_head_bytes)
        return list_step::damaged;
    file.digest = rest.bytes;
    file.size = 0;
    for (int i = 7; i >= 0; --i)
        file.size = file.size << 8 | rest.bytes[listed_digest_bytes + i];
    byte_span name = {rest.bytes + listed_head_bytes, rest.size - listed_head_bytes};
    if (!next_text(name, file.name) || file.name.units == 0 || file.name.units > payload_format::max_name_units)
        return list_step::damaged;
    rest = name;
    return list_step::entry;
}

// Whether every entry of the list reads whole.
inline bool is_file_list(byte_span list)
{
    listed_file file;
    list_step step;
    while ((step = next_listed_file(list, file)) == list_step::entry) {
    }
    return step == list_step::end;
}

}  // namespace identity_reader
