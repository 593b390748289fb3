// Starting the child in its job and waiting for it.
#pragma once

#include <windows.h>

// The handle only the main thread waits on, or none when the run was
// interrupted before the child could start (then no child starts at all).
HANDLE start_child(wchar_t *command_line);

// Waits until the child ends, polling the splash feedback file while the
// splash is up; lets go of the child and returns its exit status (1 when it
// cannot be read).
DWORD wait_for_child(HANDLE watched);
