#include "child_supervision.h"

#include "launcher_state.h"

#include <windows.h>
#include <shellapi.h>

namespace {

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

}  // namespace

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
