#include "platform/refusal_retries.h"

// Files that another program (a scanner, an indexer, the child's own
// helpers) holds are given about two seconds to be let go: 20 pauses of
// 100 ms, 21 tries in all. What still stands after them stays.
namespace {

constexpr int retries = 20;
constexpr DWORD retry_pause_ms = 100;

}  // namespace

bool retry_while_refused(bool (*attempt)(void *), void *context, bool (*worth_retrying)(DWORD error))
{
    for (int tried = 0;; ++tried) {
        if (attempt(context))
            return true;
        if (tried == retries || (worth_retrying && !worth_retrying(GetLastError())))
            return false;
        Sleep(retry_pause_ms);
    }
}

bool is_passing_refusal(DWORD error)
{
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}
