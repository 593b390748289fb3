#include "child/child_command_line.h"

#include "control/launcher_identity.h"
#include "control/run_context.h"
#include "control/reporting.h"
#include "platform/own_resources.h"
#include "platform/stop_at_once.h"
#include "platform/wide_text.h"

#include <windows.h>

#include <cwchar>

namespace {

// The identity's reader bounds the fixed arguments with these buffers'
// lengths: what it took fits with the launcher's own path; only the
// caller's line can make the child's too long.
static_assert(identity_reader::longest_app_dir_units + 1 == path_capacity);
static_assert(identity_reader::longest_program_units == launcher_path_capacity - 1 + 2);
static_assert(identity_reader::command_line_units == command_line_capacity);
constexpr std::size_t process_id_capacity = 128;
constexpr char command_line_too_long_text[] = "Error, the command line is too long.";

// This module's own state, the main thread's, living as long as the process.
struct command_line_state {
    // The launcher's module path, read once (for the child's argument 0
    // and OSTRAL_ONEFILE_DIRECTORY).
    wchar_t launcher_path[launcher_path_capacity] = {};
    // The child's command line, writable, as CreateProcessW wants.
    wchar_t line[command_line_capacity] = {};
    // One fixed argument with {APP_DIR} expanded, while the child's line is made.
    wchar_t expanded[command_line_capacity];
    // The child's environment block, one allocation (a heal makes it
    // afresh): the launcher's own variables with its three and the team's
    // put in, each replacing one of the same name. The launcher's own
    // environment stays as it was, so what it resolves itself (TEMP for
    // the sweep, the folders of its cleanup) never follows the team's values.
    void *environment_memory = nullptr;
    wchar_t *environment_block = nullptr;
};

command_line_state child_line;

bool needs_quotes(const wchar_t *argument)
{
    if (*argument == L'\0')
        return true;
    for (; *argument; ++argument) {
        switch (*argument) {
        case L' ':
        case L'\t':
        case L'\n':
        case L'\v':
        case L'"':
            return true;
        default:
            break;
        }
    }
    return false;
}

bool append_backslashes(wide_text_buffer &line, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        if (!wide_text_try_append(line, L'\\'))
            return false;
    }
    return true;
}

// Backslashes are doubled only where a quote follows them (the argument's
// own quote, or the closing one), so CommandLineToArgvW gives it back whole.
bool append_quoted(wide_text_buffer &line, const wchar_t *argument)
{
    if (!wide_text_try_append(line, L'"'))
        return false;
    for (const wchar_t *at = argument;;) {
        std::size_t backslashes = 0;
        while (*at == L'\\') {
            ++backslashes;
            ++at;
        }
        if (*at == L'\0')
            return append_backslashes(line, 2 * backslashes) && wide_text_try_append(line, L'"');
        const std::size_t doubled = *at == L'"' ? 2 * backslashes + 1 : backslashes;
        if (!append_backslashes(line, doubled) || !wide_text_try_append(line, *at++))
            return false;
    }
}

// False when the line has no room for it.
bool append_argument(wide_text_buffer &line, const wchar_t *argument)
{
    if (needs_quotes(argument))
        return append_quoted(line, argument);
    return wide_text_try_append_text(line, argument);
}

// The child's argument 0 cannot do without it: a failed read stops the launcher at once.
const wchar_t *get_launcher_path()
{
    if (child_line.launcher_path[0] != L'\0')
        return child_line.launcher_path;
    if (!read_own_path(child_line.launcher_path, launcher_path_capacity))
        stop_at_once();
    return child_line.launcher_path;
}

// `text` with {APP_DIR} as `folder`, appended; false when it does not fit.
bool try_append_expanded(wide_text_buffer &out, const identity_reader::text_span &text, const wchar_t *folder)
{
    bool fits = true;
    identity_reader::walk_expansion(
        text, [&](char16_t unit) { fits = fits && wide_text_try_append(out, static_cast<wchar_t>(unit)); },
        [&] { fits = fits && wide_text_try_append_text(out, folder); });
    return fits;
}

// `text` with {APP_DIR} as child_folder, appended to a buffer measured for it.
void append_expanded(wide_text_buffer &out, const identity_reader::text_span &text)
{
    if (!try_append_expanded(out, text, the_run.child_folder))
        stop_at_once();
}

// Each option of `kind` in the identity, in order, expanded into `expanded`.
template <typename Use>
void for_each_option(identity_reader::option_kind kind, Use &&use)
{
    identity_reader::identity_option option;
    for (identity_reader::byte_span options = identity.options; identity_reader::next_option(options, option);) {
        if (option.kind == kind)
            use(option);
    }
}


