#include "cache/version_lock.h"

#include "extraction/file_extraction.h"
#include "control/run_context.h"
#include "control/leftover_names.h"
#include "platform/owned_handle.h"
#include "platform/timings.h"
#include "platform/window_system_gate.h"
#include "platform/user_security.h"
#include "platform/wide_text.h"

#include <windows.h>

// The lock is a file beside the version's folder, held open with no sharing
// and deleted when its handle closes: whatever ends its holder, a crash or
// a kill, the system lets go of it, and the next start takes it. It lies in
// the product's folder, which is the user's own, so another account can
// neither hold it nor plant it.
namespace {

// The lock's state, the main thread's alone, living as long as the process.
struct version_lock_state {
    owned_handle file;            // held from take_version_lock until release_version_lock
    wchar_t path[path_capacity];  // beside the version's folder, written by take_version_lock
};

version_lock_state lock;

HANDLE open_lock(const SECURITY_ATTRIBUTES &owner_only)
{
    SECURITY_ATTRIBUTES attributes = owner_only;
    return CreateFileW(lock.path, GENERIC_WRITE | DELETE, 0, &attributes, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// Going on without the lock is safe (this start unpacks a copy of its own,
// as without a lock) and worth a line in the debugger's log.
lock_outcome go_on_unlocked(const wchar_t *reason)
{
    OutputDebugStringW(reason);
    return lock_outcome::gone_without;
}

}  // namespace

lock_outcome take_version_lock(const wchar_t *version_folder)
{
    if (lock.file.valid())
        return lock_outcome::taken;
    wide_text_buffer path = wide_text_over(lock.path, path_capacity);
    SECURITY_ATTRIBUTES owner_only;
    if (!wide_text_try_append_text(path, version_folder) || !wide_text_try_append_text(path, version_lock_suffix) ||
        !make_owner_only_attributes(owner_only))
        return go_on_unlocked(L"The version lock cannot be made: going on without it.\n");
    create_containing_directories(lock.path);
    const ULONGLONG started = GetTickCount64();
    DWORD refused_ms = 0;
    for (;;) {
        lock.file = owned_handle(open_lock(owner_only));
        if (lock.file.valid())
            return lock_outcome::taken;
        const DWORD error = GetLastError();
        // A holder's file, or one its holder is letting go of this moment.
        const bool held = error == ERROR_SHARING_VIOLATION;
        if (!held && (error != ERROR_ACCESS_DENIED || refused_ms >= timings.lock_refused_patience))
            return go_on_unlocked(L"The version lock is refused or cannot be made: going on without it.\n");
        if (held && GetTickCount64() - started >= timings.lock_wait)
            return go_on_unlocked(L"The version lock's holder did not finish in time: going on without the lock.\n");
        if (the_run.interrupted.load())
            return lock_outcome::interrupted;
        // Another start unpacks this version: the splash shows meanwhile.
        open_window_system_gate();
        Sleep(timings.lock_poll);
        if (!held)
            refused_ms += timings.lock_poll;
    }
}

void release_version_lock()
{
    lock.file.close();
}
