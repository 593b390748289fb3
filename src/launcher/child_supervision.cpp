#include "child_supervision.h"

#include "child_command_line.h"
#include "launcher_state.h"
#include "reporting.h"
#include "splash_screen.h"

#include <windows.h>
#include <shellapi.h>

namespace {

constexpr DWORD first_wait_ms = 50;
constexpr DWORD splash_poll_ms = 50;
constexpr DWORD child_grace_ms = 5000;
constexpr int delete_retries = 20;
constexpr DWORD delete_retry_pause_ms = 100;

void delete_directory(const wchar_t *delete_list)
{
    SHFILEOPSTRUCTW operation = {};
    operation.hwnd = nullptr;
    operation.wFunc = FO_DELETE;
    operation.pFrom = delete_list;
    operation.pTo = L"";
    operation.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOERRORUI;
    operation.fAnyOperationsAborted = FALSE;
    operation.hNameMappings = nullptr;
    operation.lpszProgressTitle = L"";
    SHFileOperationW(&operation);
}

bool target_directory_exists()
{
    const DWORD attributes = GetFileAttributesW(target_directory);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

HANDLE start_child()
{
    STARTUPINFOW startup = {};
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.cb = sizeof startup;

    wchar_t *command_line = build_child_command_line();
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(child_executable_path,  // lpApplicationName
                        command_line,           // lpCommandLine
                        nullptr, nullptr,       // process, thread security
                        TRUE,                   // bInheritHandles
                        NORMAL_PRIORITY_CLASS,  // dwCreationFlags
                        nullptr,                // lpEnvironment: the launcher's own
                        nullptr,                // lpCurrentDirectory: the launcher's own
                        &startup, &process))
        fail_with_system_error("Error, couldn't launch child", GetLastError());
    CloseHandle(process.hThread);
    return process.hProcess;
}

}  // namespace

// The wait loop waits on a duplicate of the child's handle that only this
// thread uses and closes: cleanup on the console thread may take the
// original out of child_process and close it at any moment. Should the
// duplicate fail, the original stays private to this thread, and a console
// event then removes the directory without stopping the child.
DWORD run_child()
{
    HANDLE child = start_child();
    DWORD status = 0;
    if (!child)
        return status;
    HANDLE watched = nullptr;
    if (DuplicateHandle(GetCurrentProcess(), child, GetCurrentProcess(), &watched, 0, FALSE, DUPLICATE_SAME_ACCESS))
        child_process.store(child);
    else
        watched = child;

    DWORD timeout = first_wait_ms;
    for (;;) {
        const DWORD waited = WaitForSingleObject(watched, timeout);
        if (!GetExitCodeProcess(watched, &status)) {
            status = 1;
            break;
        }
        if (waited != WAIT_TIMEOUT || status != STILL_ACTIVE)
            break;
        if (splash_active)
            poll_splash_feedback();
        timeout = splash_active ? splash_poll_ms : INFINITE;
    }

    if (watched != child) {
        HANDLE original = child_process.exchange(nullptr);
        if (original)
            CloseHandle(original);
    }
    CloseHandle(watched);
    return status;
}

// Safe on both threads, any number of times: only the side whose exchange
// took the handle waits on, terminates and closes it.
void cleanup()
{
    HANDLE child = child_process.exchange(nullptr);
    if (child) {
        if (WaitForSingleObject(child, child_grace_ms) != WAIT_OBJECT_0)
            TerminateProcess(child, 0);
        CloseHandle(child);
    }
    if (!unpack_started.load())
        return;

    // A list of one path ended by two NULs, on this thread's own stack.
    wchar_t delete_list[path_capacity + 1];
    std::size_t length = 0;
    for (; length < path_capacity && target_directory[length]; ++length)
        delete_list[length] = target_directory[length];
    delete_list[length] = L'\0';
    delete_list[length + 1] = L'\0';

    delete_directory(delete_list);
    for (int attempt = 0; attempt < delete_retries && target_directory_exists(); ++attempt) {
        Sleep(delete_retry_pause_ms);
        delete_directory(delete_list);
    }
}

// Never claims the event: the system's default handling then ends the launcher.
BOOL WINAPI console_event_handler(DWORD event_code)
{
    switch (event_code) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        cleanup();
        break;
    default:
        break;
    }
    return FALSE;
}
