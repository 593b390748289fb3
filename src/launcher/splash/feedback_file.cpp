#include "splash/feedback_file.h"

#include "platform/owned_handle.h"
#include "control/run_context.h"
#include "control/leftover_names.h"
#include "control/path_template.h"
#include "platform/user_security.h"

#include <windows.h>
#include <shlwapi.h>

#include <atomic>

// The file's path and whether it is the launcher's own are the run
// context's: the splash thread and cleanup read them too.
namespace {

constexpr DWORD any_sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// An existing feedback file opened as itself for `access`, if it is the
// launcher's own kind: a plain file of this user.
HANDLE open_own_feedback_file(DWORD access)
{
    return open_own_plain_file(the_run.feedback_file_path, access, any_sharing);
}

// Other launchers' sweeps read a feedback file's age from its creation time;
// a reused file, or one that the file system gives a removed file's old time
// (NTFS's name tunnelling), would look as old as its name.
void date_creation_now(HANDLE file)
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    SetFileTime(file, &now, nullptr, nullptr);
}

}  // namespace

// Created as a new file where nothing stands, never through a planted link
// or junction. One that stands already is emptied and reused only when it is
// the leftover of an earlier launcher of this user with the same process id;
// anything else is left untouched. Whether it was created is not examined
// further: a poll that finds no file dismisses the splash.
bool create_feedback_file()
{
    if (!expand_path_template(the_run.feedback_file_path, feedback_file_template, path_capacity))
        return false;
    owned_handle file(CreateFileW(the_run.feedback_file_path,
                                  GENERIC_WRITE,                 // dwDesiredAccess
                                  FILE_SHARE_WRITE,              // dwShareMode
                                  nullptr,                       // lpSecurityAttributes
                                  CREATE_NEW,                    // dwCreationDisposition
                                  FILE_FLAG_OPEN_REPARSE_POINT,  // dwFlagsAndAttributes
                                  nullptr));                     // hTemplateFile
    if (!file.valid() && GetLastError() == ERROR_FILE_EXISTS) {
        file = owned_handle(open_own_feedback_file(GENERIC_WRITE));
        if (file.valid() && !SetEndOfFile(file.get()))
            file.close();
    }
    if (!file.valid())
        return true;
    date_creation_now(file.get());
    file.close();
    the_run.feedback_file_created.store(true);
    return true;
}

// Only the file's existence counts: its content, size and times, and who
// removed it, are not looked at.
bool feedback_file_exists()
{
    return PathFileExistsW(the_run.feedback_file_path) != FALSE;
}

bool feedback_file_removed()
{
    return the_run.feedback_file_created.load() && !feedback_file_exists();
}

// The end of the run: the child is gone and nothing polls the file any more.
// Only the launcher's own file goes, as itself.
void remove_feedback_file()
{
    if (!the_run.feedback_file_created.exchange(false))
        return;
    const owned_handle file(open_own_feedback_file(DELETE));
    if (!file.valid())
        return;
    FILE_DISPOSITION_INFO disposition = {TRUE};
    SetFileInformationByHandle(file.get(), FileDispositionInfo, &disposition, sizeof disposition);
}
