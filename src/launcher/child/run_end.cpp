#include "child/run_end.h"

#include "splash/feedback_file.h"
#include "extraction/file_extraction.h"
#include "control/launcher_state.h"
#include "platform/own_resources.h"
#include "platform/refusal_retries.h"
#include "platform/running_images.h"
#include "control/reporting.h"
#include "splash/splash_screen.h"
#include "platform/tree_removal.h"

#include <windows.h>

#include <atomic>

// This module owns the cleanup's lock and working state, whether the main
// thread is unpacking, and the status an interrupted run ends with; the
// threads that may end the run (main, console, end of session) share them,
// and they live as long as the process.
namespace {

constexpr DWORD child_grace_ms = 5000;
// Within the time the system gives a console handler.
constexpr DWORD unpacking_stop_wait_ms = 4000;

// One cleanup at a time: a second one (another event, the end of the run)
// waits for the first instead of racing it, then finds nothing to do.
SRWLOCK cleanup_lock = SRWLOCK_INIT;
tree_walk cleanup_walk;  // under cleanup_lock
running_images cleanup_images;  // under cleanup_lock

// What an interrupted run ends with: Ctrl+C's status, unless the child
// ended by itself first, whose status then stands.
std::atomic<DWORD> status_if_interrupted{interrupted_status};

// Whether the main thread is writing files below the per-run directory (or
// putting a cached copy in place), and which thread the main one is.
std::atomic<bool> unpacking{false};
DWORD main_thread_id = 0;

// The child gets its grace to end by itself; if it does not, it is ended
// with Ctrl+C's status, which then is the launcher's too.
void end_child()
{
    AcquireSRWLockExclusive(&child_start_lock);
    HANDLE child = child_process.exchange(nullptr);
    ReleaseSRWLockExclusive(&child_start_lock);
    if (!child)
        return;
    DWORD status = interrupted_status;
    if (WaitForSingleObject(child, child_grace_ms) == WAIT_OBJECT_0 && GetExitCodeProcess(child, &status))
        status_if_interrupted.store(status);
    else
        TerminateProcess(child, interrupted_status);
    CloseHandle(child);
}

// A program file or DLL that a process still running after the child's end
// runs from the folder cannot go before that process ends, which waiting
// a second or two does not bring: it stays, with the folders that hold it,
// for a later launcher's sweep. What anything else holds (a scanner, a
// helper's open file) is retried as before.
bool image_may_stay(HANDLE file)
{
    return is_running_image(cleanup_images, file);
}

bool remove_target_directory_once(void *)
{
    return remove_directory_tree(cleanup_walk, target_directory);
}

// What still stands after the retries stays, and a later launcher's sweep
// removes it. The processes are listed once, at the first file refused as
// an image: the tries that follow do not list them again (a process that
// ends meanwhile lets its files go, and they are simply removed).
void remove_target_directory()
{
    begin_running_images(cleanup_images, target_directory);
    cleanup_walk.image_may_stay = image_may_stay;
    retry_while_refused(remove_target_directory_once, nullptr);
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
    main_thread_id = GetCurrentThreadId();
    set_failure_cleanup(cleanup_after_failure);
}

// While the main thread still unpacks or publishes (it did not stop in the
// time an interruption waits), the folder and its hold stay its own: the
// publish may be moving the folder by that very handle. What stays is a
// later launcher's sweep's.
void cleanup()
{
    AcquireSRWLockExclusive(&cleanup_lock);
    end_child();
    const bool folder_in_use = unpacking.load() && GetCurrentThreadId() != main_thread_id;
    if (!folder_in_use) {
        release_target_directory_hold();
        if (target_directory_created.load())
            remove_target_directory();
    }
    remove_feedback_file();
    ReleaseSRWLockExclusive(&cleanup_lock);
}

void set_unpacking(bool now_unpacking)
{
    unpacking.store(now_unpacking);
}

void record_child_status(DWORD status)
{
    status_if_interrupted.store(status);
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
// system's default handling would race the main thread for it. An event the
// launcher does not know is taken as Ctrl+Break: the system's default would
// end the launcher without removing anything.
//
// A console launcher shares its console with its child, which gets the same
// Ctrl+C or Ctrl+Break and decides what it means: once the child runs, the
// launcher waits on for it and ends with its status, as a shell does.
BOOL WINAPI console_event_handler(DWORD event)
{
    if ((event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) && child_process.load() && is_console_launcher())
        return TRUE;
    interrupt_run();
}
