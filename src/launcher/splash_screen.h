// The splash window and the feedback file through which the child dismisses it.
#pragma once

#include <windows.h>

void show_splash_screen();
HWND create_splash_window(HBITMAP bitmap);
void wait_for_splash_screen();
void poll_splash_feedback();
void dismiss_splash_screen();

// Where a window of `width` x `height` stands centred on `work_area`.
POINT centred_on_work_area(const RECT &work_area, LONG width, LONG height);
