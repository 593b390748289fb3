// When the splash thread may load the window system.
#pragma once

// The window system's first load (user32 and its display driver, on the
// splash thread) holds the process's loader lock for tens of milliseconds
// under Wine, and a thread that starts or a library that loads meanwhile
// waits for it: the unpacking's threads and its first folder waited 20 to
// 35 ms for the splash. So the splash thread loads it once the unpacking's
// threads run, or the run has none to start, and never later than
// timings.window_system_hold after it reaches the gate.

// Any thread, any number of times: the splash thread may go on.
void open_window_system_gate();

// The splash thread, before its first window call.
void wait_at_window_system_gate();
