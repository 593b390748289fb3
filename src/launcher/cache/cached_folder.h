// Cached mode: one folder per version, unpacked once, used by later starts.
#pragma once

// Sets the_run.version_folder to the target template's expansion and the_run.target_directory
// to a fresh sibling for a cold start; false, with a line on standard error, when the version's
// folder or a folder above it (below the known folder its template starts from) is a link or
// another account's: the run then uses a per-run folder in TEMP. Main thread.
bool choose_cached_folders();

// What the version's folder holds for this payload.
enum class cached_copy {
    whole,    // its completion record, and every file it lists as it was written: the marker is held
    missing,  // no record of this payload: no folder yet, another build's, or no record at all
    changed,  // this payload's record, but a file it lists is gone or not as it was written
};

// Takes the folder's running marker, then looks at the copy; keeps the marker only when the copy
// is whole, and then names the child's file (relative to the folder) in `child_name`. Ends the
// process when the launcher carries no payload identity. Main thread.
cached_copy look_at_cached_copy(const wchar_t *&child_name);

// A warm start runs the child `child_name` from the version's folder, whose marker it holds.
void run_from_cached_copy(const wchar_t *child_name);

// What putting the fresh copy in place came to.
enum class publish_outcome {
    in_place,  // the version's folder is the one the child runs from (this copy, or another start's)
    own_copy,  // nothing could be put in place: this run uses its copy, removed at its end
};

// Writes the fresh copy's completion record and moves it into place (`healing`: a start from
// the folder failed; the folder is replaced whatever its record says). Main thread.
publish_outcome publish_cached_folder(bool healing);

// Lets go of the version folder's running marker.
void release_cached_folder();

// The version's folder, the target template's expansion (the_run.version_folder).
const wchar_t *cached_version_folder();
