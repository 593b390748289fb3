#include "feedback_file.h"

#include "launcher_state.h"
#include "user_security.h"

#include <windows.h>
#include <shlwapi.h>

namespace {

// One name, a plain file: not a directory, not a link, not a hard link to
// another file.
bool is_plain_single_file(HANDLE file)
{
    BY_HANDLE_FILE_INFORMATION information;
    return GetFileInformationByHandle(file, &information) &&
           !(information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) &&
           information.nNumberOfLinks == 1;
}

// Opens an existing feedback file as itself (never through a link), for
// `access`, if it is the launcher's own kind: a plain file of this user.
HANDLE open_own_feedback_file(DWORD access)
{
    HANDLE file = CreateFileW(feedback_file_path, access | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file != INVALID_HANDLE_VALUE && (!is_plain_single_file(file) || !owned_by_current_user(file))) {
        CloseHandle(file);
        return INVALID_HANDLE_VALUE;
    }
    return file;
}

}  // namespace

// Created as a new file where nothing stands, never through a planted link
// or junction. One that stands already is emptied and reused only when it is
// the leftover of an earlier launcher of this user with the same process id;
// anything else is left untouched. Whether it was created is not examined
// further: a poll that finds no file dismisses the splash.
void create_feedback_file()
{
    HANDLE file = CreateFileW(feedback_file_path,
                              GENERIC_WRITE,                 // dwDesiredAccess
                              FILE_SHARE_WRITE,              // dwShareMode
                              nullptr,                       // lpSecurityAttributes
                              CREATE_NEW,                    // dwCreationDisposition
                              FILE_FLAG_OPEN_REPARSE_POINT,  // dwFlagsAndAttributes
                              nullptr);                      // hTemplateFile
    if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS) {
        file = open_own_feedback_file(GENERIC_WRITE);
        if (file != INVALID_HANDLE_VALUE && !SetEndOfFile(file)) {
            CloseHandle(file);
            file = INVALID_HANDLE_VALUE;
        }
    }
    if (file == INVALID_HANDLE_VALUE)
        return;
    CloseHandle(file);
    feedback_file_created.store(true);
}

// Only the file's existence counts: its content, size and times, and who
// removed it, are not looked at.
bool feedback_file_exists()
{
    return PathFileExistsW(feedback_file_path) != FALSE;
}

// The end of the run: the child is gone and nothing polls the file any more.
// Only the launcher's own file goes, as itself.
void remove_feedback_file()
{
    if (!feedback_file_created.exchange(false))
        return;
    HANDLE file = open_own_feedback_file(DELETE);
    if (file == INVALID_HANDLE_VALUE)
        return;
    FILE_DISPOSITION_INFO disposition = {TRUE};
    SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition);
    CloseHandle(file);
}
