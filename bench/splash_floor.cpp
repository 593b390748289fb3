// The splash floor: what showing the splash costs at the least. Built with
// the launcher's toolchain and its own splash code, it loads the same DLLs,
// decodes the same built-in PNG through the Imaging Component, puts up the
// same layered window, waits until it is on the screen, and exits.
#include "splash/feedback_file.h"
#include "splash/splash_screen.h"

#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    show_splash_screen(nullptr);
    wait_for_splash_screen();
    remove_feedback_file();
    return 0;
}
