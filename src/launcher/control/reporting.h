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

[[noreturn]] void fail_with_message(failure_kind kind, const char *text);
[[noreturn]] void fail_with_system_error(failure_kind kind, const char *text, unsigned long code);
[[noreturn]] void fail_with_path_message(failure_kind kind, const char *before, const wchar_t *path,
                                         const char *after);
[[noreturn]] void fail_to_expand_path_template(const wchar_t *path_template);

// Writes `text` to standard error whole: UTF-8 on a pipe or file, wide on a console.
void write_wide_to_standard_error(const wchar_t *text);
