#include "session_messages.h"

#include "platform/session_end.h"

#include <gtest/gtest.h>

namespace test_support {

namespace {

// The end of the session reaches a GUI program as WM_QUERYENDSESSION and
// WM_ENDSESSION to its top-level windows, hidden ones included.
HWND session_window_of(unsigned long pid)
{
    return static_cast<HWND>(window_of(pid, session_window_class, false));
}

}  // namespace

HWND wait_for_session_window(const started_process &process)
{
    for (int i = 0; i < 4000; ++i) {
        if (HWND window = session_window_of(process.pid()))
            return window;
        if (!process.running())
            return nullptr;
        Sleep(2);
    }
    return nullptr;
}

// The launcher never holds the end of the session up: it answers TRUE, or
// it is already ending by itself (then no thread of it answers any more).
void end_session(HWND window, const started_process &process)
{
    DWORD_PTR answer = 0;
    if (!SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL, 5000, &answer)) {
        // A send that fails before its timeout met a launcher whose threads
        // were already going: it is in its last moments (seen under Wine
        // 1.1 to 1.6 s into its final cleanup), and ends within moments.
        for (int i = 0; i < 500 && process.running(); ++i)
            Sleep(10);
        EXPECT_FALSE(process.running()) << "no answer to WM_QUERYENDSESSION from a running launcher";
        return;
    }
    EXPECT_EQ(answer, static_cast<DWORD_PTR>(TRUE)) << "the launcher never holds the end of the session up";
    // The launcher ends while it handles this one: the send may fail.
    SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_NORMAL, 20000, &answer);
}

}  // namespace test_support
