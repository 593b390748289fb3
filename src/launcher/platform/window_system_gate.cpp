#include "platform/window_system_gate.h"

#include "platform/timings.h"

#include <windows.h>

#include <atomic>

// Statically initialised, so that the gate needs no set-up before either
// side reaches it; `opened` is also read without the lock, so that an open
// gate costs its openers nothing.
namespace {

SRWLOCK gate_lock = SRWLOCK_INIT;
CONDITION_VARIABLE gate_opened = CONDITION_VARIABLE_INIT;
std::atomic<bool> opened{false};

}  // namespace

void open_window_system_gate()
{
    if (opened.load())
        return;
    AcquireSRWLockExclusive(&gate_lock);
    opened.store(true);
    ReleaseSRWLockExclusive(&gate_lock);
    WakeAllConditionVariable(&gate_opened);
}

void wait_at_window_system_gate()
{
    const ULONGLONG until = GetTickCount64() + timings.window_system_hold;
    AcquireSRWLockExclusive(&gate_lock);
    for (ULONGLONG now = GetTickCount64(); !opened.load() && now < until; now = GetTickCount64())
        SleepConditionVariableSRW(&gate_opened, &gate_lock, static_cast<DWORD>(until - now), 0);
    ReleaseSRWLockExclusive(&gate_lock);
}
