// The handle-relative calls that both walks of a directory tree make (the
// removal and the cached copy's listing): opening an entry relative to its
// parent's handle as itself, and listing a directory on its own handle.
#pragma once

#include "platform/owned_handle.h"

#include <windows.h>

// `folder`, or `name` below it when given, opened as itself for `access`
// with any sharing: with backup semantics, so that a folder opens as a file
// does, and never through a link or a junction, which opens as the link.
// Invalid when it cannot be opened (GetLastError says why).
owned_handle open_as_itself(const wchar_t *folder, const wchar_t *name, DWORD access);

// NTSTATUS of a listing with nothing more to give.
constexpr LONG no_more_entries = static_cast<LONG>(0x80000006L);

// `name` (`name_bytes` long, not terminated) below the directory `parent`,
// opened as itself for `access` with `share` (any sharing unless given): a
// link or a junction is opened as the link, never as what it points to.
// `options` adds to the open's own (FILE_DIRECTORY_FILE, say). None when it
// cannot be opened.
constexpr ULONG share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
HANDLE open_relative(HANDLE parent, const wchar_t *name, ULONG name_bytes, ACCESS_MASK access, ULONG options = 0,
                     ULONG share = share_all);

// The next entries of `directory` in `information_class` into `buffer`:
// one when `single`, else as many as fit; from its first entry again when
// `restart` (a handle keeps its place after a listing has reached its end,
// and a second listing on it would find nothing). The NTSTATUS of the query.
LONG query_directory(HANDLE directory, void *buffer, ULONG bytes, ULONG information_class, bool single,
                     bool restart);

// The size and last-write time (FILETIME ticks) of `name` below `parent`,
// read from the file itself, opened as itself: on NTFS a file's other
// names' directory entries are not refreshed when it changes through one.
bool read_entry_size_and_time(HANDLE parent, const wchar_t *name, ULONG name_bytes, unsigned long long &size,
                              unsigned long long &written);

// "." or "..", as a listing gives them (not terminated).
bool is_dot_name(const wchar_t *name, ULONG name_bytes);
