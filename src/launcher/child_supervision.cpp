#include "child_supervision.h"

#include "child_command_line.h"
#include "feedback_file.h"
#include "launcher_state.h"
#include "reporting.h"
#include "splash_screen.h"
#include "stale_sweep.h"
#include "tree_removal.h"

#include <windows.h>

#include <atomic>

// This module owns the cleanup's lock and working state, the child's job,
// and the status an interrupted run ends with; the threads that may run
// cleanup (main, console, end of session) share them under the lock.
namespace {

// The first wait is bounded even without a splash, so that a splash that
// is gone before the child starts is noticed at once.
constexpr DWORD first_wait_ms = 50;
constexpr DWORD splash_poll_ms = 50;
constexpr DWORD child_grace_ms = 5000;
// Files that another program (a scanner, an indexer, the child's own
// helpers) still holds are given about two seconds to be let go.
constexpr int delete_retries = 20;
constexpr DWORD delete_retry_pause_ms = 100;
// Within the time the system gives a console handler.
constexpr DWORD unpacking_stop_wait_ms = 4000;

// One cleanup at a time: a second one (another event, the end of the run)
// waits for the first instead of racing it, then finds nothing to do.
SRWLOCK cleanup_lock = SRWLOCK_INIT;
tree_walk cleanup_walk;  // under cleanup_lock

// The job that ends the child when the launcher's last handle to it goes,
// a killed launcher included. Written once by the main thread, never closed.
HANDLE child_job = nullptr;

// What an interrupted run ends with: Ctrl+C's status, unless the child
// ended by itself first, whose status then stands.
std::atomic<DWORD> status_if_interrupted{interrupted_status};

// Whether the main thread is writing files below the per-run directory.
std::atomic<bool> unpacking{false};

// Its own children may leave the job without a word: an editor that opens a
// browser keeps it. A job that cannot be made or joined (a parent's job that
// forbids it) leaves the child outside, as without one.
void join_child_job(HANDLE process)
{
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (!job)
        return;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) ||
        !AssignProcessToJobObject(job, process)) {
        CloseHandle(job);
        return;
    }
    child_job = job;
}

// Suspended, so that it never runs before it is in its job and supervised.
bool create_child(PROCESS_INFORMATION &process)
{
    STARTUPINFOW startup = {};
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.cb = sizeof startup;

    wchar_t *command_line = build_child_command_line();
    return CreateProcessW(child_executable_path,                    // lpApplicationName
                          command_line,                             // lpCommandLine
                          nullptr, nullptr,                         // process, thread security
                          TRUE,                                     // bInheritHandles
                          NORMAL_PRIORITY_CLASS | CREATE_SUSPENDED,  // dwCreationFlags
                          nullptr,                                  // lpEnvironment: the launcher's own
                          nullptr,                                  // lpCurrentDirectory: the launcher's own
                          &startup, &process) != 0;
}

// Under the cleanup lock, so that an interruption either finds the child in
// child_process or keeps it from starting at all. Returns the handle that
// only this thread waits on: a duplicate, since cleanup on another thread may
// take the original out of child_process and close it at any moment. Should
// the duplicate fail, the original stays private to this thread, and an
// interruption then removes the directory without stopping the child (its
// job still ends it with the launcher).
HANDLE start_supervised_child(HANDLE &original)
{
    AcquireSRWLockExclusive(&cleanup_lock);
    if (run_interrupted.load()) {
        ReleaseSRWLockExclusive(&cleanup_lock);
        end_interrupted_run();
    }
    PROCESS_INFORMATION process = {};
    if (!create_child(process)) {
        const DWORD error = GetLastError();
        ReleaseSRWLockExclusive(&cleanup_lock);
        fail_with_system_error("Error, couldn't launch child", error);
    }
    join_child_job(process.hProcess);
    HANDLE watched = nullptr;
    if (DuplicateHandle(GetCurrentProcess(), process.hProcess, GetCurrentProcess(), &watched, 0, FALSE,
                        DUPLICATE_SAME_ACCESS))
        child_process.store(process.hProcess);
    else
        watched = process.hProcess;
    ResumeThread(process.hThread);
    CloseHandle(process.hThread);
    ReleaseSRWLockExclusive(&cleanup_lock);
    original = process.hProcess;
    return watched;
}

DWORD wait_for_child(HANDLE watched)
{
    DWORD status = 0;
    DWORD timeout = first_wait_ms;
    for (;;) {
        const DWORD waited = WaitForSingleObject(watched, timeout);
        if (!GetExitCodeProcess(watched, &status))
            return 1;
        if (waited != WAIT_TIMEOUT || status != STILL_ACTIVE)
            return status;
        if (splash_active)
            poll_splash_feedback();
        timeout = splash_active ? splash_poll_ms : INFINITE;
    }
}

// The child gets its grace to end by itself; if it does not, it is ended
// with Ctrl+C's status, which then is the launcher's too.
void end_child()
{
    HANDLE child = child_process.exchange(nullptr);
    if (!child)
        return;
    DWORD status = interrupted_status;
    if (WaitForSingleObject(child, child_grace_ms) == WAIT_OBJECT_0 && GetExitCodeProcess(child, &status))
        status_if_interrupted.store(status);
    else
        TerminateProcess(child, interrupted_status);
    CloseHandle(child);
}

// Up to 21 attempts, 100 ms apart; what still stands after them stays, and a
// later launcher's sweep removes it.
void remove_target_directory()
{
    if (remove_directory_tree(cleanup_walk, target_directory))
        return;
    for (int attempt = 0; attempt < delete_retries; ++attempt) {
        Sleep(delete_retry_pause_ms);
        if (remove_directory_tree(cleanup_walk, target_directory))
            return;
    }
}

}  // namespace

DWORD run_child(void (*once_started)())
{
    HANDLE child = nullptr;
    HANDLE watched = start_supervised_child(child);
    if (once_started)
        once_started();
    start_stale_sweep();
    const DWORD status = wait_for_child(watched);
    status_if_interrupted.store(status);

    if (watched != child) {
        HANDLE original = child_process.exchange(nullptr);
        if (original)
            CloseHandle(original);
    }
    CloseHandle(watched);
    stop_stale_sweep();
    return status;
}

// Safe on every thread, any number of times: one runs at a time, and only
// what the launcher made itself is removed.
void cleanup()
{
    AcquireSRWLockExclusive(&cleanup_lock);
    end_child();
    if (target_directory_created.load())
        remove_target_directory();
    remove_feedback_file();
    ReleaseSRWLockExclusive(&cleanup_lock);
}

void set_unpacking(bool now_unpacking)
{
    unpacking.store(now_unpacking);
}

// Writing stops first (the main thread sees run_interrupted at its next
// chunk), so that nothing is written after the directory is removed.
void interrupt_run()
{
    run_interrupted.store(true);
    for (DWORD waited = 0; unpacking.load() && waited < unpacking_stop_wait_ms; waited += 10)
        Sleep(10);
    cleanup();
    ExitProcess(status_if_interrupted.load());
}

void end_interrupted_run()
{
    unpacking.store(false);
    cleanup();
    ExitProcess(interrupted_status);
}

// The launcher ends itself once cleanup is done, with the run's status; the
// system's default handling would race the main thread for it.
BOOL WINAPI console_event_handler(DWORD event_code)
{
    switch (event_code) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        interrupt_run();
    default:
        return FALSE;
    }
}
