// The splash window and the feedback file through which the child dismisses it.
#pragma once

#include <windows.h>

// `on_session_end` runs on the splash thread when the Windows session ends.
void show_splash_screen(void (*on_session_end)());
// Until the splash window is up, or cannot be (the splash floor's benchmark).
void wait_for_splash_screen();
// Until the splash thread's first window call has returned (the end of a run).
void wait_for_window_system_start();
// The child runs: from now on a feedback file that is gone dismisses the splash.
void note_child_started();
bool splash_awaits_feedback();
void poll_splash_feedback(HANDLE child);
void dismiss_splash_screen();

// Where a window of `width` x `height` stands centred on `work_area`.
POINT centred_on_work_area(const RECT &work_area, LONG width, LONG height);
