// The marker a launcher running from a cached version's folder holds open in
// it, and the names a run gives what it makes beside that folder.
#pragma once

// `folder` + `suffix` + "<pid>_<time>", the tail a per-run folder's name
// ends in: a name that only this run makes. False when it does not fit.
bool own_sibling_name(wchar_t *out, const wchar_t *folder, const wchar_t *suffix);

// Main thread, unless one is held already: creates this run's marker in `folder` and holds it open, without
// delete sharing: the folder is in use; a marker that cannot be made is gone without.
void hold_running_marker(const wchar_t *folder);
// Closes the marker, if held (the system deletes it); any number of times.
void release_running_marker();

// Whether a launcher runs from `folder`: it holds a marker there.
bool folder_in_use(const wchar_t *folder);
