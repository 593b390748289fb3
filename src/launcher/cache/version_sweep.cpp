#include "cache/version_sweep.h"

#include "cache/cached_folder.h"
#include "records/completion_record.h"
#include "records/folder_listing.h"
#include "control/launcher_identity.h"
#include "control/run_context.h"
#include "control/leftover_names.h"
#include "records/running_marker.h"
#include "platform/refusal_retries.h"
#include "platform/tree_removal.h"
#include "records/version_order.h"
#include "platform/wide_text.h"

#include <windows.h>

#include <cwchar>
#include <initializer_list>

// Every path this module makes is the failing kind: an entry that does not
// fit is passed over, never a reason to stop the launcher.
namespace {

// A version put in place this recently may not have its marker yet: the
// launcher that published it takes the marker a moment after the move.
constexpr unsigned long long recent_ticks = 5ull * 60 * 10000000;  // five minutes

constexpr int refused_capacity = 4;

// The sweep's state, the sweep thread's alone, living as long as the
// process: its working paths and tree walk.
struct version_sweep_state {
    wchar_t parent[path_capacity];
    wchar_t pattern[path_capacity];
    wchar_t entry[path_capacity];
    wchar_t aside[path_capacity];
    wchar_t record[path_capacity];
    tree_walk walk;
    const std::atomic<bool> *stopping = nullptr;  // set when a sweep starts
    // Folders this sweep moved aside but could not remove whole: an upgrade
    // shares files with the version before, and a file the child runs from
    // cannot go while it runs. They are tried again once the child has ended.
    wchar_t refused[refused_capacity][path_capacity];
    int refused_count = 0;
};

version_sweep_state versions;

// A folder moved aside is retried as the move into place is, but not once
// the sweep is to stop.
bool worth_retrying_move(DWORD error)
{
    return is_passing_refusal(error) && !(versions.stopping && versions.stopping->load());
}


void remove_aside(const wchar_t *folder)
{
    if (remove_directory_tree(versions.walk, folder) || versions.refused_count == refused_capacity)
        return;
    wide_text_copy(versions.refused[versions.refused_count++], path_capacity, folder);
}

bool completed_recently(const wchar_t *folder)
{
    wide_text_buffer path = wide_text_over(versions.record, path_capacity);
    if (!wide_text_try_join_path(path, folder, completion_record_name))
        return true;
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    if (!GetFileAttributesExW(versions.record, GetFileExInfoStandard, &data))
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
        if (launcher_is_gone(static_cast<unsigned long>(pid), time) && folder_of_a_gone_launcher(versions.entry))
            remove_directory_tree(versions.walk, versions.entry);
        return true;
    }
    return false;
}

// An older version of this product that no launcher runs from.
void sweep_other_version(const wchar_t *name)
{
    if (!is_older_version(name) || !record_names_this_product(versions.entry) || completed_recently(versions.entry) ||
        folder_in_use(versions.entry))
        return;
    if (own_sibling_name(versions.aside, versions.entry, replaced_suffix) &&
        move_while_refused(versions.entry, versions.aside, worth_retrying_move))
        remove_aside(versions.aside);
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
    wide_text_buffer path = wide_text_over(versions.entry, path_capacity);
    if (is_plain_folder(found) && found.cFileName[0] != L'.' && std::wcscmp(found.cFileName, search.own_name) != 0 &&
        wide_text_try_join_path(path, versions.parent, found.cFileName) && !sweep_half_done(found.cFileName))
        sweep_other_version(found.cFileName);
    return !search.stopping->load();
}

}  // namespace

void sweep_cached_versions(const std::atomic<bool> &stopping)
{
    const wchar_t *own_folder = cached_version_folder();
    wide_text_buffer parent_path = wide_text_over(versions.parent, path_capacity);
    if (!wide_text_try_append_text(parent_path, own_folder))
        return;
    wchar_t *cut = std::wcsrchr(versions.parent, L'\\');
    if (!cut)
        return;
    *cut = L'\0';
    const wchar_t *own_name = own_folder + (cut + 1 - versions.parent);
    wide_text_buffer search_path = wide_text_over(versions.pattern, path_capacity);
    versions.stopping = &stopping;
    sweep_search search = {own_name, &stopping};
    if (wide_text_try_join_path(search_path, versions.parent, L"*"))
        visit_found_entries(versions.pattern, sweep_entry, &search);
}

bool sweep_refused_anything()
{
    return versions.refused_count > 0;
}

void retry_refused_removals()
{
    for (int i = 0; i < versions.refused_count; ++i)
        remove_directory_tree(versions.walk, versions.refused[i]);
    versions.refused_count = 0;
}
