// Who the launcher runs as, the owner-only protection of what it creates,
// and opening what it finds as itself, only when it is the user's.
#pragma once

#include <windows.h>

bool make_owner_only_attributes(SECURITY_ATTRIBUTES &attributes);
bool owned_by_current_user(HANDLE object);

// `path` opened as itself (a link as the link, a directory too) for
// `access`, kept only when the user owns it; INVALID_HANDLE_VALUE otherwise.
HANDLE open_own_entry(const wchar_t *path, DWORD access, DWORD share);

// One name, a plain file: not a directory, not a link, not a hard link to another file.
bool is_plain_single_file(HANDLE file);
