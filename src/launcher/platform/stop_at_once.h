// The one way the launcher ends when it can no longer trust its own state.
#pragma once

// Status of a stop at once (an overflowing buffer, a failed widening, a
// failed expansion of a path it cannot do without): neither success (0) nor
// a reported failure (2). The value Windows gives its own fail-fast stops.
constexpr unsigned long stop_at_once_status = 0xC0000409UL;

// Ends the process at once with stop_at_once_status: no cleanup, no message.
[[noreturn]] void stop_at_once();