// A variable's name ends at its first '=' after the first unit (the
// drives' current folders are kept as "=C:=C:\...").
std::size_t name_length(const wchar_t *entry)
{
    std::size_t length = entry[0] ? 1 : 0;
    while (entry[length] && entry[length] != L'=')
        ++length;
    return length;
}

// Windows compares variable names ordinally, case ignored, whatever the locale.
int compare_names(const wchar_t *a, const wchar_t *b)
{
    return CompareStringOrdinal(a, static_cast<int>(name_length(a)), b, static_cast<int>(name_length(b)), TRUE) -
           CSTR_EQUAL;
}

std::size_t expanded_units(const identity_reader::text_span &text)
{
    std::size_t units = 0;
    const std::size_t folder = std::wcslen(the_run.child_folder);
    identity_reader::walk_expansion(text, [&](char16_t) { ++units; }, [&] { units += folder; });
    return units;
}

// The launcher's three variables and the team's, as "NAME=VALUE" texts.
struct added_variables {
    wchar_t parent[process_id_capacity];
    wchar_t directory[launcher_path_capacity];
    const wchar_t *argument_zero;
    std::size_t team_units;  // the team's texts, their terminators included
    std::size_t team_count;
};

void append_variable(wide_text_buffer &out, const wchar_t *name, const wchar_t *value)
{
    wide_text_append_text(out, name);
    wide_text_append(out, L'=');
    wide_text_append_text(out, value);
    wide_text_append(out, L'\0');  // kept: the next text follows it
}

void measure_added_variables(added_variables &added)
{
    wide_text_buffer parent = wide_text_over(added.parent, process_id_capacity);
    wide_text_append_text(parent, L"OSTRAL_ONEFILE_PARENT=");
    wide_text_append_decimal(parent, GetCurrentProcessId());
    wide_text_buffer directory = wide_text_over(added.directory, launcher_path_capacity);
    wide_text_append_text(directory, get_launcher_path());
    wchar_t *last_backslash = nullptr;
    for (wchar_t *at = added.directory; *at; ++at) {
        if (*at == L'\\')
            last_backslash = at;
    }
    if (last_backslash)
        *last_backslash = L'\0';
    added.argument_zero = the_run.arguments[0];
    added.team_units = 0;
    added.team_count = 0;
    for_each_option(identity_reader::option_kind::environment, [&](const identity_reader::identity_option &option) {
        added.team_units += expanded_units(option.name) + 1 + expanded_units(option.text) + 1;
        ++added.team_count;
    });
}

// The texts of the added variables, in order, one after another.
std::size_t write_added_variables(const added_variables &added, wchar_t *units, std::size_t capacity)
{
    wide_text_buffer out = wide_text_over(units, capacity);
    wide_text_append_text(out, added.parent);
    wide_text_append(out, L'\0');
    append_variable(out, L"OSTRAL_ONEFILE_DIRECTORY", added.directory);
    append_variable(out, L"OSTRAL_ORIGINAL_ARGV0", added.argument_zero);
    for_each_option(identity_reader::option_kind::environment, [&](const identity_reader::identity_option &option) {
        append_expanded(out, option.name);
        wide_text_append(out, L'=');
        append_expanded(out, option.text);
        wide_text_append(out, L'\0');
    });
    return out.length;
}

// `entry` goes in at its place by name; one of the same name that is
// already there keeps its place, as the added texts come first.
void insert_sorted(const wchar_t **entries, std::size_t &count, const wchar_t *entry)
{
    std::size_t at = count;
    while (at > 0) {
        const int order = compare_names(entries[at - 1], entry);
        if (order == 0)
            return;
        if (order < 0)
            break;
        --at;
    }
    for (std::size_t i = count; i > at; --i)
        entries[i] = entries[i - 1];
    entries[at] = entry;
    ++count;
}

