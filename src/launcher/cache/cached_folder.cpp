#include "cache/cached_folder.h"

#include "records/completion_record.h"
#include "extraction/file_extraction.h"
#include "control/launcher_identity.h"
#include "control/run_context.h"
#include "control/path_template.h"
#include "platform/directory_handles.h"
#include "platform/refusal_retries.h"
#include "control/leftover_names.h"
#include "control/reporting.h"
#include "records/running_marker.h"
#include "platform/stop_at_once.h"
#include "platform/tree_removal.h"
#include "platform/user_security.h"
#include "platform/wide_text.h"

#include <windows.h>

#include <cwchar>

// The version's folder is the run context's (the sweep thread reads it).
// While a launcher runs from a folder it holds a marker file in it open,
// which keeps other launchers from removing it.
namespace {

// The main thread's working state, living as long as the process.
struct cached_folder_state {
    wchar_t child_name[child_path_capacity];  // the fresh copy's child, relative to it
    wchar_t aside[path_capacity];             // a folder moved aside to be removed
    tree_walk walk;                           // the main thread's removals
};

cached_folder_state cached;

// The copy that lost the race goes; the hold on it first, or the removal
// would be refused.
void remove_own_copy()
{
    release_target_directory_hold();
    remove_directory_tree(cached.walk, the_run.target_directory);
}

// The fresh copy is the folder now: run from it, and keep it at the end.
void adopt()
{
    the_run.target_directory_created.store(false);
    set_child_executable(the_run.version_folder, cached.child_name);
    hold_running_marker(the_run.version_folder);
}

// Opened as itself: a link or a junction is not followed but refused, as is
// a folder another account owns, and a version's folder that an elevated run
// would run from while the same user's unelevated processes can write it.
// One that does not exist yet is fine: the launcher makes it, owner-only.
bool folder_is_safe(const wchar_t *folder, bool run_from)
{
    return look_at_folder(folder, run_from) != folder_found::refused;
}

// The version's folder and every folder above it, up to the known folder
// the template starts from.
bool folder_chain_is_safe()
{
    wchar_t root[path_capacity];
    expand_template_root(root, identity.target_template, path_capacity);
    const std::size_t root_length = std::wcslen(root);
    wchar_t folder[path_capacity];
    wide_text_copy(folder, path_capacity, the_run.version_folder);
    for (std::size_t length = std::wcslen(folder); length > root_length && length > 3;) {
        if (!folder_is_safe(folder, std::wcscmp(folder, the_run.version_folder) == 0))
            return false;
        while (length > 0 && folder[length - 1] != L'\\')
            --length;
        if (length == 0)
            break;
        folder[--length] = L'\0';
    }
    return true;
}

// A warm start creates no folder: the version's, which a launcher made with
// its descriptor, tells whether the platform keeps labels.
void note_folder_made_by_a_launcher(const wchar_t *folder)
{
    const owned_handle entry = open_as_itself(folder, nullptr, READ_CONTROL);
    if (entry.valid())
        note_created_directory(entry.get());
}

// A warning on standard error that names the version's folder.
void warn_about_version_folder(const char *before, const char *after)
{
    wchar_t message[path_capacity + 128];
    wide_text_buffer text = wide_text_over(message, path_capacity + 128);
    wide_text_append_widened(text, before);
    wide_text_append_text(text, the_run.version_folder);
    wide_text_append_widened(text, after);
    write_wide_to_standard_error(message);
}

}  // namespace

// The version's folder is the template's expansion; a cold start unpacks
// into a sibling of its own kind (owner-only, never one that stands).
bool choose_cached_folders()
{
    wide_text_copy(the_run.version_folder, path_capacity, the_run.target_directory);
    if (!own_sibling_name(the_run.target_directory, the_run.version_folder, unpacking_suffix))
        stop_at_once();
    // Named as a folder moved aside to be removed, which a later sweep takes
    // should this launcher be killed before it removes it.
    if (own_sibling_name(cached.aside, the_run.version_folder, replaced_suffix))
        prove_descriptors_kept(cached.aside);
    if (!folder_chain_is_safe()) {
        warn_about_version_folder("Warning, cached folder '",
                                  "' is a link, not the user's, or open to the user's unelevated processes; "
                                  "unpacking into a per-run folder.\r\n");
        return false;
    }
    return true;
}

