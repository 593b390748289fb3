// Writing the payload's records as files below the per-run directory.
#pragma once

#include <windows.h>

// False when an interruption stopped it; the open file is let go by then.
bool unpack_payload();
bool create_containing_directories(const wchar_t *file_path);

// What making the first folder looks up, looked up before the unpacking's
// threads start: "{HOME}", the first directory known to exist (its lookup
// loads a library), and the owner-only descriptor. Either waits for the
// loader lock once the splash thread loads the window system.
void prepare_directory_creation();

// A per-run file opened as the unpacking writes it (CREATE_ALWAYS, shared for writing).
HANDLE create_file_for_writing(const wchar_t *path);

// For unpacking on several threads: the per-run directory, created once
// before the threads start, and the first record, the child, noted by the
// one thread that reads it.
void create_target_directory_once();
void note_first_record(const wchar_t *name);
bool create_directory_once(const wchar_t *directory);
void close_unpacking_file();

// Whether every file that a cached unpacking wrote was flushed to the disk;
// set by an unpacking on several threads.
bool unpacked_files_flushed();
void set_unpacked_files_flushed(bool flushed);

// The last unpacking's first record name (its child), relative to its folder.
const wchar_t *unpacked_child_name();

// How many entries known_directories holds, and entry `index`.
int known_directory_count_now();
const wchar_t *known_directory(int index);
