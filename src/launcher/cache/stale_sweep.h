// Removing what launchers of the same user that are gone left in TEMP, and
// in cached mode beside the version's folder.
#pragma once

// Main thread, once the child runs: starts the sweep on a thread of its own at the lowest
// priority, after the child's start has had the disk (none when the thread cannot be had).
void start_stale_sweep();
// Main thread, once the child has ended: lets the sweep finish within its grace, then stops it
// between entries and waits for its thread.
void stop_stale_sweep();
