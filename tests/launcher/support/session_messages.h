// The end of the Windows session, as the system tells a GUI launcher of it.
#pragma once

#include "windows_process.h"

#include <windows.h>

namespace test_support {

// The launcher's hidden session window, once it has one (none if it ends first).
HWND wait_for_session_window(const started_process &process);

// WM_QUERYENDSESSION, then WM_ENDSESSION, as the system sends them at a
// logoff; the launcher must never hold the end up.
void end_session(HWND window, const started_process &process);

}  // namespace test_support
