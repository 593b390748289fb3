#include "platform/session_end.h"

#include <windows.h>

namespace {

// The session window's message and what it runs: all set once by the splash
// thread before the window exists, and read by its window procedure on that
// thread.
struct session_window_state {
    UINT dismissal = 0;                  // the message that dismisses the splash
    void (*dismiss)() = nullptr;         // what that message runs
    void (*session_ending)() = nullptr;  // what the session's end runs
};

session_window_state session;

// A console handler never runs for a GUI program, and a process that loads
// user32 gets no logoff or shutdown console events at all: this window is
// how the launcher learns that the session ends. It never holds the end up.
LRESULT CALLBACK session_window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == WM_QUERYENDSESSION)
        return TRUE;
    if (message == WM_ENDSESSION) {
        if (wparam && session.session_ending)
            session.session_ending();
        return 0;
    }
    if (message == session.dismissal && session.dismiss) {
        session.dismiss();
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
    session.dismissal = dismiss_message;
    session.dismiss = on_dismiss;
    session.session_ending = on_session_end;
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
