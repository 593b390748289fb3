#include "control/path_template.h"

#include "control/launcher_identity.h"
#include "control/run_context.h"
#include "platform/owned_handle.h"
#include "platform/wide_text.h"

#include <windows.h>
#include <shlobj.h>
#include <userenv.h>

#include <cassert>
#include <cwchar>

namespace {

constexpr std::size_t name_capacity = 1024;

bool ends_with_exe(const wchar_t *text, std::size_t length)
{
    return length >= 4 && ascii_names_equal(text + length - 4, L".exe");
}

void remove_trailing_backslashes(wide_text_buffer &output)
{
    while (output.length > 0 && output.units[output.length - 1] == L'\\')
        output.units[--output.length] = L'\0';
}

// GetTempPathW reports the length it wrote only when the whole path fitted;
// anything else (0, or the size it would need) leaves the output as it was.
void append_temp(wide_text_buffer &output)
{
    const std::size_t room = output.capacity - output.length;
    const DWORD written = GetTempPathW(static_cast<DWORD>(room), output.units + output.length);
    if (written > 0 && written < room)
        output.length += written;
    output.units[output.length] = L'\0';
}

bool append_known_folder(wide_text_buffer &output, int folder)
{
    wchar_t path[MAX_PATH];
    if (SHGetFolderPathW(nullptr, folder, nullptr, SHGFP_TYPE_CURRENT, path) != S_OK)
        return false;
    wide_text_append_text(output, path);
    return true;
}

// The profile folder from the process token: the path the shell gives for
// CSIDL_PROFILE, without loading the shell (which needs the window system,
// and waits for the splash thread that is loading it).
bool append_profile_directory(wide_text_buffer &output)
{
    HANDLE opened = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &opened))
        return false;
    const owned_handle token(opened);
    wchar_t path[MAX_PATH];
    DWORD size = MAX_PATH;
    if (!GetUserProfileDirectoryW(token.get(), path, &size))
        return false;
    wide_text_append_text(output, path);
    return true;
}

bool append_program_base(wide_text_buffer &output)
{
    wchar_t *value = output.units + output.length;
    if (!expand_path_template(value, L"{PROGRAM}", output.capacity - output.length))
        return false;
    std::size_t length = 0;
    while (value[length])
        ++length;
    if (ends_with_exe(value, length))
        length -= 4;
    output.length += length;
    output.units[output.length] = L'\0';
    return true;
}

void append_process_id(wide_text_buffer &output)
{
    wide_text_append_decimal(output, GetCurrentProcessId());
}

void append_system_time(wide_text_buffer &output)
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const unsigned long long ticks = (static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    wide_text_append_decimal(output, ticks);
}

// Appends the value of one variable; false for an unknown name or a failed lookup.
bool append_variable(wide_text_buffer &output, const wchar_t *name)
{
    if (ascii_names_equal(name, L"TEMP")) {
        append_temp(output);
        remove_trailing_backslashes(output);
    } else if (ascii_names_equal(name, L"PROGRAM")) {
        assert(the_run.arguments != nullptr && the_run.argument_count > 0);
        wide_text_append_text(output, the_run.arguments[0]);
    } else if (ascii_names_equal(name, L"PROGRAM_BASE")) {
        return append_program_base(output);
    } else if (ascii_names_equal(name, L"PID")) {
        append_process_id(output);
    } else if (ascii_names_equal(name, L"HOME")) {
        if (!append_profile_directory(output))
            return false;
        remove_trailing_backslashes(output);
    } else if (ascii_names_equal(name, L"CACHE_DIR")) {
        if (!append_known_folder(output, CSIDL_LOCAL_APPDATA))
            return false;
        remove_trailing_backslashes(output);
    } else if (ascii_names_equal(name, L"COMPANY")) {
        wide_text_append_text(output, identity.company_name);
    } else if (ascii_names_equal(name, L"PRODUCT")) {
        wide_text_append_text(output, identity.product_name);
    } else if (ascii_names_equal(name, L"VERSION")) {
        wide_text_append_text(output, identity.product_version);
    } else if (ascii_names_equal(name, L"TIME")) {
        append_system_time(output);
    } else {
        return false;
    }
    return true;
}

}  // namespace

