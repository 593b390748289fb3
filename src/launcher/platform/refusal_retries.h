// The one retry policy for a removal or a move that the system refuses.
#pragma once

#include <windows.h>

// Runs `attempt(context)` until it succeeds, pausing between tries, for
// about two seconds at most; `worth_retrying`, when given, ends the tries
// early for a failure (GetLastError) that waiting cannot change.
bool retry_while_refused(bool (*attempt)(void *), void *context, bool (*worth_retrying)(DWORD error) = nullptr);

// Access denied, a sharing or a lock violation: what a scanner or an
// indexer holding a fresh file open gives, and lets go of.
bool is_passing_refusal(DWORD error);

// Moves `from` to `to` (MoveFileExW, no flags), retried as long as the
// system refuses it in passing and `worth_retrying` (by default
// is_passing_refusal) agrees.
bool move_while_refused(const wchar_t *from, const wchar_t *to,
                        bool (*worth_retrying)(DWORD error) = is_passing_refusal);
