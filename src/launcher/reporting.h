// How the launcher reports a failure and ends.
#pragma once

// Status of a stop at once (an overflowing buffer, a failed widening, a
// failed expansion of a path it cannot do without): neither success (0) nor
// a reported failure (2). The value Windows gives its own fail-fast stops.
constexpr unsigned long stop_at_once_status = 0xC0000409UL;

// Status after every reported failure.
constexpr int reported_failure_status = 2;

// Status of a run cut short by a console event or the end of the session:
// the one Windows gives a process ended by Ctrl+C.
constexpr unsigned long interrupted_status = 0xC000013AUL;

constexpr char decode_failure_text[] = "Error, couldn't decode attached data.";

[[noreturn]] void fail_with_message(const char *text);
[[noreturn]] void fail_with_system_error(const char *text, unsigned long code);
[[noreturn]] void fail_with_path_message(const char *before, const wchar_t *path, const char *after);
[[noreturn]] void fail_to_expand_path_template(const wchar_t *path_template);
[[noreturn]] void stop_at_once();

// Writes `text` to standard error whole: UTF-8 on a pipe or file, wide on a console.
void write_wide_to_standard_error(const wchar_t *text);