// Literal text that does not fit makes the expansion fail; a value other
// than TEMP's that does not fit stops the launcher at once.
bool expand_path_template(wchar_t *output, const wchar_t *path_template, std::size_t capacity)
{
    wide_text_buffer expanded = wide_text_over(output, capacity);
    wchar_t name[name_capacity];
    std::size_t name_length = 0;
    bool name_open = false;

    for (const wchar_t *unit = path_template; *unit; ++unit) {
        if (*unit == L'{') {
            name_open = true;
            name_length = 0;
        } else if (*unit == L'}') {
            if (!name_open)
                return false;
            name_open = false;
            name[name_length] = L'\0';
            if (!append_variable(expanded, name))
                return false;
        } else if (name_open) {
            if (name_length + 1 >= name_capacity)
                return false;
            name[name_length++] = *unit;
        } else if (!wide_text_try_append(expanded, *unit)) {
            return false;
        }
    }
    return true;
}

bool bring_to_full_form(wchar_t *path, std::size_t capacity)
{
    wchar_t full[path_capacity];
    const DWORD length = GetFullPathNameW(path, path_capacity, full, nullptr);
    if (length == 0 || length >= path_capacity || length >= capacity)
        return false;
    std::size_t end = length;
    while (end > 3 && full[end - 1] == L'\\')
        --end;
    full[end] = L'\0';
    wide_text_copy(path, capacity, full);
    return true;
}

namespace {

// "X:" alone is drive X's current directory: a root that is a drive's gets
// its backslash back before it is brought to its full form.
void restore_drive_root(wchar_t *root, std::size_t capacity)
{
    const bool drive_only = ((root[0] >= L'A' && root[0] <= L'Z') || (root[0] >= L'a' && root[0] <= L'z')) &&
                            root[1] == L':' && root[2] == L'\0';
    if (drive_only && capacity > 3) {
        root[2] = L'\\';
        root[3] = L'\0';
    }
}

}  // namespace

void expand_template_root(wchar_t *root, const wchar_t *path_template, std::size_t capacity)
{
    root[0] = L'\0';
    if (path_template[0] != L'{')
        return;
    wchar_t variable[64];
    std::size_t length = 0;
    for (const wchar_t *at = path_template; *at && length + 1 < 64; ++at) {
        variable[length++] = *at;
        if (*at == L'}')
            break;
    }
    variable[length] = L'\0';
    if (variable[length - 1] != L'}' || !expand_path_template(root, variable, capacity) || root[0] == L'\0') {
        root[0] = L'\0';
        return;
    }
    // The program's own path names a file: its folder is the root.
    if (ascii_names_equal(variable, L"{PROGRAM}") || ascii_names_equal(variable, L"{PROGRAM_BASE}")) {
        if (!bring_to_full_form(root, capacity)) {
            root[0] = L'\0';
            return;
        }
        wchar_t *cut = std::wcsrchr(root, L'\\');
        if (!cut) {
            root[0] = L'\0';
            return;
        }
        *cut = L'\0';
    }
    restore_drive_root(root, capacity);
    if (!bring_to_full_form(root, capacity))
        root[0] = L'\0';
}

// Every later step works on this one form: the tree removal's "\\?\\"
// prefix takes no "/" or "..", and the sweeps compare names and parents.
bool expand_target_template(wchar_t *output, const wchar_t *path_template, std::size_t capacity)
{
    if (!expand_path_template(output, path_template, capacity) || !bring_to_full_form(output, capacity))
        return false;
    wchar_t root[path_capacity];
    expand_template_root(root, path_template, path_capacity);
    std::size_t length = std::wcslen(root);
    if (length == 0)
        return true;  // TEMP gave nothing, or literal text leads: the path stands as written
    while (length > 0 && root[length - 1] == L'\\')
        --length;  // a drive's root ("C:\\")
    return std::wcslen(output) > length + 1 && output[length] == L'\\' &&
           CompareStringOrdinal(output, static_cast<int>(length), root, static_cast<int>(length), TRUE) == CSTR_EQUAL;
}
