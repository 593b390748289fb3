// Starting the child in its job and waiting for it.
#pragma once

#include <windows.h>

enum class child_start { started, interrupted, failed };

// Starts the child from child_executable_path. Started: `watched` is the
// handle only the main thread waits on. Interrupted: the run was, before the
// child could start, and none starts at all. Failed: the system's `error`,
// for the caller to report (or, for a cached copy, to heal).
child_start start_child(wchar_t *command_line, HANDLE &watched, DWORD &error);

// Waits until the child ends, polling the splash feedback file while the
// splash is up; lets go of the child and returns its exit status (1 when it
// cannot be read).
DWORD wait_for_child(HANDLE watched);
