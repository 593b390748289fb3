// Writing the payload's records as files below the per-run directory.
#pragma once

#include <windows.h>

void unpack_payload();
bool create_containing_directories(const wchar_t *file_path);
bool create_directory_cached(const wchar_t *directory);
void close_unpacking_file();

// Whether a record name stays inside the directory and names a file there.
bool record_name_is_safe(const wchar_t *name);

// How many entries known_directories holds, and entry `index`.
int known_directory_count_now();
const wchar_t *known_directory(int index);
