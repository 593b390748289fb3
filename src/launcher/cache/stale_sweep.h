// Removing what launchers of the same user that are gone left in TEMP, and
// in cached mode beside the version's folder.
#pragma once

void start_stale_sweep();
void stop_stale_sweep();
