// One unpacking of a version for many starts: the first start that finds no
// whole copy holds the version's lock while it unpacks and publishes; the
// others wait for it with their splash up, then start from its copy.
#pragma once

// Waits for the lock of `version_folder`, beside it in the product's folder.
// False when the run was interrupted meanwhile. True with the lock, and true
// without it in three cases, each named in the debugger's log: a lock that
// cannot be made (no path fits, no owner-only security), one refused
// otherwise than by a holder for longer than the lock's patience (an
// access denied), and one that another start has held for the whole of the
// lock's wait (a start that hangs). Without the lock, this start unpacks
// a copy of its own, as every start would without a lock.
bool take_version_lock(const wchar_t *version_folder);

void release_version_lock();
