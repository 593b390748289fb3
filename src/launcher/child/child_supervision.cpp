#include "child/child_supervision.h"

#include "platform/owned_handle.h"
#include "control/run_context.h"
#include "control/reporting.h"
#include "child/child_command_line.h"
#include "child/run_end.h"
#include "splash/splash_screen.h"

#include <windows.h>

namespace {

// The first wait is bounded even without a splash, so that a splash that
// is gone before the child starts is noticed at once.
constexpr DWORD first_wait_ms = 50;
constexpr DWORD splash_poll_ms = 50;

// The supervision's own state: the child's job, written once by the main
// thread and never closed: the job ends the child when the launcher's last
// handle to it goes, a killed launcher included.
struct supervision_state {
    HANDLE job = nullptr;
};

supervision_state supervision;

// Its own children may leave the job without a word: an editor that opens a
// browser keeps it. A job that cannot be made or joined (a parent's job that
// forbids it) leaves the child outside, as without one.
void join_child_job(HANDLE process)
{
    owned_handle job(CreateJobObjectW(nullptr, nullptr));
    if (!job.valid())
        return;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK;
    if (SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits) &&
        AssignProcessToJobObject(job.get(), process))
        supervision.job = job.release();
}

// Suspended, so that it never runs before it is in its job and supervised.
bool create_child(wchar_t *command_line, PROCESS_INFORMATION &process)
{
    STARTUPINFOW startup = {};
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.cb = sizeof startup;
    return CreateProcessW(the_run.child_executable_path,                     // lpApplicationName
                          command_line,                              // lpCommandLine
                          nullptr, nullptr,                          // process, thread security
                          TRUE,                                      // bInheritHandles
                          NORMAL_PRIORITY_CLASS | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT,  // dwCreationFlags
                          child_environment_block(),                 // lpEnvironment
                          nullptr,                                   // lpCurrentDirectory: the launcher's own
                          &startup, &process) != 0;
}

}  // namespace

// Under child_start_lock, so that an interruption either finds the child in
// child_process or keeps it from starting at all. The handle returned is the
// one only this thread waits on: a duplicate, since cleanup on another thread
// may take the original out of child_process and close it at any moment.
// Should the duplicate fail, the original stays private to this thread, and
// an interruption then removes the directory without stopping the child (its
// job still ends it with the launcher).
child_start start_child(wchar_t *command_line, HANDLE &watched, DWORD &error)
{
    AcquireSRWLockExclusive(&the_run.child_start_lock);
    if (the_run.interrupted.load()) {
        ReleaseSRWLockExclusive(&the_run.child_start_lock);
        return child_start::interrupted;
    }
    PROCESS_INFORMATION process = {};
    if (!create_child(command_line, process)) {
        error = GetLastError();
        ReleaseSRWLockExclusive(&the_run.child_start_lock);
        return child_start::failed;
    }
    const owned_handle thread(process.hThread);
    join_child_job(process.hProcess);
    watched = nullptr;
    if (DuplicateHandle(GetCurrentProcess(), process.hProcess, GetCurrentProcess(), &watched, 0, FALSE,
                        DUPLICATE_SAME_ACCESS))
        the_run.child_process.store(process.hProcess);
    else
        watched = process.hProcess;
    // A child that cannot be resumed would never run, and the launcher would
    // wait for it for ever: it is ended, and its start reported as failed.
    const bool resumed = ResumeThread(thread.get()) != static_cast<DWORD>(-1);
    error = GetLastError();
    if (!resumed)
        TerminateProcess(process.hProcess, 1);
    ReleaseSRWLockExclusive(&the_run.child_start_lock);
    if (!resumed)
        fail_with_system_error(failure_kind::unstartable_program, "Error, couldn't launch child", error);
    return child_start::started;
}

DWORD wait_for_child(HANDLE watched)
{
    const owned_handle own(watched);  // this thread's alone
    DWORD status = 0;
    DWORD timeout = first_wait_ms;
    for (;;) {
        const DWORD waited = WaitForSingleObject(watched, timeout);
        if (!GetExitCodeProcess(watched, &status)) {
            status = 1;
            break;
        }
        if (waited != WAIT_TIMEOUT || status != STILL_ACTIVE)
            break;
        if (splash_awaits_feedback())
            poll_splash_feedback(watched);
        timeout = splash_awaits_feedback() ? splash_poll_ms : INFINITE;
    }
    // Recorded while the child is still in its slot: an interruption that
    // finds the slot empty ends the run with this status, not Ctrl+C's.
    record_child_status(status);
    // Raw: the atomic hands it to whichever thread takes it first.
    HANDLE original = the_run.child_process.exchange(nullptr);
    if (original && original != watched)
        CloseHandle(original);
    return status;
}
