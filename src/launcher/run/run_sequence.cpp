#include "run/run_sequence.h"

#include "cache/cached_folder.h"
#include "child/child_command_line.h"
#include "child/child_supervision.h"
#include "records/earlier_version.h"
#include "extraction/file_extraction.h"
#include "extraction/frame_extraction.h"
#include "control/launcher_identity.h"
#include "control/run_context.h"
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
child_copy unpack_into_target_directory(bool healing)
{
    set_unpacking(true);
    prepare_directory_creation();
    if (the_run.cached_run.load())
        prepare_earlier_version(cached_version_folder());
    // A payload of frames is decoded on several threads, a cached copy's
    // too unless its list must be checked entry by entry; one frame in one
    // stream.
    const payload_format::frame_index *frames = payload_frames();
    if (frames && (!the_run.cached_run.load() || plan_copy_on_workers())) {
        hand_frames_to_workers();
        if (!unpack_payload_frames(frame_workers_for(frames->frame_count), splash_awaits_feedback()))
            end_interrupted_run();
    } else if (!unpack_payload()) {
        end_interrupted_run();
    }
    finish_payload_frame();
    child_copy copy = child_copy::per_run;
    if (the_run.cached_run.load())
        copy = publish_cached_folder(healing) == publish_outcome::in_place ? child_copy::put_in_place
                                                                           : child_copy::own_copy;
    set_unpacking(false);
    return copy;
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
                      identity_reader::identity_fault_words(identity.damage));
        fail_with_message(failure_kind::damaged_program, message);
    }
    if (found == identity_found::refused)
        fail_with_message(failure_kind::damaged_program, decode_failure_text);
    // A template the packer would not write stops the launcher as one that
    // cannot be expanded does, before anything is looked up.
    const identity_reader::text_span path_template = {reinterpret_cast<const unsigned char *>(identity.target_template),
                                                      std::wcslen(identity.target_template)};
    if (identity_reader::check_target_template(path_template) != identity_reader::template_fault::none)
        fail_to_expand_path_template(identity.target_template);
}

// Which folder the run unpacks into.
enum class run_mode {
    per_run,                    // the target template names one folder per run
    cached,                     // one folder per version, and a fresh sibling of it for a cold start
    per_run_instead_of_cached,  // the version's folder is refused: a per-run folder in TEMP
};

// The target template's expansion; in cached mode, the version's folder
// unless it is refused. Written before the console handler is registered,
// so that every thread reads these folders as they stay.
run_mode choose_target_directory()
{
    the_run.target_directory[0] = L'\0';
    if (!expand_target_template(the_run.target_directory, identity.target_template, path_capacity))
        fail_to_expand_path_template(identity.target_template);
    if (!identity.cached_mode)
        return run_mode::per_run;
    if (choose_cached_folders()) {
        the_run.cached_run.store(true);
        return run_mode::cached;
    }
    if (!expand_target_template(the_run.target_directory, per_run_template, path_capacity))
        fail_to_expand_path_template(per_run_template);
    return run_mode::per_run_instead_of_cached;
}

// From here on a console event interrupts the run and cleans up.
void register_console_handler()
{
    if (!SetConsoleCtrlHandler(console_event_handler, TRUE))
        fail_with_message(failure_kind::out_of_memory, "Error, failed to register signal handler.");
}

// A caller's line too long for the child is reported before anything is
// unpacked, for every folder the child may run from.
void check_child_command_lines(run_mode mode)
{
    check_child_command_line(the_run.target_directory);
    if (mode == run_mode::cached)
        check_child_command_line(cached_version_folder());
}

// Whether a cached copy is there to start from.
enum class copy_search {
    found,        // whole: the child runs from it, its marker held
    must_unpack,  // none whole: this start unpacks one, holding the version lock unless it went without
};

