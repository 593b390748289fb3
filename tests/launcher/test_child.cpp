// A child for the launcher's tests: reports what it received on standard
// output and then does what its environment asks.
//
//   TEST_CHILD_QUIET=1               no report
//   TEST_CHILD_DUMP_TREE=1           also list every file below its own folder
//   TEST_CHILD_REMOVE_FEEDBACK_MS=n  remove the launcher's splash feedback file after n ms
//   TEST_CHILD_SLEEP_MS=n            sleep n ms before exiting
//   TEST_CHILD_UNTIL_GONE=path       then wait until this file is gone, a minute at most
//                                    (a test's event: the child runs as long as the
//                                    test needs)
//   TEST_CHILD_WINDOW_MS=n           after n ms show a top-level window of its own, as
//                                    a program that knows nothing of the feedback file
//                                    shows its first (reported as window_from and
//                                    window_at, before and after its creation)
//   TEST_CHILD_IGNORE_EVENTS=1       claim every console control event
//   TEST_CHILD_EXIT=status           exit with this 32-bit status (decimal or 0x...)
//   TEST_CHILD_PID_FILE=path         write its process id to this file at once
//   TEST_CHILD_GRANDCHILD=path       start a copy of itself that sleeps a minute
//                                    and writes its process id to this file (the
//                                    child goes on once it has)
//   TEST_CHILD_GRANDCHILD_MS=n       the copy sleeps n ms instead
//   TEST_CHILD_GRANDCHILD_HOLDS=name the copy holds this file below its folder open
//   TEST_CHILD_HOLD=name             hold this file below its own folder open (reading,
//                                    sharing reading only) until it ends
//   TEST_CHILD_LOAD=path             load this DLL and keep it loaded until it ends
//   TEST_CHILD_BROADCAST=1           send a message to every top-level window (as a
//                                    program looking for its running instance
//                                    would) and report how long that took; then
//                                    to each of its launcher's own top-level windows,
//                                    reporting how many there are and how many did
//                                    not answer within 5 s
//   TEST_CHILD_DEEP_TREE=n           make a tree n levels deep in its own folder,
//                                    components of 100 characters, a file at the bottom
//                                    (reported as deep_tree yes|no)
//
// Report lines: "key value", texts as 4 hex digits per UTF-16 unit.
#include <windows.h>
#include <shellapi.h>

#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <string>

