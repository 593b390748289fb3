// The end of the Windows session, which a GUI program learns from a window.
#pragma once

#include <windows.h>

// A hidden top-level window (never shown, no taskbar button) that cleans up
// when the session ends. Created on the splash thread, which pumps its
// messages; `dismiss_message` sent to it runs `on_dismiss` there, and the
// session's end runs `on_session_end` (which ends the launcher).
HWND create_session_window(UINT dismiss_message, void (*on_dismiss)(), void (*on_session_end)());

// The session window's class, by which a test can find it.
constexpr char session_window_class[] = "SplashSession";
