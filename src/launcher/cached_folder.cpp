#include "cached_folder.h"

#include "file_extraction.h"
#include "launcher_identity.h"
#include "launcher_state.h"
#include "path_template.h"
#include "payload_format.h"
#include "reporting.h"
#include "stale_sweep.h"
#include "tree_removal.h"
#include "user_security.h"
#include "wide_path.h"

#include <windows.h>

#include <cwchar>

// This module owns the payload's identity, the running marker and the
// cached folders' working paths; the main thread writes them before the
// child starts, the sweep thread only reads the identity afterwards.
//
// A version's folder is complete when it holds the completion record:
// UTF-16, the payload's identity (64 hex digits), a line break, company and
// product, a line break, then the first record's name, whose file is the
// child. It is written last, into a fresh sibling that then moves into place
// in one step, so a half-written folder is never taken for a complete one.
// While a launcher runs from a folder it holds a marker file in it open
// (deleted when its handle closes, whatever ends the launcher), which keeps
// other launchers from removing the folder.
namespace {

constexpr wchar_t completion_record[] = L"\\.onefile_complete";
constexpr wchar_t marker_tail[] = L"\\.onefile_running_";  // beside the folder's files, then "<pid>_<time>"
constexpr wchar_t unpacking_suffix[] = L".unpacking_";
constexpr wchar_t replaced_suffix[] = L".replaced_";
constexpr std::size_t identity_units = 64;
constexpr std::size_t record_capacity = identity_units + 2 + 2 * 256 + payload_format::max_name_units + 1;

wchar_t payload_identity[identity_units + 1];
wchar_t record_text[record_capacity];      // the completion record, as this payload has it
HANDLE running_marker = INVALID_HANDLE_VALUE;
tree_walk cached_walk;                      // the main thread's removals
wchar_t working_path[path_capacity];

// `folder` + `suffix` + "<pid>_<time>", the tail a per-run folder's name
// ends in: a name that only this run makes.
void own_sibling_name(wchar_t *out, const wchar_t *folder, const wchar_t *suffix)
{
    wide_path_buffer path = wide_path_over(out, path_capacity);
    wide_path_append_text(path, folder);
    wide_path_append_text(path, suffix);
    if (!expand_path_template(out + path.length, L"{PID}_{TIME}", path_capacity - path.length))
        stop_at_once();
}

// Resource 29: 64 hex digits, put there by the build.
bool read_payload_identity()
{
    HRSRC resource = FindResourceA(nullptr, MAKEINTRESOURCEA(29), MAKEINTRESOURCEA(payload_format::rcdata_resource_type));
    HGLOBAL loaded = resource ? LoadResource(nullptr, resource) : nullptr;
    const char *bytes = loaded ? static_cast<const char *>(LockResource(loaded)) : nullptr;
    if (!bytes || SizeofResource(nullptr, resource) < identity_units)
        return false;
    for (std::size_t i = 0; i < identity_units; ++i)
        payload_identity[i] = static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]));
    payload_identity[identity_units] = L'\0';
    return true;
}

// The record's text up to the child's name: identity, company and product.
void compose_record_head(wide_path_buffer &text)
{
    wide_path_append_text(text, payload_identity);
    wide_path_append(text, L'\n');
    wide_path_append_text(text, company_name);
    wide_path_append(text, L'\\');
    wide_path_append_text(text, product_name);
    wide_path_append(text, L'\n');
}

void compose_path(wchar_t *out, const wchar_t *folder, const wchar_t *tail)
{
    wide_path_buffer path = wide_path_over(out, path_capacity);
    wide_path_append_text(path, folder);
    wide_path_append_text(path, tail);
}

