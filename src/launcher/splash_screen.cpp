#include "splash_screen.h"

#include "launcher_state.h"

#include <windows.h>
#include <shlwapi.h>

// Only the file's existence counts: once the child has removed it, the splash goes.
void poll_splash_feedback()
{
    if (PathFileExistsW(feedback_file_path))
        return;
    if (splash_window) {
        DestroyWindow(splash_window);
        splash_window = nullptr;
    }
    splash_active = false;
}
