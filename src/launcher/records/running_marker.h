// The marker a launcher running from a cached version's folder holds open in
// it, and the names a run gives what it makes beside that folder.
#pragma once

// `folder` + `suffix` + "<pid>_<time>", the tail a per-run folder's name
// ends in: a name that only this run makes. False when it does not fit.
bool own_sibling_name(wchar_t *out, const wchar_t *folder, const wchar_t *suffix);

// Held open for the run, without delete sharing: the folder is in use.
void hold_running_marker(const wchar_t *folder);
void release_running_marker();

// Whether a launcher runs from `folder`: it holds a marker there.
bool folder_in_use(const wchar_t *folder);
