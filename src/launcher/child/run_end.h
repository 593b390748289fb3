// The end of a run, however it comes: the child has ended, a failure was
// reported, a console event arrived or the session ends.
#pragma once

#include "control/run_context.h"

#include <windows.h>

// Main thread, once, before anything can fail: notes the main thread and makes a reported
// failure clean up.
void prepare_run_end();

// Removes what the run made: the child (after its grace), the per-run
// directory if the launcher created it, and its own feedback file. Safe on
// every thread, any number of times.
void cleanup();

// The console handler: lets a console child answer Ctrl+C and Ctrl+Break itself once it runs;
// any other event interrupts the run (interrupt_run_by), which ends the process.
BOOL WINAPI console_event_handler(DWORD event_code);

// Whether the system ends the process shortly whatever it does: a closed
// console, a logoff, a shutdown and the session's end do; Ctrl+C, Ctrl+Break
// and an event the launcher does not know do not.
enum class interruption { with_system_deadline, at_leisure };

// A console event or the end of the session: stop the run, clean up, end
// the launcher with the run's honest status. With the system's deadline,
// the unpacking's stop and the child's grace are cut to leave the removal
// its reserve. Any thread; never returns.
[[noreturn]] void interrupt_run_by(interruption kind);

// The end of the session: interrupt_run_by with the system's deadline.
[[noreturn]] void interrupt_run();

// The main thread's answer to the_run.interrupted (it stopped unpacking, or found the
// interruption before the child's start): lets go of the file being written, cleans up and
// ends the process with interrupted_status.
[[noreturn]] void end_interrupted_run();

// Main thread: unpacking begins and ends (the_run.unpacking), so that an interruption waits for
// the writing to stop before it removes the directory.
void set_unpacking(bool unpacking);

// Main thread: the child ended by itself with `status`; an interruption from now on ends the
// launcher with it.
void record_child_status(DWORD status);
