// The splash window and the feedback file through which the child dismisses it.
#pragma once

#include <windows.h>

// `on_session_end` runs on the splash thread when the Windows session ends.
void show_splash_screen(void (*on_session_end)());
void wait_for_splash_screen();
bool splash_awaits_feedback();
void poll_splash_feedback(HANDLE child);
void dismiss_splash_screen();

// Where a window of `width` x `height` stands centred on `work_area`.
POINT centred_on_work_area(const RECT &work_area, LONG width, LONG height);