namespace {

std::string report;

std::string ticks_now()
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return std::to_string((static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
}

std::string hex(const std::wstring &text)
{
    std::string out;
    char unit[5];
    for (wchar_t c : text) {
        std::snprintf(unit, sizeof unit, "%04x", static_cast<unsigned>(c));
        out += unit;
    }
    return out.empty() ? "-" : out;
}

void line(const std::string &key, const std::string &value)
{
    report += key + " " + value + "\n";
}

std::wstring environment(const wchar_t *name, bool *present = nullptr)
{
    wchar_t value[32768];
    SetLastError(0);
    const DWORD length = GetEnvironmentVariableW(name, value, 32768);
    if (present)
        *present = length > 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND;
    return std::wstring(value, length);
}

unsigned long long number(const wchar_t *name, unsigned long long fallback)
{
    const std::wstring text = environment(name);
    return text.empty() ? fallback : std::wcstoull(text.c_str(), nullptr, 0);
}

std::string handle_kind(DWORD which)
{
    HANDLE handle = GetStdHandle(which);
    if (!handle || handle == INVALID_HANDLE_VALUE)
        return "none";
    switch (GetFileType(handle)) {
    case FILE_TYPE_PIPE: return "pipe";
    case FILE_TYPE_CHAR: return "char";
    case FILE_TYPE_DISK: return "disk";
    default: return "unknown";
    }
}

std::wstring own_directory()
{
    wchar_t path[MAX_PATH * 4];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
    std::wstring text(path, length);
    return text.substr(0, text.rfind(L'\\'));
}

// FNV-1a over the file's bytes.
std::uint64_t file_hash(const std::wstring &path, std::uint64_t &size)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    std::uint64_t hash = 1469598103934665603ull;
    size = 0;
    unsigned char buffer[65536];
    DWORD got = 0;
    while (file != INVALID_HANDLE_VALUE && ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        for (DWORD i = 0; i < got; ++i)
            hash = (hash ^ buffer[i]) * 1099511628211ull;
        size += got;
    }
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
    return hash;
}

void dump_tree(const std::wstring &root, const std::wstring &relative)
{
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((root + L"\\" + relative + L"*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return;
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..")
            continue;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            dump_tree(root, relative + name + L"\\");
        } else {
            std::uint64_t size = 0;
            const std::uint64_t hash = file_hash(root + L"\\" + relative + name, size);
            char numbers[64];
            std::snprintf(numbers, sizeof numbers, " %llu %016llx", static_cast<unsigned long long>(size),
                          static_cast<unsigned long long>(hash));
            line("file", hex(relative + name) + numbers);
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

BOOL WINAPI claim_event(DWORD)
{
    return TRUE;
}

void remove_feedback_file()
{
    wchar_t temp[MAX_PATH + 1];
    std::wstring path(temp, GetTempPathW(MAX_PATH + 1, temp));
    while (!path.empty() && path.back() == L'\\')
        path.pop_back();
    path += L"\\onefile_" + environment(L"OSTRAL_ONEFILE_PARENT") + L"_splash_feedback.tmp";
    line("feedback_removed", DeleteFileW(path.c_str()) ? "yes" : "no");
    line("feedback_removed_at", ticks_now());
}

void write_report()
{
    if (environment(L"TEST_CHILD_QUIET") == L"1")
        return;
    line("end", ticks_now());
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), report.data(), static_cast<DWORD>(report.size()), &written, nullptr);
}

void write_text(const std::wstring &path, const std::string &text)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
}

// The grandchild's variables are set for its start only, then put back.
void start_grandchild(const std::wstring &pid_file)
{
    const std::wstring sleep_ms = environment(L"TEST_CHILD_GRANDCHILD_MS");
    const std::wstring holds = environment(L"TEST_CHILD_GRANDCHILD_HOLDS");
    const wchar_t *names[] = {L"TEST_CHILD_GRANDCHILD", L"TEST_CHILD_PID_FILE", L"TEST_CHILD_SLEEP_MS", L"TEST_CHILD_QUIET",
                              L"TEST_CHILD_HOLD"};
    const wchar_t *values[] = {nullptr, pid_file.c_str(), sleep_ms.empty() ? L"60000" : sleep_ms.c_str(), L"1",
                               holds.empty() ? nullptr : holds.c_str()};
    std::wstring saved[5];
    bool present[5] = {};
    for (int i = 0; i < 5; ++i) {
        saved[i] = environment(names[i], &present[i]);
        SetEnvironmentVariableW(names[i], values[i]);
    }
    wchar_t own[MAX_PATH * 4];
    GetModuleFileNameW(nullptr, own, MAX_PATH * 4);
    std::wstring line = L"\"" + std::wstring(own) + L"\"";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info = {};
    if (CreateProcessW(own, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
        // Running, and holding what it holds, once it has written its id.
        while (WaitForSingleObject(info.hProcess, 5) == WAIT_TIMEOUT) {
            HANDLE written = CreateFileW(pid_file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                         OPEN_EXISTING, 0, nullptr);
            LARGE_INTEGER size = {};
            const bool done = written != INVALID_HANDLE_VALUE && GetFileSizeEx(written, &size) && size.QuadPart > 0;
            if (written != INVALID_HANDLE_VALUE)
                CloseHandle(written);
            if (done)
                break;
        }
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
    }
    for (int i = 0; i < 5; ++i)
        SetEnvironmentVariableW(names[i], present[i] ? saved[i].c_str() : nullptr);
}

// Through "\\?\" paths, as a child may; the launcher must still remove it all.
void make_deep_tree(unsigned levels)
{
    std::wstring path = L"\\\\?\\" + own_directory();
    for (unsigned i = 0; i < levels; ++i) {
        path += L"\\" + std::wstring(100, static_cast<wchar_t>(L'a' + i % 26));
        CreateDirectoryW(path.c_str(), nullptr);
    }
    write_text(path + L"\\bottom.txt", "deep");
    line("deep_tree", GetFileAttributesW((path + L"\\bottom.txt").c_str()) == INVALID_FILE_ATTRIBUTES ? "no" : "yes");
}

// SendMessageTimeout waits for each window in turn, up to 5 s for one whose
// thread does not answer.
void broadcast()
{
    const UINT ping = RegisterWindowMessageW(L"TestChildPing");
    const ULONGLONG start = GetTickCount64();
    DWORD_PTR result = 0;
    SendMessageTimeoutW(HWND_BROADCAST, ping, 0, 0, SMTO_NORMAL, 5000, &result);
    line("broadcast_ms", std::to_string(GetTickCount64() - start));
    struct tally {
        DWORD launcher = 0;
        UINT message = 0;
        int windows = 0, unanswered = 0;
    } count{static_cast<DWORD>(std::wcstoul(environment(L"OSTRAL_ONEFILE_PARENT").c_str(), nullptr, 10)), ping};
    EnumWindows(
        [](HWND window, LPARAM context) -> BOOL {
            auto &count = *reinterpret_cast<tally *>(context);
            DWORD pid = 0;
            GetWindowThreadProcessId(window, &pid);
            if (pid == count.launcher) {
                DWORD_PTR answer = 0;
                ++count.windows;
                count.unanswered += !SendMessageTimeoutW(window, count.message, 0, 0, SMTO_NORMAL, 5000, &answer);
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&count));
    line("launcher_windows", std::to_string(count.windows));
    line("launcher_windows_unanswered", std::to_string(count.unanswered));
}

// Visible, and never pumped: only its visibility tells that the child is ready.
void show_window()
{
    WNDCLASSW window_class = {};
    window_class.lpfnWndProc = DefWindowProcW;
    window_class.lpszClassName = L"TestChildWindow";
    RegisterClassW(&window_class);
    line("window_from", ticks_now());
    CreateWindowExW(0, L"TestChildWindow", L"test child", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 320, 200, nullptr,
                    nullptr, nullptr, nullptr);
    line("window_at", ticks_now());
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    if (environment(L"TEST_CHILD_IGNORE_EVENTS") == L"1")
        SetConsoleCtrlHandler(claim_event, TRUE);

    line("start", ticks_now());
    // Before the process id is written: the id tells that the file is held, the DLL loaded.
    if (const std::wstring hold = environment(L"TEST_CHILD_HOLD"); !hold.empty())
        CreateFileW((own_directory() + L"\\" + hold).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                    nullptr);
    if (const std::wstring library = environment(L"TEST_CHILD_LOAD"); !library.empty())
        line("loaded", LoadLibraryW(library.c_str()) ? "yes" : "no");
    if (const std::wstring pid_file = environment(L"TEST_CHILD_PID_FILE"); !pid_file.empty())
        write_text(pid_file, std::to_string(GetCurrentProcessId()));
    if (const std::wstring grandchild = environment(L"TEST_CHILD_GRANDCHILD"); !grandchild.empty())
        start_grandchild(grandchild);
    if (environment(L"TEST_CHILD_BROADCAST") == L"1")
        broadcast();
    if (const unsigned long long levels = number(L"TEST_CHILD_DEEP_TREE", 0); levels > 0)
        make_deep_tree(static_cast<unsigned>(levels));
    line("pid", std::to_string(GetCurrentProcessId()));
    const std::wstring command_line = GetCommandLineW();
    line("cmdline", hex(command_line));
    int count = 0;
    wchar_t **arguments = CommandLineToArgvW(command_line.c_str(), &count);
    line("argc", std::to_string(count));
    for (int i = 0; i < count; ++i)
        line("arg", hex(arguments[i]));
    // And as its own C runtime split it, which reads "" inside quotes as a quote.
    for (int i = 0; i < __argc; ++i)
        line("rtarg", hex(__wargv[i]));
    for (const wchar_t *name : {L"OSTRAL_ONEFILE_PARENT", L"OSTRAL_ONEFILE_DIRECTORY", L"OSTRAL_ORIGINAL_ARGV0", L"TEST_CHILD_FIXED"}) {
        bool present = false;
        const std::wstring value = environment(name, &present);
        line("env", hex(name) + " " + (present ? hex(value) : "unset"));
    }
    wchar_t directory[MAX_PATH * 4];
    line("cwd", hex(std::wstring(directory, GetCurrentDirectoryW(MAX_PATH * 4, directory))));
    line("image_dir", hex(own_directory()));
    line("stdin", handle_kind(STD_INPUT_HANDLE));
    line("stdout", handle_kind(STD_OUTPUT_HANDLE));
    line("stderr", handle_kind(STD_ERROR_HANDLE));
    if (environment(L"TEST_CHILD_DUMP_TREE") == L"1")
        dump_tree(own_directory(), L"");

    const unsigned long long remove_after = number(L"TEST_CHILD_REMOVE_FEEDBACK_MS", ~0ull);
    if (remove_after != ~0ull) {
        Sleep(static_cast<DWORD>(remove_after));
        remove_feedback_file();
    }
    const unsigned long long window_after = number(L"TEST_CHILD_WINDOW_MS", ~0ull);
    if (window_after != ~0ull) {
        Sleep(static_cast<DWORD>(window_after));
        show_window();
    }
    Sleep(static_cast<DWORD>(number(L"TEST_CHILD_SLEEP_MS", 0)));
    const std::wstring until_gone = environment(L"TEST_CHILD_UNTIL_GONE");
    for (int waited = 0; !until_gone.empty() && waited < 6000 &&
                         GetFileAttributesW(until_gone.c_str()) != INVALID_FILE_ATTRIBUTES;
         ++waited)
        Sleep(10);
    write_report();
    ExitProcess(static_cast<UINT>(number(L"TEST_CHILD_EXIT", 0)));
}