// A warm start: the folder holds this payload's completion record, and every
// file it lists is there as it was written. The marker is taken first, so
// that no launcher replaces the folder between the check and the child.
cached_copy look_at_cached_copy(const wchar_t *&name)
{
    if (!read_payload_identity())
        fail_with_message(failure_kind::damaged_program, "Error, couldn't find attached data header.");
    hold_running_marker(the_run.version_folder);
    name = matching_child_name(the_run.version_folder);
    const cached_copy found = !name                                     ? cached_copy::missing
                              : !cached_copy_is_whole(the_run.version_folder) ? cached_copy::changed
                                                                        : cached_copy::whole;
    if (found != cached_copy::whole)
        release_cached_folder();
    return found;
}

void run_from_cached_copy(const wchar_t *name)
{
    set_child_executable(the_run.version_folder, name);
    note_folder_made_by_a_launcher(the_run.version_folder);
}

namespace {

// A folder another launcher put in place meanwhile, whole, of this payload,
// whose record names the child this unpacking found.
bool usable(const wchar_t *folder)
{
    const wchar_t *name = matching_child_name(folder);
    return name && std::wcscmp(name, cached.child_name) == 0 && cached_copy_is_whole(folder);
}

bool move_into_place_once(void *)
{
    return move_held_target_directory(the_run.version_folder);
}

// A scanner that holds a fresh program file open makes the system refuse to
// rename its folder for a while: the move is retried as a removal is.
bool move_into_place()
{
    return retry_while_refused(move_into_place_once, nullptr, is_passing_refusal);
}

// Said once, on standard error: the run goes on from its own copy.
void say_copy_not_in_place()
{
    warn_about_version_folder("Warning, couldn't put the unpacked copy in place as '",
                              "'; this run uses its own copy.\r\n");
}

}  // namespace

// The completion record goes in last, then the copy moves into place in one
// step. When `healing` (a start from the folder failed), the folder in
// place is replaced whatever its record says. A launcher that lost the race to another uses the winner's folder
// (when it is whole) and removes its own copy; a folder of another build or
// a damaged one is moved aside and removed, never written into; and one that
// a launcher runs from is never moved at all: this run then uses its own
// copy, removed at its end.
publish_outcome publish_cached_folder(bool healing)
{
    wide_text_copy(cached.child_name, child_path_capacity, unpacked_child_name());
    // A copy whose files may not have reached the disk gets no record and
    // is not put in place: this run uses it, the next start unpacks again.
    if (!unpacked_files_flushed()) {
        say_copy_not_in_place();
        return publish_outcome::own_copy;
    }
    write_completion_record(the_run.target_directory, cached.child_name);
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (move_into_place()) {
            adopt();
            return publish_outcome::in_place;
        }
        // A heal trusts no record: the one that let a missing child pass
        // would pass again.
        if (!healing) {
            hold_running_marker(the_run.version_folder);
            if (usable(the_run.version_folder)) {
                remove_own_copy();
                adopt();  // with the marker taken before the check
                return publish_outcome::in_place;
            }
            release_running_marker();
        }
        if (folder_in_use(the_run.version_folder))
            break;
        if (own_sibling_name(cached.aside, the_run.version_folder, replaced_suffix) &&
            move_while_refused(the_run.version_folder, cached.aside))
            remove_directory_tree(cached.walk, cached.aside);
    }
    // Nothing could be put in place: this run uses its own copy, held as
    // its own and removed at the end.
    say_copy_not_in_place();
    return publish_outcome::own_copy;
}

void release_cached_folder()
{
    release_running_marker();
}

const wchar_t *cached_version_folder()
{
    return the_run.version_folder;
}
