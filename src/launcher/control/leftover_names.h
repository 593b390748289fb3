// The names launchers give what they leave beside each other, and the
// proof that the launcher behind such a name is gone.
#pragma once

#include <windows.h>

// In TEMP: "onefile_<pid>_<time>" (a per-run directory of the default
// template) and "onefile_<pid>_splash_feedback.tmp" (a feedback file).
constexpr wchar_t leftover_prefix[] = L"onefile_";
constexpr wchar_t feedback_file_template[] = L"{TEMP}\\onefile_{PID}_splash_feedback.tmp";

// Beside a cached version's folder, then "<pid>_<time>": a fresh copy being
// unpacked, and a folder moved aside to be removed.
constexpr wchar_t unpacking_suffix[] = L".unpacking_";
constexpr wchar_t replaced_suffix[] = L".replaced_";
// Beside a cached version's folder, a file: the lock that its unpacking holds.
constexpr wchar_t version_lock_suffix[] = L".onefile_lock";

// Inside a cached version's folder: the record that marks it whole, and the
// marker a launcher running from it holds open ("<pid>_<time>" after it).
constexpr wchar_t completion_record_name[] = L".onefile_complete";
constexpr wchar_t running_marker_name[] = L".onefile_running_";

enum class leftover_kind { none, directory, feedback_file };

// What a name in TEMP is, with the pid and (for a directory) time it carries.
leftover_kind parse_leftover_name(const wchar_t *name, unsigned long long &pid, unsigned long long &time);

// Reads the decimal digits at `at`, leaving it on the first unit after
// them; false when there are none or they overflow.
bool read_decimal(const wchar_t *&at, unsigned long long &value);

// Reads "<pid>_<time>" (decimal, and nothing after it).
bool read_pid_and_time(const wchar_t *text, unsigned long long &pid, unsigned long long &time);

// `text` is `suffix` followed by "<pid>_<time>".
bool read_suffix_pid_and_time(const wchar_t *text, const wchar_t *suffix, unsigned long long &pid,
                              unsigned long long &time);

// Whether the launcher with process id `pid` is certainly gone for
// something created at `created` (FILETIME ticks): no process has that id,
// or the one that has it ended or started after that moment.
bool launcher_is_gone(unsigned long pid, unsigned long long created);

// The proof for a folder whose name says its launcher is gone: it is the
// user's, carries the launcher's own descriptor (a backup copy or another
// tool's folder of the same name does not), and no launcher holds it (a
// launcher holds its folder open without delete sharing while it runs, so
// asked for deletion the system refuses, whatever the name says).
bool folder_of_a_gone_launcher(const wchar_t *path);

// `time` as one count of 100 ns ticks.
unsigned long long filetime_ticks(const FILETIME &time);
