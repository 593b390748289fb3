// One unpacking of a version for many starts: the first start that finds no
// whole copy holds the version's lock while it unpacks and publishes; the
// others wait for it with their splash up, then start from its copy.
#pragma once

// Waits for the lock of `version_folder`, beside it in the product's folder.
// False when the run was interrupted meanwhile. A lock that cannot be made
// at all (no such folder can be made, an access refused) is gone without:
// each start then unpacks on its own, as without a lock.
bool take_version_lock(const wchar_t *version_folder);

void release_version_lock();
