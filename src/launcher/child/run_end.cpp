#include "child/run_end.h"

#include "splash/feedback_file.h"
#include "extraction/file_extraction.h"
#include "control/run_context.h"
#include "platform/own_resources.h"
#include "platform/owned_handle.h"
#include "platform/refusal_retries.h"
#include "platform/running_images.h"
#include "control/reporting.h"
#include "splash/splash_screen.h"
#include "platform/timings.h"
#include "platform/tree_removal.h"

#include <windows.h>

#include <atomic>

namespace {

// The cleanup's working state, living as long as the process: one cleanup
// at a time, on whichever thread ends the run (main, console, end of
// session). Whether the main thread unpacks, the system's deadline and the
// status an interrupted run ends with are the run context's.
struct cleanup_state {
    // A second cleanup (another event, the end of the run) waits for the
    // first instead of racing it, then finds nothing to do.
    SRWLOCK lock = SRWLOCK_INIT;
    tree_walk walk;           // under lock
    running_images images;    // under lock
};

cleanup_state cleaning;

// What the waits before the removal may still take: the time to the
// deadline less the removal's reserve, or `wanted` when nothing presses.
DWORD within_deadline(DWORD wanted)
{
    const ULONGLONG deadline = the_run.system_deadline.load();
    if (!deadline)
        return wanted;
    const ULONGLONG now = GetTickCount64(), waits_end = deadline - timings.removal_reserve;
    const ULONGLONG left = now >= waits_end ? 0 : waits_end - now;
    return left < wanted ? static_cast<DWORD>(left) : wanted;
}

// A removal refused at the deadline is not tried again: the system is
// about to end the process, and a later launcher's sweep removes the rest.
bool worth_retrying_removal(DWORD)
{
    const ULONGLONG deadline = the_run.system_deadline.load();
    return !deadline || GetTickCount64() < deadline;
}

// The child gets its grace to end by itself (what the system's deadline
// leaves of it); if it does not, it is ended with Ctrl+C's status, which
// then is the launcher's too. A child already gone costs no wait, so that
// the removal has the whole budget.
void end_child()
{
    AcquireSRWLockExclusive(&the_run.child_start_lock);
    // This thread's from here: taken out of the slot, no other finds it.
    const owned_handle child(the_run.child_process.exchange(nullptr));
    ReleaseSRWLockExclusive(&the_run.child_start_lock);
    if (!child.valid())
        return;
    DWORD status = interrupted_status;
    if (WaitForSingleObject(child.get(), within_deadline(timings.child_grace)) == WAIT_OBJECT_0 &&
        GetExitCodeProcess(child.get(), &status))
        the_run.status_if_interrupted.store(status);
    else
        TerminateProcess(child.get(), interrupted_status);
}

// A program file or DLL that a process still running after the child's end
// runs from the folder cannot go before that process ends, which waiting
// a second or two does not bring: it stays, with the folders that hold it,
// for a later launcher's sweep. What anything else holds (a scanner, a
// helper's open file) is retried as before.
bool image_may_stay(HANDLE file)
{
    return is_running_image(cleaning.images, file);
}

bool remove_target_directory_once(void *)
{
    return remove_directory_tree(cleaning.walk, the_run.target_directory);
}

// What still stands after the retries stays, and a later launcher's sweep
// removes it. The processes are listed once, at the first file refused as
// an image: the tries that follow do not list them again (a process that
// ends meanwhile lets its files go, and they are simply removed).
void remove_target_directory()
{
    begin_running_images(cleaning.images, the_run.target_directory);
    cleaning.walk.image_may_stay = image_may_stay;
    retry_while_refused(remove_target_directory_once, nullptr, worth_retrying_removal);
}

// The file being written is let go before the directory is removed; the
// splash goes before a message box can come up in its place.
void cleanup_after_failure()
{
    close_unpacking_file();
    cleanup();
    dismiss_splash_screen();
}

}  // namespace

// The message writers sit below every step, and this module above them all:
// they reach it through the hook, so that no module reaches up.
void prepare_run_end()
{
    the_run.main_thread_id = GetCurrentThreadId();
    set_failure_cleanup(cleanup_after_failure);
}

// While the main thread still unpacks or publishes (it did not stop in the
// time an interruption waits), the folder and its hold stay its own: the
// publish may be moving the folder by that very handle. What stays is a
// later launcher's sweep's.
void cleanup()
{
    AcquireSRWLockExclusive(&cleaning.lock);
    end_child();
    const bool folder_in_use = the_run.unpacking.load() && GetCurrentThreadId() != the_run.main_thread_id;
    if (!folder_in_use) {
        release_target_directory_hold();
        if (the_run.target_directory_created.load())
            remove_target_directory();
    }
    remove_feedback_file();
    ReleaseSRWLockExclusive(&cleaning.lock);
}

void set_unpacking(bool now_unpacking)
{
    the_run.unpacking.store(now_unpacking);
}

void record_child_status(DWORD status)
{
    the_run.status_if_interrupted.store(status);
}

// Writing stops first (the main thread sees the_run.interrupted at its next
// chunk), so that nothing is written after the directory is removed.
void interrupt_run_by(interruption kind)
{
    if (kind == interruption::with_system_deadline)
        the_run.system_deadline.store(GetTickCount64() + timings.system_deadline);
    the_run.interrupted.store(true);
    const ULONGLONG started = GetTickCount64();
    while (the_run.unpacking.load() && GetTickCount64() - started < within_deadline(timings.unpacking_stop_wait))
        Sleep(timings.stop_poll);
    cleanup();
    ExitProcess(the_run.status_if_interrupted.load());
}

void interrupt_run()
{
    interrupt_run_by(interruption::with_system_deadline);
}

// The file being written (or the finisher's) is let go before the
// directory is removed: nothing more is written into it.
void end_interrupted_run()
{
    close_unpacking_file();
    the_run.unpacking.store(false);
    cleanup();
    ExitProcess(interrupted_status);
}

// The launcher ends itself once cleanup is done, with the run's status; the
// system's default handling would race the main thread for it. An event the
// launcher does not know is taken as Ctrl+Break: the system's default would
// end the launcher without removing anything.
//
// A console launcher shares its console with its child, which gets the same
// Ctrl+C or Ctrl+Break and decides what it means: once the child runs, the
// launcher waits on for it and ends with its status, as a shell does.
BOOL WINAPI console_event_handler(DWORD event)
{
    if ((event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) && the_run.child_process.load() && is_console_launcher())
        return TRUE;
    const bool system_ends_us = event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
    interrupt_run_by(system_ends_us ? interruption::with_system_deadline : interruption::at_leisure);
}
