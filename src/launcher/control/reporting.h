// How the launcher reports a failure and ends.
#pragma once

// Status after every reported failure.
constexpr int reported_failure_status = 2;

constexpr char decode_failure_text[] = "Error, couldn't decode attached data.";
constexpr char memory_failure_text[] = "Error, couldn't allocate memory.";

// What a reported failure does before the launcher ends: remove what the run
// made. Set once at the start of a run, before anything can fail.
void set_failure_cleanup(void (*cleanup_after_failure)());

// What went wrong, as the person who double-clicked the launcher can act on
// it: the message box adds one sentence of advice by kind under the message.
enum class failure_kind {
    damaged_program,      // the launcher's own file is damaged or cut short
    unwritable_folder,    // the folder it unpacks into cannot be made or written
    unstartable_program,  // the application's program does not start
    out_of_memory,
};

// Each of these ends the process with reported_failure_status once the run's cleanup has run,
// the message on standard output or error and, where that reaches nobody, in a box.
// `text` on standard output.
[[noreturn]] void fail_with_message(failure_kind kind, const char *text);
// `text`, then the system's error `code` and its words, on standard error.
[[noreturn]] void fail_with_system_error(failure_kind kind, const char *text, unsigned long code);
// `before`, `path` and `after`, on standard error.
[[noreturn]] void fail_with_path_message(failure_kind kind, const char *before, const wchar_t *path,
                                         const char *after);
// Says on standard error that `path_template` cannot be expanded, then stops at once (no cleanup, no box).
[[noreturn]] void fail_to_expand_path_template(const wchar_t *path_template);

// Any thread: writes `text` to standard error whole: UTF-8 on a pipe or file, wide on a console.
void write_wide_to_standard_error(const wchar_t *text);
