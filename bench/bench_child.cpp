// The benchmark's main executable: notes the moment it started on standard
// output and exits at once. With BENCH_CHILD_FILE_TIMES set it then notes
// when the last of the files around it (the tree it was unpacked into) was
// written, so that the driver can tell the unpacking from the child's start.
// With BENCH_CHILD_WINDOW set it shows a window for a moment first, as an
// application does. With BENCH_CHILD_HELPER set it leaves a helper running
// from its own folder (a copy of itself, as a tool's background service),
// notes its process id, and ends once the helper runs. Its last line notes
// the moment it ends, so that the driver can time its launcher's end after it. Built as a GUI program and,
// with BENCH_CONSOLE_CHILD, as a console one.
#include <windows.h>

#include <cstdint>
#include <cstdio>

namespace {

std::uint64_t ticks(const FILETIME &time)
{
    return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

void say(const char *key, std::uint64_t value)
{
    char line[64];
    const int length = std::snprintf(line, sizeof line, "%s %llu\n", key, static_cast<unsigned long long>(value));
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, static_cast<DWORD>(length), &written, nullptr);
}

// `folder` holds room for MAX_PATH units; deeper entries are passed over.
void find_last_write(wchar_t *folder, std::size_t length, std::uint64_t &latest)
{
    if (length + 3 >= MAX_PATH)
        return;
    lstrcpyW(folder + length, L"\\*");
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileExW(folder, FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE)
        return;
    do {
        if (found.cFileName[0] == L'.' && (!found.cFileName[1] || (found.cFileName[1] == L'.' && !found.cFileName[2])))
            continue;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            const std::size_t name = static_cast<std::size_t>(lstrlenW(found.cFileName));
            if (length + 1 + name >= MAX_PATH)
                continue;
            folder[length] = L'\\';
            lstrcpyW(folder + length + 1, found.cFileName);
            find_last_write(folder, length + 1 + name, latest);
            continue;
        }
        const std::uint64_t written = ticks(found.ftLastWriteTime);
        latest = written > latest ? written : latest;
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

void say_now(const char *key)
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    say(key, ticks(now));
}

void report_last_file_written()
{
    wchar_t folder[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, folder, MAX_PATH);
    while (length > 0 && folder[length - 1] != L'\\')
        --length;
    if (length == 0 || length >= MAX_PATH)
        return;
    std::uint64_t latest = 0;
    find_last_write(folder, length - 1, latest);
    if (latest)
        say("last_file_written", latest);
}

// A visible top-level window for 100 ms, its messages pumped, then gone.
void show_window_a_moment()
{
    WNDCLASSW window_class = {};
    window_class.lpfnWndProc = DefWindowProcW;
    window_class.lpszClassName = L"BenchChild";
    RegisterClassW(&window_class);
    HWND window = CreateWindowExW(0, L"BenchChild", L"bench child", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 320, 200,
                                  nullptr, nullptr, nullptr, nullptr);
    const DWORD until = GetTickCount() + 100;
    MSG message;
    while (GetTickCount() < until) {
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&message);
        Sleep(5);
    }
    if (window)
        DestroyWindow(window);
}

// The helper waits to be ended (the driver ends it once it has timed the
// run), at most a minute.
void be_helper()
{
    wchar_t name[64];
    if (GetEnvironmentVariableW(L"BENCH_CHILD_HELPER_READY", name, 64)) {
        if (HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, name)) {
            SetEvent(ready);
            CloseHandle(ready);
        }
    }
    Sleep(60000);
}

// Without the launcher's standard handles, which would keep the driver's
// pipe open; the child goes on once the helper has said it runs.
void start_helper()
{
    wchar_t own[MAX_PATH], name[64];
    if (!GetModuleFileNameW(nullptr, own, MAX_PATH))
        return;
    wsprintfW(name, L"bench_helper_ready_%lu", GetCurrentProcessId());
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, name);
    SetEnvironmentVariableW(L"BENCH_CHILD_HELPER", nullptr);
    SetEnvironmentVariableW(L"BENCH_CHILD_HELPER_READY", name);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    PROCESS_INFORMATION process = {};
    wchar_t line[MAX_PATH + 2];
    wsprintfW(line, L"\"%s\"", own);
    if (CreateProcessW(own, line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
        HANDLE either[2] = {ready, process.hProcess};
        WaitForMultipleObjects(2, either, FALSE, 10000);
        say("helper", process.dwProcessId);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    if (ready)
        CloseHandle(ready);
}

int child_main()
{
    if (GetEnvironmentVariableW(L"BENCH_CHILD_HELPER_READY", nullptr, 0)) {
        be_helper();
        return 0;
    }
    say_now("start");
    if (GetEnvironmentVariableW(L"BENCH_CHILD_HELPER", nullptr, 0))
        start_helper();
    if (GetEnvironmentVariableW(L"BENCH_CHILD_FILE_TIMES", nullptr, 0))
        report_last_file_written();
    if (GetEnvironmentVariableW(L"BENCH_CHILD_WINDOW", nullptr, 0))
        show_window_a_moment();
    say_now("end");
    return 0;
}

}  // namespace

#ifdef BENCH_CONSOLE_CHILD
int wmain()
{
    return child_main();
}
#else
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    return child_main();
}
#endif
