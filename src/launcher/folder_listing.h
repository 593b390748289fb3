// Every plain file below a folder, one directory listing per folder.
#pragma once

#include <windows.h>

struct listed_file {
    const wchar_t *name;          // relative to the folder, components split by backslashes
    unsigned long long size;
    unsigned long long written;   // last-write time, FILETIME ticks
};

// Visits each plain file below `folder`, never through a link or junction
// (neither is listed nor entered), leaving out the launcher's own names at
// the top (".onefile_..."). Each folder is listed on its own handle, opened
// relative to its parent's; `held`, when given, is the folder's own handle.
// `visit` returning false stops the walk. False when the walk stopped, a
// directory could not be listed or a path did not fit.
bool walk_folder_files(const wchar_t *folder, HANDLE held, bool (*visit)(const listed_file &file, void *context),
                       void *context);
