// The splash window and the feedback file through which the child dismisses it.
#pragma once

#include <windows.h>

// Main thread, once: creates the feedback file when the launcher carries a splash image and
// starts the splash thread, which shows the image and runs `on_session_end` when the Windows
// session ends; no splash at all when the thread or its events cannot be had.
void show_splash_screen(void (*on_session_end)());
// Waits (5 s at most) until the splash window is up, or cannot be (the splash floor's benchmark).
void wait_for_splash_screen();
// Waits (5 s at most) until the splash thread's first window call has returned (the end of a run).
void wait_for_window_system_start();
// Main thread: the child runs; from now on a feedback file that is gone dismisses the splash.
void note_child_started();
// Main thread: whether the child's wait must still poll the splash (one is up or coming).
bool splash_awaits_feedback();
// Main thread, while `child` runs: dismisses the splash once the child removed the feedback
// file or is ready for its user, or forgets it when it could not be shown.
void poll_splash_feedback(HANDLE child);
// Any thread: the splash goes (posted to its thread, never waited for); one not up yet never comes.
void dismiss_splash_screen();

// Where a window of `width` x `height` stands centred on `work_area`.
POINT centred_on_work_area(const RECT &work_area, LONG width, LONG height);