void make_environment_block()
{
    const HANDLE heap = GetProcessHeap();
    if (child_line.environment_memory)
        HeapFree(heap, 0, child_line.environment_memory);
    child_line.environment_memory = nullptr;
    child_line.environment_block = nullptr;

    added_variables added;
    measure_added_variables(added);
    const std::size_t added_count = 3 + added.team_count;
    const std::size_t added_units = std::wcslen(added.parent) + 1 + std::wcslen(L"OSTRAL_ONEFILE_DIRECTORY=") +
                                    std::wcslen(added.directory) + 1 + std::wcslen(L"OSTRAL_ORIGINAL_ARGV0=") +
                                    std::wcslen(added.argument_zero) + 1 + added.team_units;
    wchar_t *own = GetEnvironmentStringsW();
    std::size_t own_units = 0, own_count = 0;
    for (const wchar_t *entry = own; own && *entry; entry += std::wcslen(entry) + 1) {
        own_units += std::wcslen(entry) + 1;
        ++own_count;
    }
    // The entries' addresses first, then the added texts, then the block.
    const std::size_t count = added_count + own_count;
    const std::size_t block_units = added_units + own_units + 1;
    void *memory = HeapAlloc(heap, 0, count * sizeof(wchar_t *) + (added_units + block_units) * sizeof(wchar_t));
    if (!memory)
        fail_with_message(failure_kind::out_of_memory, memory_failure_text);
    const wchar_t **entries = static_cast<const wchar_t **>(memory);
    wchar_t *texts = reinterpret_cast<wchar_t *>(entries + count);
    const std::size_t written = write_added_variables(added, texts, added_units + 1);
    std::size_t sorted = 0;
    for (const wchar_t *entry = texts; entry < texts + written; entry += std::wcslen(entry) + 1)
        insert_sorted(entries, sorted, entry);
    for (const wchar_t *entry = own; own && *entry; entry += std::wcslen(entry) + 1)
        insert_sorted(entries, sorted, entry);

    wchar_t *block = texts + added_units;
    std::size_t at = 0;
    for (std::size_t i = 0; i < sorted; ++i) {
        const std::size_t length = std::wcslen(entries[i]) + 1;
        std::wmemcpy(block + at, entries[i], length);
        at += length;
    }
    block[at] = L'\0';
    if (own)
        FreeEnvironmentStringsW(own);
    child_line.environment_memory = memory;
    child_line.environment_block = block;
}

bool holds_app_dir(const identity_reader::text_span &text)
{
    bool holds = false;
    identity_reader::walk_expansion(text, [](char16_t) {}, [&] { holds = true; });
    return holds;
}

// The fixed arguments, each after one space, quoted by the same rule as
// any argument once {APP_DIR} is expanded, and always when they hold it:
// a folder's name may hold what a cmd.exe child splits at ("&", "^"),
// which quotes keep whole.
bool append_fixed_arguments(wide_text_buffer &line, const wchar_t *folder)
{
    bool fits = true;
    for_each_option(identity_reader::option_kind::argument, [&](const identity_reader::identity_option &option) {
        wide_text_buffer argument = wide_text_over(child_line.expanded, command_line_capacity);
        fits = fits && try_append_expanded(argument, option.text, folder) && wide_text_try_append(line, L' ') &&
               (holds_app_dir(option.text) ? append_quoted(line, child_line.expanded)
                                           : append_argument(line, child_line.expanded));
    });
    return fits;
}

// `program`, the fixed arguments with {APP_DIR} as `folder`, then the
// caller's line after its element 0; false when CreateProcessW would
// refuse it (32767 units, its terminator included).
bool compose_line(const wchar_t *program, const wchar_t *folder, const wchar_t *caller_line)
{
    wide_text_buffer line = wide_text_over(child_line.line, command_line_capacity);
    return append_argument(line, program) && append_fixed_arguments(line, folder) &&
           wide_text_try_append_text(line, after_element_zero(caller_line));
}

}  // namespace

void set_child_environment()
{
    make_environment_block();
}

wchar_t *child_environment_block()
{
    return child_line.environment_block;
}

// The rest of the caller's line is passed as it was written: a child that
// splits its line by other rules than the launcher's (its own runtime's,
// or none at all) sees exactly what it would see started directly.
wchar_t *build_child_command_line()
{
    if (!compose_line(get_launcher_path(), the_run.child_folder, GetCommandLineW()))
        fail_with_message(failure_kind::unstartable_program, command_line_too_long_text);
    return child_line.line;
}

// The caller's line is ordinary input: one too long for the child's is
// told before anything is unpacked.
void check_child_command_line(const wchar_t *folder)
{
    if (!compose_line(get_launcher_path(), folder, GetCommandLineW()))
        fail_with_message(failure_kind::unstartable_program, command_line_too_long_text);
}

// Element 0 ends as the runtime's start-up finds its end: at the first space
// or tab outside double quotes (a quote there only opens or closes).
const wchar_t *after_element_zero(const wchar_t *line)
{
    bool quoted = false;
    for (; *line; ++line) {
        if (*line == L'"')
            quoted = !quoted;
        else if (!quoted && (*line == L' ' || *line == L'\t'))
            break;
    }
    return line;
}

wchar_t *compose_child_command_line_as_written(const wchar_t *program, const wchar_t *caller_line)
{
    return compose_line(program, the_run.child_folder, caller_line) ? child_line.line : nullptr;
}

// One space between elements; nullptr for a line CreateProcessW would refuse.
wchar_t *compose_child_command_line(const wchar_t *program, wchar_t **arguments, int count)
{
    wide_text_buffer line = wide_text_over(child_line.line, command_line_capacity);
    for (int i = 0; i < count; ++i) {
        if ((i > 0 && !wide_text_try_append(line, L' ')) || !append_argument(line, i == 0 ? program : arguments[i]))
            return nullptr;
    }
    return child_line.line;
}
