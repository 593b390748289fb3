#include "run/run_sequence.h"

#include "cache/cached_folder.h"
#include "child/child_command_line.h"
#include "child/child_supervision.h"
#include "records/earlier_version.h"
#include "extraction/file_extraction.h"
#include "extraction/frame_extraction.h"
#include "control/launcher_identity.h"
#include "control/launcher_state.h"
#include "control/path_template.h"
#include "payload/payload_reader.h"
#include "control/reporting.h"
#include "platform/window_system_gate.h"
#include "child/run_end.h"
#include "splash/splash_screen.h"
#include "cache/stale_sweep.h"
#include "cache/version_lock.h"

#include <windows.h>

#include <cstdio>
#include <cwchar>

namespace {

// Where a run goes whose version folder is refused.
constexpr wchar_t per_run_template[] = L"{TEMP}\\onefile_{PID}_{TIME}";

}  // namespace

#ifdef NDEBUG
#error "the launcher keeps its assertions: build it without NDEBUG"
#endif

// In cached mode the copy is put in place before the unpacking counts as
// over, so that an interruption either removes the fresh copy or finds the
// published folder whole.
void unpack_into_target_directory(bool healing)
{
    set_unpacking(true);
    prepare_directory_creation();
    if (cached_run.load())
        prepare_earlier_version(cached_version_folder());
    // A payload of frames is decoded on several threads, a cached copy's
    // too unless its list must be checked entry by entry; one frame in one
    // stream.
    const payload_format::frame_index *frames = payload_frames();
    if (frames && (!cached_run.load() || plan_copy_on_workers())) {
        hand_frames_to_workers();
        if (!unpack_payload_frames(frame_workers_for(frames->frame_count)))
            end_interrupted_run();
    } else if (!unpack_payload()) {
        end_interrupted_run();
    }
    finish_payload_frame();
    if (cached_run.load())
        publish_cached_folder(healing);
    set_unpacking(false);
}

namespace {

// A template carries no identity: the packer gives it one with the
// application. Nothing is guessed in its place.
void read_launcher_identity()
{
    const identity_found found = load_launcher_identity(nullptr);
    if (found == identity_found::missing)
        fail_with_message(failure_kind::damaged_program,
                          "Error, couldn't find the launcher's identity: this is a launcher template, "
                          "which payload-packer build makes into a launcher.");
    if (found == identity_found::damaged) {
        char message[512];
        std::snprintf(message, sizeof message, "Error, the launcher's identity is damaged: %s.",
                      identity_reader::identity_fault_words(identity_damage));
        fail_with_message(failure_kind::damaged_program, message);
    }
    if (found == identity_found::refused)
        fail_with_message(failure_kind::damaged_program, decode_failure_text);
    // A template the packer would not write stops the launcher as one that
    // cannot be expanded does, before anything is looked up.
    const identity_reader::text_span path_template = {reinterpret_cast<const unsigned char *>(target_template),
                                                      std::wcslen(target_template)};
    if (identity_reader::check_target_template(path_template) != identity_reader::template_fault::none)
        fail_to_expand_path_template(target_template);
}

// A version that no start has unpacked yet is unpacked by one of them: the
// others wait for its lock, then find its copy whole. The lock stays taken
// when this start is the one to unpack, until its copy is published.
bool use_cached_folder_once_unpacked()
{
    if (use_cached_folder())
        return true;
    if (take_version_lock(cached_version_folder()) == lock_outcome::interrupted)
        end_interrupted_run();
    if (!use_cached_folder())
        return false;
    release_version_lock();
    return true;
}

bool is_missing_file(DWORD error)
{
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// A cached copy whose child is gone (a cleaner or a scanner took it after
// the check) is healed once: unpacked afresh and put in place, then started.
HANDLE start_child_or_heal(wchar_t *command_line, bool warm_start)
{
    HANDLE child = nullptr;
    DWORD error = 0;
    child_start started = start_child(command_line, child, error);
    if (started == child_start::failed && warm_start && is_missing_file(error)) {
        release_cached_folder();
        if (take_version_lock(cached_version_folder()) == lock_outcome::interrupted)
            end_interrupted_run();
        unpack_into_target_directory(true);
        release_version_lock();
        // The healed copy may be another folder ({APP_DIR} in the child's
        // fixed arguments and variables names the one it runs from).
        set_child_environment();
        command_line = build_child_command_line();
        started = start_child(command_line, child, error);
    }
    if (started == child_start::interrupted)
        end_interrupted_run();
    if (started == child_start::failed)
        fail_with_system_error(failure_kind::unstartable_program, "Error, couldn't launch child", error);
    return child;
}

}  // namespace

// Each step is the next of the launcher's life; a failure in set-up ends it
// before anything is written to disk.
unsigned long run_sequence(int argument_count, wchar_t **arguments)
{
    launcher_argument_count = argument_count;
    launcher_arguments = arguments;
    prepare_run_end();
    read_launcher_identity();

    target_directory[0] = L'\0';
    if (!expand_target_template(target_directory, target_template, path_capacity))
        fail_to_expand_path_template(target_template);
    cached_run.store(cached_mode && choose_cached_folders());
    if (cached_mode && !cached_run.load() && !expand_target_template(target_directory, per_run_template, path_capacity))
        fail_to_expand_path_template(per_run_template);

    if (!SetConsoleCtrlHandler(console_event_handler, TRUE))
        fail_with_message(failure_kind::out_of_memory, "Error, failed to register signal handler.");

    check_child_command_line(target_directory);
    if (cached_run.load())
        check_child_command_line(cached_version_folder());
    open_payload_reader(find_payload());

    show_splash_screen(interrupt_run);

    const bool warm_start = cached_run.load() && use_cached_folder_once_unpacked();
    if (warm_start)
        open_window_system_gate();  // nothing to unpack
    else
        unpack_into_target_directory();
    release_version_lock();

    set_child_environment();
    wchar_t *command_line = build_child_command_line();
    HANDLE child = start_child_or_heal(command_line, warm_start);
    note_child_started();
    // The fresh copy's name is the run's until the child runs from the
    // version's folder; a copy that could not be put in place stays held
    // as the run's own, until cleanup removes it.
    if (cached_run.load() && !target_directory_created.load())
        release_target_directory_hold();
    // Giving the decoder's window back takes Wine tens of milliseconds: it
    // overlaps the child's start instead of delaying it.
    close_payload_reader();
    start_stale_sweep();
    const DWORD status = wait_for_child(child);
    stop_stale_sweep();

    dismiss_splash_screen();
    cleanup();
    wait_for_window_system_start();
    return status;
}
