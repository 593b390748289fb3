// A console program for the console launcher's tests: it prints its
// arguments and ends with CONSOLE_CHILD_EXIT; with CONSOLE_CHILD_WAIT it
// waits for a Ctrl+C, says so, and works on past the 5 s that a launcher's
// own end would give it before it ends with 7.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

namespace {

volatile LONG saw_interrupt = 0;

BOOL WINAPI on_console_event(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        return FALSE;
    saw_interrupt = 1;
    return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t **argv)
{
    std::printf("console child:");
    for (int i = 1; i < argc; ++i)
        std::printf(" %ls", argv[i]);
    std::printf("\n");
    std::fflush(stdout);
    if (std::getenv("CONSOLE_CHILD_WAIT")) {
        SetConsoleCtrlHandler(on_console_event, TRUE);
        std::printf("waiting for Ctrl+C\n");
        std::fflush(stdout);
        for (int i = 0; i < 6000 && !saw_interrupt; ++i)
            Sleep(10);
        if (!saw_interrupt)
            return 8;
        std::printf("child saw Ctrl+C\n");
        std::fflush(stdout);
        Sleep(6000);
        return 7;
    }
    const char *status = std::getenv("CONSOLE_CHILD_EXIT");
    return status ? std::atoi(status) : 0;
}
