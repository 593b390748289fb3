// Who the launcher runs as, the owner-only protection of what it creates,
// and opening what it finds as itself, only when it is the user's.
#pragma once

#include <windows.h>

// Attributes whose descriptor gives only this user, SYSTEM and Administrators access (elevated:
// the last two, with the High label); built once; false when the token or the descriptor cannot be had.
bool make_owner_only_attributes(SECURITY_ATTRIBUTES &attributes);
// Whether `object` (opened with READ_CONTROL) is owned by the launcher's user.
bool owned_by_current_user(HANDLE object);

// Owned by the user, the token's owner, SYSTEM or Administrators: no other
// account can have made it or can change what it holds.
bool owned_by_trusted_account(HANDLE object);

// Whether `directory` carries the descriptor the launcher gives what it
// creates: explicit, inheritable full control for this user, SYSTEM and
// Administrators only (elevated: the last two), and in an elevated run the
// High label, where the platform keeps labels.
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

// Whether the launcher runs elevated (token elevated, high integrity).
bool token_is_elevated();

// Whether no token of the user below elevation can change `object` (opened
// with READ_CONTROL): a High (or System) label with no write up, or
// Administrators or SYSTEM as its owner and the only ones its list lets
// write. What an elevated run runs or links from must be so.
bool only_elevated_can_write(HANDLE object);

// An elevated run, before it looks at cached folders: makes `probe_folder`
// (a fresh name beside them) with its descriptor, reads it back and removes
// it. Where the platform does not keep what was asked, no folder there can
// be closed to the user, and look_at_folder refuses none for it.
void prove_descriptors_kept(const wchar_t *probe_folder);

// `entry` (opened as itself with READ_CONTROL and FILE_READ_ATTRIBUTES; `path`
// names it) is a plain folder, or a plain file when not `folder`, not a link
// or a junction, that a trusted account owns and, when the run would run or
// link from it (`run_from`) elevated, that only elevated tokens can write.
bool is_trusted_entry(HANDLE entry, const wchar_t *path, bool folder, bool run_from);

enum class folder_found { trusted, missing, refused };

// `folder` opened as itself: trusted when it is a plain folder (no link, no
// junction) that a trusted account owns and, when the run would run or link
// from it (`run_from`) elevated, that only elevated tokens can write;
// missing when there is nothing of that name, refused otherwise.
folder_found look_at_folder(const wchar_t *folder, bool run_from = false);

#ifdef QUILLARK_TEST_SEAMS
// Test builds only: the run takes itself as elevated or not, whatever its
// token says (the descriptor is built afresh, the probe forgotten); and the
// platform as one that keeps descriptors, as if a probe had shown it.
void take_as_elevated_for_tests(bool elevated);
// Test builds only: the platform taken as one that keeps descriptors.
void take_descriptors_as_kept_for_tests();
#endif
