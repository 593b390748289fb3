// Removing what launchers of the same user that are gone left in TEMP.
#pragma once

void start_stale_sweep();
void stop_stale_sweep();

// Whether the launcher with process id `pid` is certainly gone for
// something created at `created` (FILETIME ticks): no process has that id,
// or the one that has it ended or started after that moment.
bool launcher_is_gone(unsigned long pid, unsigned long long created);

// Reads "<pid>_<time>" (decimal, and nothing after it), the tail of the
// names launchers give what they leave behind.
bool read_pid_and_time(const wchar_t *text, unsigned long long &pid, unsigned long long &time);
