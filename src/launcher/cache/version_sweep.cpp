#include "cache/version_sweep.h"

#include "cache/cached_folder.h"
#include "records/completion_record.h"
#include "records/folder_listing.h"
#include "control/launcher_identity.h"
#include "control/launcher_state.h"
#include "control/leftover_names.h"
#include "records/running_marker.h"
#include "platform/refusal_retries.h"
#include "platform/tree_removal.h"
#include "records/version_order.h"
#include "platform/wide_text.h"

#include <windows.h>

#include <cwchar>
#include <initializer_list>

// This module's state is the sweep thread's alone: its working paths and
// tree walk. Every path it makes is the failing kind: an entry that does not
// fit is passed over, never a reason to stop the launcher.
namespace {

// A version put in place this recently may not have its marker yet: the
// launcher that published it takes the marker a moment after the move.
constexpr unsigned long long recent_ticks = 5ull * 60 * 10000000;  // five minutes

wchar_t parent[path_capacity];
wchar_t pattern[path_capacity];
wchar_t entry[path_capacity];
wchar_t aside[path_capacity];
wchar_t record[path_capacity];
tree_walk sweep_walk;
const std::atomic<bool> *sweep_stopping = nullptr;  // set when a sweep starts

// A folder moved aside is retried as the move into place is, but not once
// the sweep is to stop.
bool worth_retrying_move(DWORD error)
{
    return is_passing_refusal(error) && !(sweep_stopping && sweep_stopping->load());
}

// Folders this sweep moved aside but could not remove whole: an upgrade
// shares files with the version before, and a file the child runs from
// cannot go while it runs. They are tried again once the child has ended.
constexpr int refused_capacity = 4;
wchar_t refused[refused_capacity][path_capacity];
int refused_count = 0;

void remove_aside(const wchar_t *folder)
{
    if (remove_directory_tree(sweep_walk, folder) || refused_count == refused_capacity)
        return;
    wide_text_copy(refused[refused_count++], path_capacity, folder);
}

bool completed_recently(const wchar_t *folder)
{
    wide_text_buffer path = wide_text_over(record, path_capacity);
    if (!wide_text_try_join_path(path, folder, completion_record_name))
        return true;
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    if (!GetFileAttributesExW(record, GetFileExInfoStandard, &data))
        return true;
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const unsigned long long written = filetime_ticks(data.ftLastWriteTime);
    return filetime_ticks(now) < written + recent_ticks;
}

// A fresh copy or a folder moved aside, of any version: "<name>.unpacking_"
// or "<name>.replaced_", then "<pid>_<time>". Removed once its launcher is
// gone and the folder passes the same proofs as the sweep of TEMP.
bool sweep_half_done(const wchar_t *name)
{
    for (const wchar_t *suffix : {unpacking_suffix, replaced_suffix}) {
        const wchar_t *found = std::wcsstr(name, suffix);
        for (const wchar_t *next = found; next; next = std::wcsstr(next + 1, suffix))
            found = next;
        unsigned long long pid = 0, time = 0;
        if (!found || !read_suffix_pid_and_time(found, suffix, pid, time))
            continue;
        if (launcher_is_gone(static_cast<unsigned long>(pid), time) && folder_of_a_gone_launcher(entry))
            remove_directory_tree(sweep_walk, entry);
        return true;
    }
    return false;
}

// An older version of this product that no launcher runs from.
void sweep_other_version(const wchar_t *name)
{
    if (!is_older_version(name) || !record_names_this_product(entry) || completed_recently(entry) ||
        folder_in_use(entry))
        return;
    if (own_sibling_name(aside, entry, replaced_suffix) && move_while_refused(entry, aside, worth_retrying_move))
        remove_aside(aside);
}

// What the search's visits share: this version's own folder's name, and
// the flag that stops the sweep.
struct sweep_search {
    const wchar_t *own_name;
    const std::atomic<bool> *stopping;
};

bool sweep_entry(const WIN32_FIND_DATAW &found, void *context)
{
    const sweep_search &search = *static_cast<const sweep_search *>(context);
    wide_text_buffer path = wide_text_over(entry, path_capacity);
    if (is_plain_folder(found) && found.cFileName[0] != L'.' && std::wcscmp(found.cFileName, search.own_name) != 0 &&
        wide_text_try_join_path(path, parent, found.cFileName) && !sweep_half_done(found.cFileName))
        sweep_other_version(found.cFileName);
    return !search.stopping->load();
}

}  // namespace

void sweep_cached_versions(const std::atomic<bool> &stopping)
{
    const wchar_t *own_folder = cached_version_folder();
    wide_text_buffer parent_path = wide_text_over(parent, path_capacity);
    if (!wide_text_try_append_text(parent_path, own_folder))
        return;
    wchar_t *cut = std::wcsrchr(parent, L'\\');
    if (!cut)
        return;
    *cut = L'\0';
    const wchar_t *own_name = own_folder + (cut + 1 - parent);
    wide_text_buffer search_path = wide_text_over(pattern, path_capacity);
    sweep_stopping = &stopping;
    sweep_search search = {own_name, &stopping};
    if (wide_text_try_join_path(search_path, parent, L"*"))
        visit_found_entries(pattern, sweep_entry, &search);
}

bool sweep_refused_anything()
{
    return refused_count > 0;
}

void retry_refused_removals()
{
    for (int i = 0; i < refused_count; ++i)
        remove_directory_tree(sweep_walk, refused[i]);
    refused_count = 0;
}
