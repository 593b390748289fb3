#include "run_sequence.h"

#include "cached_folder.h"
#include "child_command_line.h"
#include "child_supervision.h"
#include "file_extraction.h"
#include "launcher_identity.h"
#include "launcher_state.h"
#include "path_template.h"
#include "payload_reader.h"
#include "reporting.h"
#include "run_end.h"
#include "splash_screen.h"
#include "stale_sweep.h"

#include <windows.h>

#ifdef NDEBUG
#error "the launcher keeps its assertions: build it without NDEBUG"
#endif

void unpack_into_target_directory()
{
    set_unpacking(true);
    if (!unpack_payload())
        end_interrupted_run();
    finish_payload_frame();
    set_unpacking(false);
}

// Each step is the next of the launcher's life; a failure in set-up ends it
// before anything is written to disk.
unsigned long run_sequence(int argument_count, wchar_t **arguments)
{
    launcher_argument_count = argument_count;
    launcher_arguments = arguments;
    prepare_run_end();

    target_directory[0] = L'\0';
    if (!expand_path_template(target_directory, target_template, path_capacity))
        fail_to_expand_path_template(target_template);
    if (cached_mode)
        choose_cached_folders();

    if (!SetConsoleCtrlHandler(console_event_handler, TRUE))
        fail_with_message("Error, failed to register signal handler.");

    open_payload_reader(find_payload());

    show_splash_screen(interrupt_run);

    const bool warm_start = cached_mode && use_cached_folder();
    if (!warm_start) {
        unpack_into_target_directory();
        if (cached_mode)
            publish_cached_folder();
    }

    set_child_environment();
    wchar_t *command_line = build_child_command_line();
    HANDLE child = start_child(command_line);
    if (!child)
        end_interrupted_run();
    // Giving the decoder's window back takes Wine tens of milliseconds: it
    // overlaps the child's start instead of delaying it.
    close_payload_reader();
    start_stale_sweep();
    const DWORD status = wait_for_child(child);
    record_child_status(status);
    stop_stale_sweep();

    dismiss_splash_screen();
    cleanup();
    return status;
}
