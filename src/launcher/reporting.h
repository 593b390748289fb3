// How the launcher reports a failure and ends.
#pragma once

// Status of a stop at once (an overflowing buffer, a failed widening, a
// failed expansion of a path it cannot do without): neither success (0) nor
// a reported failure (2). The value Windows gives its own fail-fast stops.
constexpr unsigned long stop_at_once_status = 0xC0000409UL;

// Status after every reported failure.
constexpr int reported_failure_status = 2;

[[noreturn]] void fail_with_message(const char *text);
[[noreturn]] void fail_with_system_error(const char *text, unsigned long code);
[[noreturn]] void fail_to_expand_path_template(const wchar_t *path_template);
[[noreturn]] void stop_at_once();
