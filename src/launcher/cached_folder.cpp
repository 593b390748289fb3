#include "cached_folder.h"

#include "completion_record.h"
#include "launcher_state.h"
#include "leftover_names.h"
#include "reporting.h"
#include "running_marker.h"
#include "stop_at_once.h"
#include "tree_removal.h"
#include "wide_text.h"

#include <windows.h>

#include <cwchar>

// This module owns the version's folder and the main thread's working paths,
// written by the main thread before the child starts; the sweep thread only
// reads the folder afterwards. While a launcher runs from a folder it holds
// a marker file in it open, which keeps other launchers from removing it.
namespace {

wchar_t cached_directory[path_capacity] = {};
wchar_t child_name[child_path_capacity];  // the fresh copy's child, relative to it
wchar_t aside[path_capacity];             // a folder moved aside to be removed
tree_walk cached_walk;                    // the main thread's removals

// The copy that lost the race goes; the hold on it first, or the removal
// would be refused.
void remove_own_copy()
{
    release_target_directory_hold();
    remove_directory_tree(cached_walk, target_directory);
}

// The fresh copy is the folder now: run from it, and keep it at the end.
void adopt()
{
    target_directory_created.store(false);
    set_child_executable(cached_directory, child_name);
    hold_running_marker(cached_directory);
}

}  // namespace

// The version's folder is the template's expansion; a cold start unpacks
// into a sibling of its own kind (owner-only, never one that stands).
void choose_cached_folders()
{
    wide_text_copy(cached_directory, path_capacity, target_directory);
    if (!own_sibling_name(target_directory, cached_directory, unpacking_suffix))
        stop_at_once();
}

// A warm start: the folder holds this payload's completion record, and every
// file it lists is there as it was written. The marker is taken first, so
// that no launcher replaces the folder between the check and the child.
bool use_cached_folder()
{
    if (!read_payload_identity())
        fail_with_message("Error, couldn't find attached data header.");
    hold_running_marker(cached_directory);
    const wchar_t *name = matching_child_name(cached_directory);
    if (!name || !cached_copy_is_whole(cached_directory)) {
        release_cached_folder();
        return false;
    }
    set_child_executable(cached_directory, name);
    return true;
}

// A folder another launcher put in place meanwhile, whole, of this payload.
bool usable(const wchar_t *folder)
{
    return matching_child_name(folder) && cached_copy_is_whole(folder);
}

// The completion record goes in last, then the copy moves into place in one
// step. A launcher that lost the race to another uses the winner's folder
// (when it is whole) and removes its own copy; a folder of another build or
// a damaged one is moved aside and removed, never written into; and one that
// a launcher runs from is never moved at all: this run then uses its own
// copy, removed at its end.
void publish_cached_folder()
{
    wide_text_copy(child_name, child_path_capacity, child_executable_path + std::wcslen(target_directory) + 1);
    write_completion_record(target_directory, child_name);
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (move_held_target_directory(cached_directory)) {
            adopt();
            return;
        }
        hold_running_marker(cached_directory);
        if (usable(cached_directory)) {
            remove_own_copy();
            adopt();  // with the marker taken before the check
            return;
        }
        release_running_marker();
        if (folder_in_use(cached_directory))
            return;
        if (own_sibling_name(aside, cached_directory, replaced_suffix) && MoveFileExW(cached_directory, aside, 0))
            remove_directory_tree(cached_walk, aside);
    }
    // Nothing could be put in place: this run uses its own copy, removed at the end.
}

void release_cached_folder()
{
    release_running_marker();
}

const wchar_t *cached_version_folder()
{
    return cached_directory;
}
