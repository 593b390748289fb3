// Cached mode: one folder per version, unpacked once, used by later starts.
#pragma once

void choose_cached_folders();
bool use_cached_folder();
void publish_cached_folder();
void release_cached_folder();

// The version's folder, the target template's expansion.
const wchar_t *cached_version_folder();
