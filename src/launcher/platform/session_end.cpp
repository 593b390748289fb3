#include "platform/session_end.h"

#include <windows.h>

// This module owns the session window's message and what it runs; all are
// set once by the splash thread before the window exists.
namespace {

UINT dismissal = 0;
void (*dismiss)() = nullptr;
void (*session_ending)() = nullptr;

// A console handler never runs for a GUI program, and a process that loads
// user32 gets no logoff or shutdown console events at all: this window is
// how the launcher learns that the session ends. It never holds the end up.
LRESULT CALLBACK session_window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == WM_QUERYENDSESSION)
        return TRUE;
    if (message == WM_ENDSESSION) {
        if (wparam && session_ending)
            session_ending();
        return 0;
    }
    if (message == dismissal && dismiss) {
        dismiss();
        return 0;
    }
    return DefWindowProcA(window, message, wparam, lparam);
}

}  // namespace

// A top-level window that is never shown: no WS_VISIBLE, and the tool-window
// style keeps it off the taskbar should anything show it. A message-only
// window would get no broadcast of the session's end.
HWND create_session_window(UINT dismiss_message, void (*on_dismiss)(), void (*on_session_end)())
{
    dismissal = dismiss_message;
    dismiss = on_dismiss;
    session_ending = on_session_end;
    WNDCLASSA window_class = {};
    window_class.lpfnWndProc = session_window_procedure;
    window_class.lpszClassName = session_window_class;
    RegisterClassA(&window_class);
    return CreateWindowExA(WS_EX_TOOLWINDOW,        // dwExStyle
                           session_window_class,    // lpClassName
                           nullptr,                 // lpWindowName
                           WS_POPUP,                // dwStyle: never visible
                           0, 0, 0, 0,              // x, y, width, height
                           nullptr, nullptr,        // parent, menu
                           nullptr, nullptr);       // instance, creation data
}
