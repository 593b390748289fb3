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
#include "splash_screen.h"

#include <windows.h>

#ifdef NDEBUG
#error "the launcher keeps its assertions: build it without NDEBUG"
#endif

// Each step is the next of the launcher's life; a failure in set-up ends it
// before anything is written to disk.
unsigned long run_sequence(int argument_count, wchar_t **arguments)
{
    launcher_argument_count = argument_count;
    launcher_arguments = arguments;

    target_directory[0] = L'\0';
    if (!expand_path_template(target_directory, target_template, path_capacity))
        fail_to_expand_path_template(target_template);
    if (cached_mode)
        choose_cached_folders();

    if (!SetConsoleCtrlHandler(console_event_handler, TRUE))
        fail_with_message("Error, failed to register signal handler.");

    open_payload_reader(find_payload());

    show_splash_screen();

    if (!cached_mode || !use_cached_folder()) {
        set_unpacking(true);
        unpack_payload();
        finish_payload_frame();
        set_unpacking(false);
        if (cached_mode)
            publish_cached_folder();
    }

    set_child_environment();
    wait_for_splash_screen();
    // Giving the decoder's window back takes Wine tens of milliseconds: it
    // overlaps the child's start instead of delaying it.
    const DWORD status = run_child(close_payload_reader);
    dismiss_splash_screen();
    cleanup();
    return status;
}
