// The splash window and the feedback file through which the child dismisses it.
#pragma once

#include <windows.h>

void show_splash_screen();
HWND create_splash_window(HBITMAP bitmap);
void poll_splash_feedback();
void remove_feedback_file();

// Where a window of `width` x `height` stands centred on `work_area`.
POINT centred_on_work_area(const RECT &work_area, LONG width, LONG height);
