#include "child_command_line.h"

#include "launcher_state.h"
#include "reporting.h"
#include "wide_path.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdio>

namespace {

constexpr std::size_t variable_name_capacity = 40;
constexpr std::size_t process_id_capacity = 128;
constexpr std::size_t argument0_capacity = 4096;

// This module's own state, the main thread's: the module path read afresh
// for the child's argument 0. It writes launcher_path and child_command_line.
wchar_t argument0_path[argument0_capacity];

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

void append_backslashes(wide_path_buffer &line, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
        wide_path_append(line, L'\\');
}

// Backslashes are doubled only where a quote follows them (the argument's
// own quote, or the closing one), so CommandLineToArgvW gives it back whole.
void append_quoted(wide_path_buffer &line, const wchar_t *argument)
{
    wide_path_append(line, L'"');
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
        wide_path_append(line, *at++);
    }
    wide_path_append(line, L'"');
}

void append_argument(wide_path_buffer &line, const wchar_t *argument)
{
    if (needs_quotes(argument))
        append_quoted(line, argument);
    else
        wide_path_append_text(line, argument);
}

}  // namespace

void set_child_environment_variable(const char *name, const wchar_t *value)
{
    wchar_t wide_name[variable_name_capacity];
    wide_path_buffer widened = wide_path_over(wide_name, variable_name_capacity);
    wide_path_append_widened(widened, name);
    SetEnvironmentVariableW(wide_name, value);
}

// A failed read leaves launcher_path empty, for a later call to try again.
const wchar_t *get_launcher_path()
{
    if (launcher_path[0] != L'\0')
        return launcher_path;
    GetModuleFileNameW(nullptr, launcher_path, launcher_path_capacity);
    std::size_t length = 0;
    while (length < launcher_path_capacity && launcher_path[length] != L'\0')
        ++length;
    if (length == launcher_path_capacity)
        stop_at_once();
    launcher_path[length] = L'\0';
    return launcher_path;
}

void set_child_environment()
{
    char process_id[process_id_capacity];
    std::snprintf(process_id, sizeof process_id, "%ld", static_cast<long>(GetCurrentProcessId()));
    wchar_t wide_process_id[process_id_capacity];
    wide_path_buffer widened = wide_path_over(wide_process_id, process_id_capacity);
    wide_path_append_widened(widened, process_id);
    set_child_environment_variable("OSTRAL_ONEFILE_PARENT", wide_process_id);

    wchar_t directory[launcher_path_capacity];
    wide_path_copy(directory, launcher_path_capacity, get_launcher_path());
    wchar_t *last_backslash = nullptr;
    for (wchar_t *at = directory; *at; ++at) {
        if (*at == L'\\')
            last_backslash = at;
    }
    if (last_backslash)
        *last_backslash = L'\0';
    set_child_environment_variable("OSTRAL_ONEFILE_DIRECTORY", directory);

    set_child_environment_variable("OSTRAL_ORIGINAL_ARGV0", launcher_arguments[0]);
}

wchar_t *build_child_command_line()
{
    int count = 0;
    wchar_t **arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!arguments)
        stop_at_once();
    if (GetModuleFileNameW(nullptr, argument0_path, argument0_capacity) == 0)
        stop_at_once();
    argument0_path[argument0_capacity - 1] = L'\0';
    return compose_child_command_line(argument0_path, arguments, count);
}

// One space between elements; a line that would need more than 32767
// characters stops the launcher at once.
wchar_t *compose_child_command_line(const wchar_t *program, wchar_t **arguments, int count)
{
    wide_path_buffer line = wide_path_over(child_command_line, command_line_capacity);
    for (int i = 0; i < count; ++i) {
        if (i > 0)
            wide_path_append(line, L' ');
        append_argument(line, i == 0 ? program : arguments[i]);
    }
    return child_command_line;
}
