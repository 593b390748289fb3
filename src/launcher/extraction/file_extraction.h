// Writing the payload's records as files below the per-run directory.
#pragma once

#include <windows.h>

// Main thread: writes every record of the payload below the_run.target_directory (in cached
// mode through the copy finisher); false when an interruption stopped it at a chunk's start,
// the file being written still open (end_interrupted_run lets go of it); a fault is a reported failure.
bool unpack_payload();
// Creates every missing folder above `file_path`, outermost first, each asked for once in a
// run; false when one cannot be made.
bool create_containing_directories(const wchar_t *file_path);

// What making the first folder looks up, looked up before the unpacking's
// threads start: "{HOME}", the first directory known to exist (its lookup
// loads a library), and the owner-only descriptor. Either waits for the
// loader lock once the splash thread loads the window system.
void prepare_directory_creation();

// A per-run file opened as the unpacking writes it (CREATE_ALWAYS, shared for writing).
HANDLE create_file_for_writing(const wchar_t *path);

// Creates the_run.target_directory owner-only and holds it, unless this run did already (frames'
// workers: under their directory lock); one that stands already, or cannot be made, is a reported failure.
void create_target_directory_once();
// The first record `name` is the child: sets the child's path below the_run.target_directory
// (frames' workers: the one that reads it, under their directory lock).
void note_first_record(const wchar_t *name);
// Creates `directory` unless it is known to exist (or is a drive); false when it cannot be made.
bool create_directory_once(const wchar_t *directory);
// Lets go of the file being written, and has the copy finisher let go of all it holds unflushed;
// any number of times.
void close_unpacking_file();

// Whether every file that a cached unpacking wrote was flushed to the disk.
bool unpacked_files_flushed();
// Main thread, after an unpacking on several threads: whether every file it wrote was flushed.
void set_unpacked_files_flushed(bool flushed);

// The last unpacking's first record name (its child), relative to its folder.
const wchar_t *unpacked_child_name();

// How many directories the unpacking knows to exist.
int known_directory_count_now();
// The known directory `index` (below known_directory_count_now()).
const wchar_t *known_directory(int index);
