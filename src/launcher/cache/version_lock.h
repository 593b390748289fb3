// One unpacking of a version for many starts: the first start that finds no
// whole copy holds the version's lock while it unpacks and publishes; the
// others wait for it with their splash up, then start from its copy.
#pragma once

// What a wait for the version lock came to.
enum class lock_outcome {
    taken,         // this start holds the lock until release_version_lock
    gone_without,  // no lock, and this start unpacks a copy of its own, as every start would without one
    interrupted,   // the run was interrupted meanwhile
};

// Main thread: waits for the lock of `version_folder`, beside it in the product's folder.
// Gone without in three cases, each named in the debugger's log: a lock
// that cannot be made (no path fits, no owner-only security), one refused
// otherwise than by a holder for longer than the lock's patience (an
// access denied), and one that another start has held for the whole of the
// lock's wait (a start that hangs). Taken again when already held.
lock_outcome take_version_lock(const wchar_t *version_folder);

// Lets go of the lock, if held, so that the next start takes it; any number of times.
void release_version_lock();
