// Who the launcher runs as, the owner-only protection of what it creates,
// and opening what it finds as itself, only when it is the user's.
#pragma once

#include <windows.h>

bool make_owner_only_attributes(SECURITY_ATTRIBUTES &attributes);
bool owned_by_current_user(HANDLE object);

// Owned by the user, the token's owner, SYSTEM or Administrators: no other
// account can have made it or can change what it holds.
bool owned_by_trusted_account(HANDLE object);

// Whether `directory` carries the descriptor the launcher gives what it
// creates: explicit, inheritable full control for this user (or, elevated,
// the token's owner), SYSTEM and Administrators only, and in an elevated run
// the High label, where the platform keeps labels.
bool carries_launcher_descriptor(HANDLE directory);

// Called on a directory the launcher has just created with its descriptor:
// whether the platform keeps labels is read back from it.
void note_created_directory(HANDLE directory);

// An elevated run proves a folder's label only where it has seen the
// platform keep its own: until then, it sweeps no folders.
bool can_prove_folder_descriptors();

// `path` opened as itself (a link as the link, a directory too) for
// `access`, kept only when the user owns it; INVALID_HANDLE_VALUE otherwise.
HANDLE open_own_entry(const wchar_t *path, DWORD access, DWORD share);

// As open_own_entry, kept only when it is one name of a plain file: not a
// directory, not a link, not a hard link to another file.
HANDLE open_own_plain_file(const wchar_t *path, DWORD access, DWORD share);

enum class folder_found { trusted, missing, refused };

// `folder` opened as itself: trusted when it is a plain folder (no link, no
// junction) that a trusted account owns, missing when there is nothing of
// that name, refused otherwise.
folder_found look_at_folder(const wchar_t *folder);
