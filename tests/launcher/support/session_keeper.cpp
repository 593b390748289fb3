// Keeps Wine's desktop for a test or run session: Wine starts its desktop
// process from inside the first program that makes a window, handing it that
// program's standard handles, and ends it when no program uses the desktop
// any more. A program of the session that made the first window and ended
// while the desktop started left it holding the pipes its caller reads (CTest,
// a benchmark driver), which then waited for ever. Started detached by the
// session script, with no pipes, this holds one hidden window until the
// session ends it.
//
//   session_keeper READY_FILE   writes READY_FILE once its window exists
#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    WNDCLASSW window_class = {};
    window_class.lpfnWndProc = DefWindowProcW;
    window_class.lpszClassName = L"SessionKeeper";
    RegisterClassW(&window_class);
    HWND window = CreateWindowExW(WS_EX_TOOLWINDOW, L"SessionKeeper", nullptr, WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                  nullptr, nullptr);
    if (!window)
        return 1;
    if (__argc > 1) {
        HANDLE ready = CreateFileW(__wargv[1], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        if (ready != INVALID_HANDLE_VALUE)
            CloseHandle(ready);
    }
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0)
        DispatchMessageW(&message);
    return 0;
}