// The completion record of `folder`, read as itself into `text`; false when
// there is none or it is not a plain file of this user.
bool read_completion_record(const wchar_t *folder, wchar_t *text, std::size_t capacity)
{
    compose_path(working_path, folder, completion_record);
    HANDLE file = CreateFileW(working_path, GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD read = 0;
    const bool ok = owned_by_current_user(file) &&
                    ReadFile(file, text, static_cast<DWORD>((capacity - 1) * sizeof(wchar_t)), &read, nullptr);
    CloseHandle(file);
    text[ok ? read / sizeof(wchar_t) : 0] = L'\0';
    return ok && read > 0;
}

// The child's name in a record that matches this payload, or none.
const wchar_t *matching_child_name(const wchar_t *folder)
{
    static wchar_t found[record_capacity];
    if (!read_completion_record(folder, found, record_capacity))
        return nullptr;
    wchar_t head[record_capacity];
    wide_path_buffer expected = wide_path_over(head, record_capacity);
    compose_record_head(expected);
    if (std::wcsncmp(found, head, expected.length) != 0)
        return nullptr;
    const wchar_t *name = found + expected.length;
    return *name && record_name_is_safe(name) ? name : nullptr;
}

void set_child_path(const wchar_t *folder, const wchar_t *name)
{
    wide_path_buffer path = wide_path_over(child_executable_path, child_path_capacity);
    wide_path_append_text(path, folder);
    wide_path_append(path, L'\\');
    wide_path_append_text(path, name);
}

// Held open for the run, without delete sharing: the folder is in use.
void hold_running_marker(const wchar_t *folder)
{
    own_sibling_name(working_path, folder, marker_tail);
    running_marker = CreateFileW(working_path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                 FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// Not flushed: a crashed launcher leaves its fresh copy under its own
// sibling name, never in place, so the record needs nothing more. Flushing
// it alone would not make the files before it durable, and under Wine it
// forces the whole file system's journal, unpacked files and all, to disk.
void write_completion_record()
{
    const wchar_t *name = child_executable_path + std::wcslen(target_directory) + 1;
    wide_path_buffer text = wide_path_over(record_text, record_capacity);
    compose_record_head(text);
    wide_path_append_text(text, name);
    compose_path(working_path, target_directory, completion_record);
    HANDLE file = CreateFileW(working_path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    DWORD written = 0;
    const DWORD bytes = static_cast<DWORD>(text.length * sizeof(wchar_t));
    const bool ok = file != INVALID_HANDLE_VALUE && WriteFile(file, record_text, bytes, &written, nullptr) &&
                    written == bytes;
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
    if (!ok)
        fail_with_system_error("Error, couldn't complete the cached folder.", GetLastError());
}

// The fresh copy is the folder now: run from it, and keep it at the end.
void adopt(const wchar_t *name)
{
    target_directory_created.store(false);
    set_child_path(cached_directory, name);
    hold_running_marker(cached_directory);
}

// Whether a launcher runs from `folder`: it holds a marker there.
bool folder_in_use(const wchar_t *folder)
{
    static wchar_t pattern[path_capacity];
    wide_path_buffer path = wide_path_over(pattern, path_capacity);
    wide_path_append_text(path, folder);
    wide_path_append_text(path, marker_tail);
    wide_path_append(path, L'*');
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileExW(pattern, FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE)
        return false;
    const std::size_t marker_name = std::wcslen(marker_tail) - 1;  // the tail without its backslash
    bool in_use = false;
    do {
        unsigned long long pid = 0, time = 0;
        in_use |= !read_pid_and_time(found.cFileName + marker_name, pid, time) ||
                  !launcher_is_gone(static_cast<unsigned long>(pid), time);
    } while (!in_use && FindNextFileW(search, &found));
    FindClose(search);
    return in_use;
}

// `suffix` and then "<pid>_<time>", as own_sibling_name makes them.
bool read_sibling_suffix(const wchar_t *text, const wchar_t *suffix, unsigned long long &pid,
                         unsigned long long &time)
{
    const std::size_t length = std::wcslen(suffix);
    return std::wcsncmp(text, suffix, length) == 0 && read_pid_and_time(text + length, pid, time);
}

}  // namespace

// The version's folder is the template's expansion; a cold start unpacks
// into a sibling of its own kind (owner-only, never one that stands).
void choose_cached_folders()
{
    wide_path_copy(cached_directory, path_capacity, target_directory);
    own_sibling_name(target_directory, cached_directory, unpacking_suffix);
}

// A warm start: the folder holds this payload's completion record.
bool use_cached_folder()
{
    if (!read_payload_identity())
        fail_with_message("Error, couldn't find attached data header.");
    hold_running_marker(cached_directory);
    const wchar_t *name = matching_child_name(cached_directory);
    if (!name) {
        release_cached_folder();
        return false;
    }
    set_child_path(cached_directory, name);
    return true;
}

// The completion record goes in last, then the copy moves into place in one
// step. A launcher that lost the race to another uses the winner's folder and
// removes its own copy; a folder of another build or a damaged one is moved
// aside and removed, never written into.
void publish_cached_folder()
{
    write_completion_record();
    const wchar_t *name = child_executable_path + std::wcslen(target_directory) + 1;
    static wchar_t child_name[child_path_capacity];
    wide_path_copy(child_name, child_path_capacity, name);
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (MoveFileExW(target_directory, cached_directory, 0)) {
            adopt(child_name);
            return;
        }
        if (matching_child_name(cached_directory)) {
            remove_directory_tree(cached_walk, target_directory);
            adopt(child_name);
            return;
        }
        static wchar_t aside[path_capacity];
        own_sibling_name(aside, cached_directory, replaced_suffix);
        if (MoveFileExW(cached_directory, aside, 0))
            remove_directory_tree(cached_walk, aside);
    }
    // Nothing could be put in place: this run uses its own copy, removed at the end.
}

void release_cached_folder()
{
    if (running_marker != INVALID_HANDLE_VALUE)
        CloseHandle(running_marker);
    running_marker = INVALID_HANDLE_VALUE;
}

// On the sweep thread: beside this version's folder, what a gone launcher
// left half-done (".unpacking_", ".replaced_" with its id and time), and
// other versions of this product that no launcher runs from.
void sweep_cached_versions()
{
    static wchar_t parent[path_capacity], pattern[path_capacity], entry[path_capacity], aside[path_capacity];
    static tree_walk sweep_walk;
    static wchar_t found_record[record_capacity];
    wide_path_copy(parent, path_capacity, cached_directory);
    wchar_t *cut = std::wcsrchr(parent, L'\\');
    if (!cut)
        return;
    *cut = L'\0';
    const wchar_t *own_name = cut + 1 - parent + cached_directory;
    compose_path(pattern, parent, L"\\*");
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileExW(pattern, FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE)
        return;
    // Another version's record has this one's head but for the identity.
    wchar_t head[record_capacity];
    wide_path_buffer record_head = wide_path_over(head, record_capacity);
    compose_record_head(record_head);
    const wchar_t *product = head + identity_units;
    const std::size_t product_length = record_head.length - identity_units;
    do {
        const DWORD attributes = found.dwFileAttributes;
        if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
            found.cFileName[0] == L'.' || std::wcscmp(found.cFileName, own_name) == 0)
            continue;
        wide_path_buffer path = wide_path_over(entry, path_capacity);
        wide_path_append_text(path, parent);
        wide_path_append(path, L'\\');
        wide_path_append_text(path, found.cFileName);
        const std::size_t own_length = std::wcslen(own_name);
        unsigned long long pid = 0, time = 0;
        if (std::wcsncmp(found.cFileName, own_name, own_length) == 0 &&
            (read_sibling_suffix(found.cFileName + own_length, unpacking_suffix, pid, time) ||
             read_sibling_suffix(found.cFileName + own_length, replaced_suffix, pid, time))) {
            if (launcher_is_gone(static_cast<unsigned long>(pid), time))
                remove_directory_tree(sweep_walk, entry);
            continue;
        }
        // Another version: its record names this company and product.
        if (!read_completion_record(entry, found_record, record_capacity) ||
            std::wcsncmp(found_record + identity_units, product, product_length) != 0 || folder_in_use(entry))
            continue;
        own_sibling_name(aside, entry, replaced_suffix);
        if (MoveFileExW(entry, aside, 0))
            remove_directory_tree(sweep_walk, aside);
    } while (FindNextFileW(search, &found));
    FindClose(search);
}
