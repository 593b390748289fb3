#include "platform/stop_at_once.h"

#include <windows.h>

// No flush, no exit handlers, no cleanup: the process ends where it stands.
// A fixed buffer that would overflow means the launcher can no longer trust
// its own state, so it does nothing more, not even report; what it left is
// the next launcher's stale sweep's.
void stop_at_once()
{
    TerminateProcess(GetCurrentProcess(), stop_at_once_status);
    ExitProcess(stop_at_once_status);
}
