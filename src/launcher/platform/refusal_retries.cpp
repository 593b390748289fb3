#include "platform/refusal_retries.h"

#include "platform/timings.h"

// Files that another program (a scanner, an indexer, the child's own
// helpers) holds are given about two seconds to be let go (the product's
// 20 pauses of 100 ms, 21 tries in all). What still stands after them stays.
bool retry_while_refused(bool (*attempt)(void *), void *context, bool (*worth_retrying)(DWORD error))
{
    for (unsigned long tried = 0;; ++tried) {
        if (attempt(context))
            return true;
        if (tried == timings.refusal_retries || (worth_retrying && !worth_retrying(GetLastError())))
            return false;
        Sleep(timings.refusal_pause);
    }
}

bool is_passing_refusal(DWORD error)
{
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

namespace {

struct move_paths {
    const wchar_t *from, *to;
};

bool move_once(void *context)
{
    const auto &paths = *static_cast<const move_paths *>(context);
    return MoveFileExW(paths.from, paths.to, 0) != FALSE;
}

}  // namespace

bool move_while_refused(const wchar_t *from, const wchar_t *to, bool (*worth_retrying)(DWORD error))
{
    move_paths paths = {from, to};
    return retry_while_refused(move_once, &paths, worth_retrying);
}
