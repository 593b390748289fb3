// Cached mode: one folder per version, unpacked once, used by later starts.
#pragma once

// False, with a line on standard error, when the version's folder or a
// folder above it (below the known folder its template starts from) is a
// link or another account's: the run then uses a per-run folder in TEMP.
bool choose_cached_folders();
bool use_cached_folder();
// `healing`: a start from the version's folder failed; it is replaced
// whatever its record says.
void publish_cached_folder(bool healing);
void release_cached_folder();

// The version's folder, the target template's expansion.
const wchar_t *cached_version_folder();
