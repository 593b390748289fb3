// The run's context: where the run stands, in one place. It holds what
// more than one module reads or writes, and what a thread that a module does
// not own (the console handler, the session window's thread, the sweep)
// must see of another's work. Each field says who writes it, on which
// thread, and how long it lives; a new writer changes its comment.
//
// What one module alone uses stays in that module, grouped in one
// commented struct at its top (the payload reader's ring and its threads,
// the splash window, the cleanup's walk), and is reached through that
// module's functions only.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

// Capacities in UTF-16 code units, the terminator included.
constexpr std::size_t path_capacity = 4096;
constexpr std::size_t child_path_capacity = 1024;
constexpr std::size_t launcher_path_capacity = 4097;
constexpr std::size_t command_line_capacity = 32767;  // CreateProcessW's limit

// Status of a run cut short by a console event or the end of the session:
// the one Windows gives a process ended by Ctrl+C.
constexpr unsigned long interrupted_status = 0xC000013AUL;

// Whether the splash is wanted on the screen: pending until the splash
// thread has put it up (shown) or found it cannot (failed), or the main
// thread has dismissed it (abandoned), whichever comes first.
enum class splash_outcome : int { pending, shown, failed, abandoned };

struct run_context {
    // The runtime's wide argument vector. Written once by the run sequence
    // at its start, on the main thread; read by the path templates (PROGRAM)
    // and the child's environment (OSTRAL_ORIGINAL_ARGV0). The runtime owns
    // it; it lives as long as the process.
    int argument_count = 0;
    wchar_t **arguments = nullptr;

    // Which thread the main one is: written by the run's end as the run
    // begins (prepare_run_end), before any other thread starts; read by
    // cleanup on any thread, which leaves the folder alone while the main
    // thread still writes it.
    DWORD main_thread_id = 0;

    // Whether this run uses a version's folder: the build's cached mode,
    // unless the run sequence found the folder unsafe and fell back to a
    // per-run one. Written by the main thread before the console handler is
    // registered; read by extraction, the cached folders and the sweep thread.
    std::atomic<bool> cached_run{false};

    // The per-run directory. Written on the main thread before the console
    // handler is registered, and never after: by the run sequence (the
    // target template's expansion) and, in cached mode, by
    // choose_cached_folders (the fresh sibling a cold start unpacks into).
    // Read by extraction, the cached folders and cleanup, on any thread.
    // Lives as long as the process.
    wchar_t target_directory[path_capacity] = {};

    // The version's folder in cached mode, the target template's expansion:
    // written by choose_cached_folders on the main thread before the
    // console handler is registered; read by the cached folders and the
    // version lock (main thread) and the sweep thread. Empty otherwise.
    wchar_t version_folder[path_capacity] = {};

    // Whether cleanup removes target_directory: set by extraction once it
    // has created the directory itself (the main thread, or for a payload of
    // frames the worker that gets there first, under the workers' directory
    // lock), cleared by the cached folders (main thread) when the directory
    // has become the version's folder. Read by cleanup on any thread. A
    // directory that stood before is never the run's.
    std::atomic<bool> target_directory_created{false};

    // The per-run directory held open without delete sharing, from its
    // creation by extraction (on the thread that sets
    // target_directory_created) until the run lets it go
    // (cleanup on any thread, or the cached folders before they move it):
    // another launcher's sweep that asks for it for deletion is refused, the
    // proof that this launcher lives. The system closes it however the
    // launcher ends.
    std::atomic<HANDLE> target_directory_hold{nullptr};

    // Whether the main thread is writing files below the per-run directory
    // (or putting a cached copy in place): set and cleared by the run
    // sequence's unpacking step, cleared by end_interrupted_run (main
    // thread); read by an interruption on the console's or the session
    // window's thread, which waits for it to clear before it removes the
    // directory, and by cleanup, which leaves the folder to the main thread
    // while it is set.
    std::atomic<bool> unpacking{false};

