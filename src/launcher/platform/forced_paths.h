// Paths the launcher takes only where the machine makes it take them, which
// a test forces where its machine never would.
#pragma once

#include <windows.h>

// All off in the product: nothing in the launcher turns them on, and
// nothing outside it (no environment, no file, no resource) reaches them.
// A test build of the launcher, or a test that links the modules, sets them
// before the run starts.
struct launcher_forced_paths {
    // Hash with the system's cryptography, as on a processor without the
    // SHA instructions.
    bool no_sha_instructions;
    // Every reading, hashing and decoding thread fails to start, as when
    // the system has no room for one: the payload is read on the main thread.
    bool no_worker_threads;
    // A folder (its full path) that the folder checks read as a link or a
    // junction, which Wine cannot make; none when null.
    const wchar_t *reparse_point_folder;
};

extern launcher_forced_paths forced_paths;

// A thread for `work`, or none when the system refuses one or a test forces
// the refusal.
HANDLE start_worker_thread(LPTHREAD_START_ROUTINE work);

// Whether a test has `folder` read as a link or a junction.
bool is_forced_reparse_point(const wchar_t *folder);
