#include "stale_sweep.h"

#include "cached_folder.h"
#include "launcher_identity.h"
#include "launcher_state.h"
#include "path_template.h"
#include "tree_removal.h"
#include "user_security.h"
#include "wide_path.h"

#include <windows.h>

#include <atomic>
#include <cwchar>

// This module owns the sweep's thread and its working state; the main
// thread starts it once the child runs and stops it before the run ends.
namespace {

constexpr wchar_t name_prefix[] = L"onefile_";
constexpr wchar_t feedback_suffix[] = L"_splash_feedback.tmp";

// A child that is gone within this time leaves no sweep behind it, and one
// that lives longer has started (loaded its DLLs) before the sweep competes
// with it for the disk.
constexpr DWORD sweep_delay_ms = 1000;

HANDLE sweep_thread = nullptr;
HANDLE sweep_stop = nullptr;  // set when the run ends
std::atomic<bool> sweep_stopping{false};
tree_walk sweep_walk;                 // the sweep thread's alone
wchar_t sweep_entry[path_capacity];   // the entry being looked at

unsigned long long filetime_ticks(const FILETIME &time)
{
    return (static_cast<unsigned long long>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// Reads the decimal digits at `at`, leaving it on the first unit after
// them; false when there are none or they overflow.
bool read_decimal(const wchar_t *&at, unsigned long long &value)
{
    const wchar_t *start = at;
    value = 0;
    for (; *at >= L'0' && *at <= L'9'; ++at) {
        const unsigned digit = static_cast<unsigned>(*at - L'0');
        if (value > (~0ull - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    return at != start;
}

// "onefile_<pid>_<time>" (a per-run directory) or
// "onefile_<pid>_splash_feedback.tmp" (a feedback file).
enum class leftover_kind { none, directory, feedback_file };

leftover_kind parse_name(const wchar_t *name, unsigned long long &pid, unsigned long long &time)
{
    const std::size_t prefix = std::wcslen(name_prefix);
    if (std::wcsncmp(name, name_prefix, prefix) != 0)
        return leftover_kind::none;
    if (read_pid_and_time(name + prefix, pid, time))
        return leftover_kind::directory;
    const wchar_t *at = name + prefix;
    if (read_decimal(at, pid) && pid <= 0xFFFFFFFFull && std::wcscmp(at, feedback_suffix) == 0)
        return leftover_kind::feedback_file;
    return leftover_kind::none;
}

// Opened as itself (never through a link) to read its owner.
bool entry_is_mine(const wchar_t *path)
{
    HANDLE entry = CreateFileW(path, READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (entry == INVALID_HANDLE_VALUE)
        return false;
    const bool mine = owned_by_current_user(entry);
    CloseHandle(entry);
    return mine;
}

// False, and nothing to act on, when the path does not fit.
bool compose_entry_path(const wchar_t *directory, const wchar_t *name)
{
    wide_path_buffer path = wide_path_over(sweep_entry, path_capacity);
    return wide_path_try_append_text(path, directory) && wide_path_try_append(path, L'\\') &&
           wide_path_try_append_text(path, name);
}

void sweep_entry_if_stale(const wchar_t *directory, const WIN32_FIND_DATAW &found)
{
    unsigned long long pid = 0, time = 0;
    const leftover_kind kind = parse_name(found.cFileName, pid, time);
    if (kind == leftover_kind::none || (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return;
    const bool is_directory = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (is_directory != (kind == leftover_kind::directory))
        return;
    if (kind == leftover_kind::feedback_file)
        time = filetime_ticks(found.ftCreationTime);
    if (!launcher_is_gone(static_cast<unsigned long>(pid), time))
        return;
    if (!compose_entry_path(directory, found.cFileName) || !entry_is_mine(sweep_entry))
        return;
    if (is_directory)
        remove_directory_tree(sweep_walk, sweep_entry);
    else
        DeleteFileW(sweep_entry);
}

// Where launchers leave their feedback files and per-run folders.
bool temp_directory(wchar_t *directory)
{
    return expand_path_template(directory, L"{TEMP}", path_capacity);
}

DWORD WINAPI sweep(void *)
{
    static wchar_t directory[path_capacity];
    static wchar_t pattern[path_capacity];
    if (WaitForSingleObject(sweep_stop, sweep_delay_ms) != WAIT_TIMEOUT || !temp_directory(directory))
        return 0;
    wide_path_buffer search_path = wide_path_over(pattern, path_capacity);
    if (!wide_path_try_append_text(search_path, directory) || !wide_path_try_append_text(search_path, L"\\onefile_*"))
        return 0;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileExW(pattern, FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (search != INVALID_HANDLE_VALUE) {
        do
            sweep_entry_if_stale(directory, found);
        while (!sweep_stopping.load() && FindNextFileW(search, &found));
        FindClose(search);
    }
    if (cached_mode && !sweep_stopping.load())
        sweep_cached_versions();
    return 0;
}

}  // namespace

// "<pid>_<time>", decimal, and nothing after it: how launchers name what
// they leave beside others'.
bool read_pid_and_time(const wchar_t *text, unsigned long long &pid, unsigned long long &time)
{
    const wchar_t *at = text;
    if (!read_decimal(at, pid) || pid > 0xFFFFFFFFull || *at != L'_')
        return false;
    ++at;
    return read_decimal(at, time) && *at == L'\0';
}

// A process that cannot be opened for another reason (another user's,
// protected) might be the launcher: the proof fails, and its leftovers stay.
bool launcher_is_gone(unsigned long pid, unsigned long long created)
{
    if (pid == GetCurrentProcessId())
        return false;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid);
    if (!process)
        return GetLastError() == ERROR_INVALID_PARAMETER;
    bool gone = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    FILETIME creation, exit, kernel, user;
    if (!gone && GetProcessTimes(process, &creation, &exit, &kernel, &user))
        gone = filetime_ticks(creation) > created;
    CloseHandle(process);
    return gone;
}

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
