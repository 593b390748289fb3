#include "child/child_command_line.h"

#include "control/launcher_identity.h"
#include "control/launcher_state.h"
#include "platform/own_resources.h"
#include "platform/stop_at_once.h"
#include "platform/wide_text.h"

#include <windows.h>

namespace {

constexpr std::size_t variable_name_capacity = 40;

// The identity's reader bounds the fixed arguments and variables with these
// buffers' lengths: what it took always fits.
static_assert(identity_reader::longest_app_dir_units + 1 == path_capacity);
static_assert(identity_reader::longest_program_units == launcher_path_capacity - 1 + 2);
static_assert(identity_reader::command_line_units + 1 == command_line_capacity);
constexpr std::size_t process_id_capacity = 128;

// This module's own state, the main thread's, living as long as the
// process: the launcher's module path, read once (for the child's argument 0
// and OSTRAL_ONEFILE_DIRECTORY), and the child's command line, writable, as
// CreateProcessW wants.
wchar_t launcher_path[launcher_path_capacity] = {};
wchar_t child_command_line[command_line_capacity] = {};
// One fixed argument, or one variable's name and value, with {APP_DIR}
// expanded: the main thread's, used while the child's line and
// environment are made.
wchar_t expanded[command_line_capacity];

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

void append_backslashes(wide_text_buffer &line, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
        wide_text_append(line, L'\\');
}

// Backslashes are doubled only where a quote follows them (the argument's
// own quote, or the closing one), so CommandLineToArgvW gives it back whole.
void append_quoted(wide_text_buffer &line, const wchar_t *argument)
{
    wide_text_append(line, L'"');
    for (const wchar_t *at = argument;;) {
        std::size_t backslashes = 0;
        while (*at == L'\\') {
            ++backslashes;
            ++at;
        }
        if (*at == L'\0') {
            append_backslashes(line, 2 * backslashes);
            break;
        }
        if (*at == L'"') {
            append_backslashes(line, 2 * backslashes + 1);
        } else {
            append_backslashes(line, backslashes);
        }
        wide_text_append(line, *at++);
    }
    wide_text_append(line, L'"');
}

void append_argument(wide_text_buffer &line, const wchar_t *argument)
{
    if (needs_quotes(argument))
        append_quoted(line, argument);
    else
        wide_text_append_text(line, argument);
}

void set_child_environment_variable(const char *name, const wchar_t *value)
{
    wchar_t wide_name[variable_name_capacity];
    wide_text_buffer widened = wide_text_over(wide_name, variable_name_capacity);
    wide_text_append_widened(widened, name);
    // The name is valid and every value is shorter than the 32767 units a
    // variable may hold, so only an exhausted heap could refuse it, and the
    // child's start that follows would then fail and be reported.
    SetEnvironmentVariableW(wide_name, value);
}

// The child's argument 0 cannot do without it: a failed read stops the launcher at once.
const wchar_t *get_launcher_path()
{
    if (launcher_path[0] != L'\0')
        return launcher_path;
    if (!read_own_path(launcher_path, launcher_path_capacity))
        stop_at_once();
    return launcher_path;
}

// `text` with {APP_DIR} as child_folder, appended; the identity's reader
// bounded every text with the longest folder, so only a broken bound stops.
void append_expanded(wide_text_buffer &out, const identity_reader::text_span &text)
{
    identity_reader::walk_expansion(
        text, [&](char16_t unit) { wide_text_append(out, static_cast<wchar_t>(unit)); },
        [&] { wide_text_append_text(out, child_folder); });
}

// Each option of `kind` in the identity, in order, expanded into `expanded`.
template <typename Use>
void for_each_option(identity_reader::option_kind kind, Use &&use)
{
    identity_reader::identity_option option;
    for (identity_reader::byte_span options = identity_options; identity_reader::next_option(options, option);) {
        if (option.kind == kind)
            use(option);
    }
}

// The team's variables, after the launcher's own three (which no option
// may name).
void set_fixed_environment()
{
    for_each_option(identity_reader::option_kind::environment, [](const identity_reader::identity_option &option) {
        wide_text_buffer text = wide_text_over(expanded, command_line_capacity);
        append_expanded(text, option.name);
        wide_text_append(text, L'\0');
        wide_text_buffer value = wide_text_over(expanded + text.length, command_line_capacity - text.length);
        append_expanded(value, option.text);
        SetEnvironmentVariableW(expanded, value.units);
    });
}

// The fixed arguments, each after one space and quoted by the same rule
// as any argument once {APP_DIR} is expanded.
void append_fixed_arguments(wide_text_buffer &line)
{
    for_each_option(identity_reader::option_kind::argument, [&](const identity_reader::identity_option &option) {
        wide_text_buffer argument = wide_text_over(expanded, command_line_capacity);
        append_expanded(argument, option.text);
        wide_text_append(line, L' ');
        append_argument(line, expanded);
    });
}

}  // namespace

void set_child_environment()
{
    wchar_t wide_process_id[process_id_capacity];
    wide_text_buffer widened = wide_text_over(wide_process_id, process_id_capacity);
    wide_text_append_decimal(widened, GetCurrentProcessId());
    set_child_environment_variable("OSTRAL_ONEFILE_PARENT", wide_process_id);

    wchar_t directory[launcher_path_capacity];
    wide_text_copy(directory, launcher_path_capacity, get_launcher_path());
    wchar_t *last_backslash = nullptr;
    for (wchar_t *at = directory; *at; ++at) {
        if (*at == L'\\')
            last_backslash = at;
    }
    if (last_backslash)
        *last_backslash = L'\0';
    set_child_environment_variable("OSTRAL_ONEFILE_DIRECTORY", directory);

    set_child_environment_variable("OSTRAL_ORIGINAL_ARGV0", launcher_arguments[0]);
    set_fixed_environment();
}

// The rest of the caller's line is passed as it was written: a child that
// splits its line by other rules than the launcher's (its own runtime's,
// or none at all) sees exactly what it would see started directly.
wchar_t *build_child_command_line()
{
    return compose_child_command_line_as_written(get_launcher_path(), GetCommandLineW());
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
    wide_text_buffer line = wide_text_over(child_command_line, command_line_capacity);
    append_argument(line, program);
    append_fixed_arguments(line);
    wide_text_append_text(line, after_element_zero(caller_line));
    return child_command_line;
}

// One space between elements; a line that would need more than 32767
// characters stops the launcher at once.
wchar_t *compose_child_command_line(const wchar_t *program, wchar_t **arguments, int count)
{
    wide_text_buffer line = wide_text_over(child_command_line, command_line_capacity);
    for (int i = 0; i < count; ++i) {
        if (i > 0)
            wide_text_append(line, L' ');
        append_argument(line, i == 0 ? program : arguments[i]);
    }
    return child_command_line;
}
