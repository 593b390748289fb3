#include "stale_sweep.h"

#include "launcher_identity.h"
#include "launcher_state.h"
#include "leftover_names.h"
#include "path_template.h"
#include "tree_removal.h"
#include "user_security.h"
#include "version_sweep.h"
#include "wide_text.h"

#include <windows.h>

#include <atomic>
#include <cwchar>

// This module owns the sweep's thread and its working state; the main
// thread starts it once the child runs and stops it before the run ends,
// and the rest is the sweep thread's alone. Every path it makes is the
// failing kind: an entry that does not fit is passed over.
namespace {

constexpr DWORD any_sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A child that is gone within this time leaves no sweep behind it, and one
// that lives longer has started (loaded its DLLs) before the sweep competes
// with it for the disk.
constexpr DWORD sweep_delay_ms = 1000;

HANDLE sweep_thread = nullptr;
HANDLE sweep_stop = nullptr;  // set when the run ends
std::atomic<bool> sweep_stopping{false};
tree_walk sweep_walk;
wchar_t temp_directory[path_capacity];
wchar_t pattern[path_capacity];
wchar_t sweep_entry[path_capacity];  // the entry being looked at

// A gone launcher's per-run directory: the user's, carrying the launcher's
// own descriptor (a backup copy or another tool's folder of the same name
// does not), and held by no launcher. A launcher holds its directory open
// without delete sharing while it runs, so asked for deletion the system
// refuses, whatever the name says (pids are reused, clocks step back). The
// removal by handle would be refused too; asking first keeps it from trying.
bool is_gone_launchers_directory(const wchar_t *path)
{
    if (!can_prove_folder_descriptors())
        return false;
    HANDLE entry = CreateFileW(path, DELETE | READ_CONTROL, any_sharing, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (entry == INVALID_HANDLE_VALUE)
        return false;
    const bool gone = owned_by_current_user(entry) && carries_launcher_descriptor(entry);
    CloseHandle(entry);
    return gone;
}

// Opened as itself (never through a link) to read its owner.
bool entry_is_mine(const wchar_t *path)
{
    HANDLE entry = open_own_entry(path, 0, any_sharing);
    if (entry == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(entry);
    return true;
}

void sweep_entry_if_stale(const WIN32_FIND_DATAW &found)
{
    unsigned long long pid = 0, time = 0;
    const leftover_kind kind = parse_leftover_name(found.cFileName, pid, time);
    if (kind == leftover_kind::none || (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return;
    const bool is_directory = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (is_directory != (kind == leftover_kind::directory))
        return;
    if (kind == leftover_kind::feedback_file)
        time = filetime_ticks(found.ftCreationTime);
    if (!launcher_is_gone(static_cast<unsigned long>(pid), time))
        return;
    wide_text_buffer path = wide_text_over(sweep_entry, path_capacity);
    if (!wide_text_try_join_path(path, temp_directory, found.cFileName))
        return;
    if (is_directory) {
        if (is_gone_launchers_directory(sweep_entry))
            remove_directory_tree(sweep_walk, sweep_entry);
    } else if (entry_is_mine(sweep_entry)) {
        DeleteFileW(sweep_entry);
    }
}

// Where launchers leave their feedback files and per-run folders.
void sweep_temp()
{
    if (!expand_path_template(temp_directory, L"{TEMP}", path_capacity))
        return;
    wide_text_buffer search_path = wide_text_over(pattern, path_capacity);
    if (!wide_text_try_append_text(search_path, temp_directory) || !wide_text_try_append(search_path, L'\\') ||
        !wide_text_try_append_text(search_path, leftover_prefix) || !wide_text_try_append(search_path, L'*'))
        return;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileExW(pattern, FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE)
        return;
    do
        sweep_entry_if_stale(found);
    while (!sweep_stopping.load() && FindNextFileW(search, &found));
    FindClose(search);
}

DWORD WINAPI sweep(void *)
{
    if (WaitForSingleObject(sweep_stop, sweep_delay_ms) != WAIT_TIMEOUT)
        return 0;
    sweep_temp();
    if (cached_mode && !sweep_stopping.load())
        sweep_cached_versions(sweep_stopping);
    return 0;
}

}  // namespace

// It costs the start nothing: it runs beside the child, on a thread of its
// own at the lowest priority, a moment after the child's start, and a sweep
// that cannot start is simply skipped.
void start_stale_sweep()
{
    sweep_stopping.store(false);
    sweep_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!sweep_stop)
        return;
    sweep_thread = CreateThread(nullptr, 0, sweep, nullptr, 0, nullptr);
    if (sweep_thread)
        SetThreadPriority(sweep_thread, THREAD_PRIORITY_LOWEST);
}

// The sweep stops between entries: the end of the run waits at most for the
// folder it is removing at that moment.
void stop_stale_sweep()
{
    if (!sweep_thread)
        return;
    sweep_stopping.store(true);
    SetEvent(sweep_stop);
    WaitForSingleObject(sweep_thread, INFINITE);
    CloseHandle(sweep_thread);
    CloseHandle(sweep_stop);
    sweep_thread = nullptr;
    sweep_stop = nullptr;
}
