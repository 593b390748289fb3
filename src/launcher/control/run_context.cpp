#include "control/run_context.h"

#include "platform/wide_text.h"

#include <cwchar>

// Constant-initialised before any code runs; each field's comment says who
// writes it and who reads it.
run_context the_run;

void set_child_executable(const wchar_t *folder, const wchar_t *name)
{
    wide_text_buffer path = wide_text_over(the_run.child_executable_path, child_path_capacity);
    wide_text_join_path(path, folder, name);
    wide_text_copy(the_run.child_folder, path_capacity, folder);
}

void release_target_directory_hold()
{
    // Raw: an atomic that any thread ending the run may take it from.
    HANDLE hold = the_run.target_directory_hold.exchange(nullptr);
    if (hold)
        CloseHandle(hold);
}

// The rename's information on the main thread's stack: a path of
// path_capacity units after its header.
bool move_held_target_directory(const wchar_t *destination)
{
    HANDLE hold = the_run.target_directory_hold.load();
    if (!hold)
        return MoveFileExW(the_run.target_directory, destination, 0) != FALSE;
    const std::size_t length = std::wcslen(destination);
    if (length >= path_capacity)
        return false;
    alignas(8) unsigned char rename_buffer[sizeof(FILE_RENAME_INFO) + path_capacity * sizeof(wchar_t)];
    auto *rename = reinterpret_cast<FILE_RENAME_INFO *>(rename_buffer);
    rename->ReplaceIfExists = FALSE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(length * sizeof(wchar_t));
    std::wmemcpy(rename->FileName, destination, length + 1);
    return SetFileInformationByHandle(hold, FileRenameInfo, rename, sizeof rename_buffer) != FALSE;
}
