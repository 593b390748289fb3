// Every plain file below a folder, one directory listing per folder.
#pragma once

#include <windows.h>

struct listed_file {
    const wchar_t *name;          // relative to the folder, components split by backslashes
    unsigned long long size;      // as the directory entry says
    unsigned long long written;   // last-write time, FILETIME ticks, as the directory entry says
    HANDLE directory;             // the folder the entry is in, during the visit
    const wchar_t *entry_name;    // the entry's own name there, entry_name_bytes long, not terminated
    unsigned long entry_name_bytes;
};

// Visits each plain file below `folder`, never through a link or junction
// (neither is listed nor entered), leaving out the launcher's own names at
// the top (".onefile_..."). Each folder is listed on its own handle, opened
// relative to its parent's; `held`, when given, is the folder's own handle.
// `visit` returning false stops the walk. False when the walk stopped, a
// directory could not be listed or a path did not fit.
bool walk_folder_files(const wchar_t *folder, HANDLE held, bool (*visit)(const listed_file &file, void *context),
                       void *context);

// Each entry that one search for `pattern` (a folder, a backslash and a
// name pattern such as "*") finds, in the system's order; `visit` returning
// false stops the search. False when `visit` stopped it.
bool visit_found_entries(const wchar_t *pattern, bool (*visit)(const WIN32_FIND_DATAW &found, void *context),
                         void *context);

// A found entry that is a folder of its own: a directory, no link or junction.
bool is_plain_folder(const WIN32_FIND_DATAW &found);
