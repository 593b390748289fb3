// Beside a cached version's folder: what gone launchers left half-done, and
// other versions of the product that nothing runs from.
#pragma once

#include <atomic>

// On the sweep thread; stops between entries once `stopping` is set.
void sweep_cached_versions(const std::atomic<bool> &stopping);

// Sweep thread: whether the sweep moved a folder aside that it could not remove whole (files
// the child runs from are shared with it).
bool sweep_refused_anything();
// Sweep thread, once the child has ended: tries the removal of those folders again.
void retry_refused_removals();
