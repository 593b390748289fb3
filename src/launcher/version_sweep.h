// Beside a cached version's folder: what gone launchers left half-done, and
// other versions of the product that nothing runs from.
#pragma once

#include <atomic>

// On the sweep thread; stops between entries once `stopping` is set.
void sweep_cached_versions(const std::atomic<bool> &stopping);
