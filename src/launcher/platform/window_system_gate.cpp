#include "platform/window_system_gate.h"

#include "platform/timings.h"

#include <windows.h>

#include <atomic>

// Statically initialised, so that the gate needs no set-up before either
// side reaches it; `opened` is also read without the lock, so that an open
// gate costs its openers nothing.
namespace {

// The gate's state: opened by any thread, waited at by the splash thread.
struct gate_state {
    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE opened_event = CONDITION_VARIABLE_INIT;
    std::atomic<bool> opened{false};
};

gate_state gate;

}  // namespace

void open_window_system_gate()
{
    if (gate.opened.load())
        return;
    AcquireSRWLockExclusive(&gate.lock);
    gate.opened.store(true);
    ReleaseSRWLockExclusive(&gate.lock);
    WakeAllConditionVariable(&gate.opened_event);
}

void wait_at_window_system_gate()
{
    const ULONGLONG until = GetTickCount64() + timings.window_system_hold;
    AcquireSRWLockExclusive(&gate.lock);
    for (ULONGLONG now = GetTickCount64(); !gate.opened.load() && now < until; now = GetTickCount64())
        SleepConditionVariableSRW(&gate.opened_event, &gate.lock, static_cast<DWORD>(until - now), 0);
    ReleaseSRWLockExclusive(&gate.lock);
}