    // Set by the first console event or the end of the session, on the
    // thread that got it; read by the main thread (and a payload of frames'
    // workers), which stops unpacking at the next chunk, stops waiting for
    // the version lock and starts no child once it is set. Never cleared.
    std::atomic<bool> interrupted{false};

    // When the system ends the process whatever it does (a closed console,
    // a logoff, a shutdown, the session's end): the tick count by which the
    // cleanup must be done, or 0 when nothing presses. Written by the
    // interrupting thread before its cleanup; read by cleanup (its waits and
    // its retries) on whichever thread runs it.
    std::atomic<ULONGLONG> system_deadline{0};

    // What an interrupted run ends with: Ctrl+C's status, unless the child
    // ended by itself first, whose status then stands. Written by child
    // supervision when the child ends (main thread) and by cleanup when it
    // waits the child out (any thread); read by the interruption as it ends
    // the process.
    std::atomic<DWORD> status_if_interrupted{interrupted_status};

    // Held by the main thread while it starts the child (and checks
    // `interrupted`), and by cleanup, on any thread, while it takes the
    // child out of child_process: an interruption either finds the child or
    // keeps it from starting at all.
    SRWLOCK child_start_lock = SRWLOCK_INIT;

    // The child's process handle while the launcher supervises it. Stored
    // by child supervision (main thread, under child_start_lock); whoever
    // closes it first takes it out of the slot with one atomic exchange (the
    // end of the wait on the main thread, or cleanup on any thread). Read by
    // the console handler, which lets a console child answer Ctrl+C itself.
    std::atomic<HANDLE> child_process{nullptr};

    // Full path of the file the child is started from. Written through
    // set_child_executable, by extraction (the first record: the main
    // thread, or the frame worker that reads it, under the workers'
    // directory lock, before the main thread joins them) or the cached
    // folders (main thread: a warm start, or a copy put in place); read by
    // child supervision and the failure reports on the main thread. Lives as
    // long as the process.
    wchar_t child_executable_path[child_path_capacity] = {};

    // The folder the child runs from, which {APP_DIR} names in its fixed
    // arguments and variables: written with child_executable_path, by the
    // same writers; read by the child's command line on the main thread.
    wchar_t child_folder[path_capacity] = {};

    // Set by the main thread once the child runs (note_child_started), never
    // cleared; read by the splash thread: from then on a feedback file that
    // is gone means the splash is not wanted, and the progress count is final.
    std::atomic<bool> child_running{false};

    // The payload's data bytes unpacked so far (written, or decoded for a
    // file linked from an earlier version). Added to by extraction on the
    // main thread (and its frame workers), chunk by chunk; read by the
    // splash thread, which draws them.
    std::atomic<std::uint64_t> unpacked_data_bytes{0};

    // The splash's outcome: settled once, by one compare-exchange, by the
    // splash thread (shown, failed) or the main thread (abandoned), so that
    // a splash dismissed before its image was ready never comes up at all.
    // Read by both; lives as long as the process.
    std::atomic<splash_outcome> splash{splash_outcome::pending};

    // The splash feedback file's path in TEMP: written by the main thread
    // when it creates the file, before the splash thread starts; read by
    // the splash thread and by cleanup on any thread.
    wchar_t feedback_file_path[path_capacity] = {};

    // Whether that file is the launcher's own (created by it, or its own
    // leftover), which only then is removed at the end: set by the main
    // thread when it creates the file; read by the splash thread; taken by
    // cleanup, on any thread, with one exchange.
    std::atomic<bool> feedback_file_created{false};
};

// The one run of this process.
extern run_context the_run;

// Closes the_run.target_directory_hold, if held, so that the directory can be removed; any thread.
void release_target_directory_hold();

// Renames the held target directory to `destination` (which must not exist) on its handle, so
// that its name cannot pass to another folder between a check and the move (by name when not
// held); main thread; false when the system refuses or `destination` does not fit.
bool move_held_target_directory(const wchar_t *destination);

// Sets the child's path to `folder` + "\" + `name` and its folder to `folder` (main thread, or a
// frame worker as the field says); a path that does not fit ends the process at once.
void set_child_executable(const wchar_t *folder, const wchar_t *name);
