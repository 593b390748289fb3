// Writing the payload's records as files below the per-run directory.
#pragma once

#include <windows.h>

// Main thread: writes every record of the payload below the_run.target_directory (in cached
// mode through the copy finisher); false when an interruption stopped it at a chunk's start,
// the file being written still open (end_interrupted_run lets go of it); a fault is a reported failure.
bool unpack_payload();
bool create_containing_directories(const wchar_t *file_path);

// A per-run file opened as the unpacking writes it (CREATE_ALWAYS, shared for writing).
HANDLE create_file_for_writing(const wchar_t *path);

// For unpacking on several threads: the per-run directory, created once
// before the threads start, and the first record, the child, noted by the
// one thread that reads it.
void create_target_directory_once();
void note_first_record(const wchar_t *name);
bool create_directory_once(const wchar_t *directory);
void close_unpacking_file();

// Whether every file that a cached unpacking wrote was flushed to the disk.
bool unpacked_files_flushed();

// The last unpacking's first record name (its child), relative to its folder.
const wchar_t *unpacked_child_name();

// How many entries known_directories holds, and entry `index`.
int known_directory_count_now();
const wchar_t *known_directory(int index);
