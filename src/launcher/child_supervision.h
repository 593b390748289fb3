// Starting and supervising the child, and removing what the run left.
#pragma once

#include <windows.h>

// `once_started`, if any, runs on this thread as soon as the child runs,
// before the launcher waits for it.
DWORD run_child(void (*once_started)() = nullptr);
void cleanup();
BOOL WINAPI console_event_handler(DWORD event_code);

// A console event or the end of the session: stop the run, clean up, end
// the launcher with the run's honest status. Any thread; never returns.
[[noreturn]] void interrupt_run();

// The main thread's answer to run_interrupted while it unpacks.
[[noreturn]] void end_interrupted_run();

// Unpacking begins and ends (the main thread), so that an interruption
// waits for the writing to stop before it removes the directory.
void set_unpacking(bool unpacking);