// A version that no start has unpacked yet is unpacked by one of them: the
// others wait for its lock, then find its copy whole. The lock stays taken
// when this start is the one to unpack, until its copy is published.
copy_search find_cached_copy()
{
    const wchar_t *child_name = nullptr;
    if (look_at_cached_copy(child_name) == cached_copy::whole) {
        run_from_cached_copy(child_name);
        return copy_search::found;
    }
    if (take_version_lock(cached_version_folder()) == lock_outcome::interrupted)
        end_interrupted_run();
    if (look_at_cached_copy(child_name) != cached_copy::whole)
        return copy_search::must_unpack;
    release_version_lock();
    run_from_cached_copy(child_name);
    return copy_search::found;
}

// A warm start unpacks nothing; every other start unpacks, and a cold start
// of a cached copy puts it in place.
child_copy make_child_copy(run_mode mode)
{
    const bool warm = mode == run_mode::cached && find_cached_copy() == copy_search::found;
    child_copy copy = child_copy::warm;
    if (warm)
        open_window_system_gate();  // nothing to unpack
    else
        copy = unpack_into_target_directory();
    release_version_lock();
    return copy;
}

bool is_missing_file(DWORD error)
{
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// The child's environment and line, with {APP_DIR} the folder it runs from.
wchar_t *prepare_child()
{
    set_child_environment();
    return build_child_command_line();
}

// A cached copy whose child is gone (a cleaner or a scanner took it after
// the check) is healed once: unpacked afresh and put in place, then
// started; `copy` then says where the healed copy is.
HANDLE start_child_or_heal(child_copy &copy)
{
    HANDLE child = nullptr;
    DWORD error = 0;
    child_start started = start_child(prepare_child(), child, error);
    if (started == child_start::failed && copy == child_copy::warm && is_missing_file(error)) {
        release_cached_folder();
        if (take_version_lock(cached_version_folder()) == lock_outcome::interrupted)
            end_interrupted_run();
        copy = unpack_into_target_directory(true);
        release_version_lock();
        // The healed copy may be another folder ({APP_DIR} in the child's
        // fixed arguments and variables names the one it runs from).
        started = start_child(prepare_child(), child, error);
    }
    if (started == child_start::interrupted)
        end_interrupted_run();
    if (started == child_start::failed)
        fail_with_system_error(failure_kind::unstartable_program, "Error, couldn't launch child", error);
    return child;
}

// The fresh copy's name is the run's until the child runs from the
// version's folder; a copy that could not be put in place stays held as
// the run's own, until cleanup removes it.
void let_go_of_fresh_copy(child_copy copy)
{
    if (copy == child_copy::warm || copy == child_copy::put_in_place)
        release_target_directory_hold();
}

// Other launchers' leftovers are swept while the child runs.
DWORD supervise_child(HANDLE child)
{
    start_stale_sweep();
    const DWORD status = wait_for_child(child);
    stop_stale_sweep();
    return status;
}

// The splash goes, then what the run made.
void end_run()
{
    dismiss_splash_screen();
    cleanup();
    wait_for_window_system_start();
}

}  // namespace

// Each step is the next of the launcher's life; a failure in set-up ends it
// before anything is written to disk.
unsigned long run_sequence(int argument_count, wchar_t **arguments)
{
    the_run.argument_count = argument_count;
    the_run.arguments = arguments;
    prepare_run_end();
    read_launcher_identity();
    const run_mode mode = choose_target_directory();
    register_console_handler();
    check_child_command_lines(mode);
    open_payload_reader(find_payload());
    show_splash_screen(interrupt_run);

    child_copy copy = make_child_copy(mode);
    HANDLE child = start_child_or_heal(copy);
    note_child_started();
    let_go_of_fresh_copy(copy);
    // Giving the decoder's window back takes Wine tens of milliseconds: it
    // overlaps the child's start instead of delaying it.
    close_payload_reader();
    const DWORD status = supervise_child(child);

    end_run();
    return status;
}
