#include "cache/stale_sweep.h"

#include "records/folder_listing.h"
#include "control/launcher_identity.h"
#include "control/run_context.h"
#include "control/leftover_names.h"
#include "control/path_template.h"
#include "platform/owned_handle.h"
#include "platform/timings.h"
#include "platform/tree_removal.h"
#include "platform/user_security.h"
#include "cache/version_sweep.h"
#include "platform/wide_text.h"

#include <windows.h>

#include <atomic>
#include <cwchar>

// Every path this module makes is the failing kind: an entry that does not
// fit is passed over.
namespace {

constexpr DWORD any_sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr wchar_t default_run_template[] = L"{TEMP}\\onefile_{PID}_{TIME}";

// A product's own per-run template, "<folder>\<prefix>{PID}<middle>{TIME}<suffix>":
// its folder expanded, and the literal parts of its last component. Any
// other shape (variables in the last component besides these two, a
// folder that depends on the run) is not swept.
struct run_folder_pattern {
    wchar_t folder[path_capacity];
    wchar_t prefix[256], middle[256], suffix[256];
};

// The sweep's state, living as long as the process: the thread, its stop
// and stopping, written by the main thread (start_stale_sweep once the
// child runs, before the thread starts; stop_stale_sweep at the run's end);
// the rest the sweep thread's alone.
struct stale_sweep_state {
    owned_handle thread;
    owned_handle stop;                   // set when the run ends; closed once the thread has ended
    std::atomic<bool> stopping{false};   // set once the sweep's grace is over; read between entries
    tree_walk walk;
    wchar_t temp_directory[path_capacity];
    wchar_t pattern[path_capacity];
    wchar_t entry[path_capacity];  // the entry being looked at
    run_folder_pattern own_pattern;
};

stale_sweep_state stale;

// A feedback file goes only when it is of the kind a launcher makes (a
// plain file of this user with one name, never a link to another file),
// deleted on the handle that was checked.
void remove_feedback_leftover(const wchar_t *path)
{
    const owned_handle file(open_own_plain_file(path, DELETE, any_sharing));
    if (!file.valid())
        return;
    FILE_DISPOSITION_INFO disposition = {TRUE};
    SetFileInformationByHandle(file.get(), FileDispositionInfo, &disposition, sizeof disposition);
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
    wide_text_buffer path = wide_text_over(stale.entry, path_capacity);
    if (!wide_text_try_join_path(path, stale.temp_directory, found.cFileName))
        return;
    if (is_directory) {
        if (folder_of_a_gone_launcher(stale.entry))
            remove_directory_tree(stale.walk, stale.entry);
    } else {
        remove_feedback_leftover(stale.entry);
    }
}

bool sweep_temp_entry(const WIN32_FIND_DATAW &found, void *)
{
    sweep_entry_if_stale(found);
    return !stale.stopping.load();
}

// Where launchers leave their feedback files and per-run folders.
void sweep_temp()
{
    if (!expand_path_template(stale.temp_directory, L"{TEMP}", path_capacity))
        return;
    wide_text_buffer search_path = wide_text_over(stale.pattern, path_capacity);
    if (!wide_text_try_append_text(search_path, stale.temp_directory) || !wide_text_try_append(search_path, L'\\') ||
        !wide_text_try_append_text(search_path, leftover_prefix) || !wide_text_try_append(search_path, L'*'))
        return;
    visit_found_entries(stale.pattern, sweep_temp_entry, nullptr);
}


bool copy_literal(wchar_t *out, const wchar_t *from, const wchar_t *to)
{
    if (to - from >= 255)
        return false;
    for (const wchar_t *at = from; at < to; ++at) {
        if (*at == L'{' || *at == L'}')
            return false;
        *out++ = *at;
    }
    *out = L'\0';
    return true;
}

// The template's last separator, either one, as the full form reads both.
const wchar_t *last_separator(const wchar_t *path_template)
{
    const wchar_t *backslash = std::wcsrchr(path_template, L'\\'), *slash = std::wcsrchr(path_template, L'/');
    return backslash > slash ? backslash : slash;
}

// The folder part of the template in the full form the target directory
// has, so that "{TEMP}\\sub\\..\\x_{PID}_{TIME}" is looked for in TEMP itself.
bool derive_own_pattern()
{
    const wchar_t *last = last_separator(identity.target_template);
    if (!last)
        return false;
    const wchar_t *pid = std::wcsstr(last, L"{PID}");
    const wchar_t *time = pid ? std::wcsstr(pid, L"{TIME}") : nullptr;
    if (!time || !copy_literal(stale.own_pattern.prefix, last + 1, pid) ||
        !copy_literal(stale.own_pattern.middle, pid + 5, time) ||
        !copy_literal(stale.own_pattern.suffix, time + 6, time + 6 + std::wcslen(time + 6)))
        return false;
    wchar_t folder_template[path_capacity];
    const std::size_t folder_length = static_cast<std::size_t>(last - identity.target_template);
    std::wmemcpy(folder_template, identity.target_template, folder_length);
    folder_template[folder_length] = L'\0';
    return !std::wcsstr(folder_template, L"{PID}") && !std::wcsstr(folder_template, L"{TIME}") &&
           expand_path_template(stale.own_pattern.folder, folder_template, path_capacity) &&
           bring_to_full_form(stale.own_pattern.folder, path_capacity);
}

bool matches_own_pattern(const wchar_t *name, unsigned long long &pid, unsigned long long &time)
{
    const std::size_t prefix = std::wcslen(stale.own_pattern.prefix), middle = std::wcslen(stale.own_pattern.middle);
    const wchar_t *at = name;
    if (std::wcsncmp(at, stale.own_pattern.prefix, prefix) != 0)
        return false;
    at += prefix;
    if (!read_decimal(at, pid) || pid > 0xFFFFFFFFull || std::wcsncmp(at, stale.own_pattern.middle, middle) != 0)
        return false;
    at += middle;
    return read_decimal(at, time) && std::wcscmp(at, stale.own_pattern.suffix) == 0;
}

bool sweep_own_run_folder_if_stale(const WIN32_FIND_DATAW &found, void *)
{
    unsigned long long pid = 0, time = 0;
    wide_text_buffer path = wide_text_over(stale.entry, path_capacity);
    if (is_plain_folder(found) && matches_own_pattern(found.cFileName, pid, time) &&
        launcher_is_gone(static_cast<unsigned long>(pid), time) &&
        wide_text_try_join_path(path, stale.own_pattern.folder, found.cFileName) &&
        folder_of_a_gone_launcher(stale.entry))
        remove_directory_tree(stale.walk, stale.entry);
    return !stale.stopping.load();
}

// The folders a gone launcher of this product left where its own per-run
// template puts them, after the same proofs as in TEMP.
void sweep_own_run_folders()
{
    if (std::wcscmp(identity.target_template, default_run_template) == 0 || !derive_own_pattern())
        return;
    wide_text_buffer search_path = wide_text_over(stale.pattern, path_capacity);
    if (wide_text_try_join_path(search_path, stale.own_pattern.folder, L"*"))
        visit_found_entries(stale.pattern, sweep_own_run_folder_if_stale, nullptr);
}

DWORD WINAPI sweep(void *)
{
    // A child that ends before the delay lets the sweep run at once, for its
    // grace, so that a product of short command-line runs still sweeps.
    WaitForSingleObject(stale.stop.get(), timings.sweep_delay);
    stale.walk.stop = &stale.stopping;
    sweep_temp();
    if (!the_run.cached_run.load() && !stale.stopping.load())
        sweep_own_run_folders();
    if (the_run.cached_run.load() && !stale.stopping.load())
        sweep_cached_versions(stale.stopping);
    // An older version that shares files with this one goes once the
    // child, which may run from them, has ended.
    if (sweep_refused_anything()) {
        WaitForSingleObject(stale.stop.get(), INFINITE);
        if (!stale.stopping.load())
            retry_refused_removals();
    }
    return 0;
}

}  // namespace

// It costs the start nothing: it runs beside the child, on a thread of its
// own at the lowest priority, a moment after the child's start, and a sweep
// that cannot start is simply skipped.
void start_stale_sweep()
{
    stale.stopping.store(false);
    stale.stop = owned_handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!stale.stop.valid())
        return;
    stale.thread = owned_handle(CreateThread(nullptr, 0, sweep, nullptr, 0, nullptr));
    if (stale.thread.valid())
        SetThreadPriority(stale.thread.get(), THREAD_PRIORITY_LOWEST);
}

// The child has ended: the sweep goes on (or starts) for at most its
// grace, then stops where it is, between two entries.
void stop_stale_sweep()
{
    if (!stale.thread.valid())
        return;
    SetEvent(stale.stop.get());
    if (WaitForSingleObject(stale.thread.get(), timings.sweep_grace) == WAIT_TIMEOUT) {
        stale.stopping.store(true);
        WaitForSingleObject(stale.thread.get(), INFINITE);
    }
    stale.thread.close();
    stale.stop.close();
}
