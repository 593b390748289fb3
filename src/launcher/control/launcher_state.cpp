#include "control/launcher_state.h"

#include "platform/wide_text.h"

#include <cwchar>

// The runtime's wide argument vector. Written once by the run sequence at
// its start, on the main thread; read by the path templates (PROGRAM) and
// the child's environment (OSTRAL_ORIGINAL_ARGV0). The runtime owns it; it
// lives as long as the process.
int launcher_argument_count = 0;
wchar_t **launcher_arguments = nullptr;

// Whether this run uses a version's folder: the build's cached mode, unless
// the run sequence found the folder unsafe and fell back to a per-run one.
// Written by the main thread before the console handler is registered; read
// by extraction, the cached folders and the sweep thread.
std::atomic<bool> cached_run{false};

// The per-run directory. Written on the main thread before the console
// handler is registered, and never after: by the run sequence (the target
// template's expansion) and, in cached mode, by choose_cached_folders (the
// fresh sibling a cold start unpacks into). Read by extraction, the cached
// folders and cleanup, on any thread. Lives as long as the process.
wchar_t target_directory[path_capacity] = {};

// Whether cleanup removes target_directory: set by extraction (main thread)
// once it has created the directory itself, cleared by the cached folders
// (main thread) when the directory has become the version's folder. Read by
// cleanup on any thread. A directory that stood before is never the run's.
std::atomic<bool> target_directory_created{false};

// The per-run directory held open without delete sharing, from its creation
// by extraction (main thread) until the run lets it go (cleanup on any
// thread, or the cached folders before they move it): another launcher's
// sweep that asks for it for deletion is refused, the proof that this
// launcher lives. The system closes it however the launcher ends.
std::atomic<HANDLE> target_directory_hold{nullptr};

// Set by the first console event or the end of the session, on the thread
// that got it; read by the main thread, which stops unpacking at the next
// chunk and starts no child once it is set. Never cleared.
std::atomic<bool> run_interrupted{false};

// Held by the main thread while it starts the child (and checks
// run_interrupted), and by cleanup, on any thread, while it takes the child
// out of child_process: an interruption either finds the child or keeps it
// from starting at all.
SRWLOCK child_start_lock = SRWLOCK_INIT;

// The child's process handle while the launcher supervises it. Stored by
// child supervision (main thread, under child_start_lock); whoever closes it
// first takes it out of the slot with one atomic exchange (the end of the
// wait on the main thread, or cleanup on any thread).
std::atomic<HANDLE> child_process{nullptr};

// Full path of the file the child is started from. Written on the main
// thread through set_child_executable, by extraction (the first record) or
// the cached folders (a warm start, or a copy put in place); read by child
// supervision on the main thread. Lives as long as the process.
wchar_t child_executable_path[child_path_capacity] = {};

// The folder the child runs from, which {APP_DIR} names in its fixed
// arguments and variables: written with child_executable_path, by the same
// writers; read by the child's command line on the main thread.
wchar_t child_folder[path_capacity] = {};

// The payload's data bytes unpacked so far (written, or decoded for a file
// linked from an earlier version). Added to by extraction on the main
// thread, chunk by chunk; read by the splash thread, which draws them.
std::atomic<std::uint64_t> unpacked_data_bytes{0};

// A path that does not fit stops the launcher at once, as every path it needs.
void set_child_executable(const wchar_t *folder, const wchar_t *name)
{
    wide_text_buffer path = wide_text_over(child_executable_path, child_path_capacity);
    wide_text_join_path(path, folder, name);
    wide_text_copy(child_folder, path_capacity, folder);
}

void release_target_directory_hold()
{
    // Raw: an atomic that any thread ending the run may take it from.
    HANDLE hold = target_directory_hold.exchange(nullptr);
    if (hold)
        CloseHandle(hold);
}

namespace {

// The main thread's, for move_held_target_directory.
alignas(8) unsigned char rename_buffer[sizeof(FILE_RENAME_INFO) + path_capacity * sizeof(wchar_t)];

}  // namespace

bool move_held_target_directory(const wchar_t *destination)
{
    HANDLE hold = target_directory_hold.load();
    if (!hold)
        return MoveFileExW(target_directory, destination, 0) != FALSE;
    const std::size_t length = std::wcslen(destination);
    if (length >= path_capacity)
        return false;
    auto *rename = reinterpret_cast<FILE_RENAME_INFO *>(rename_buffer);
    rename->ReplaceIfExists = FALSE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(length * sizeof(wchar_t));
    std::wmemcpy(rename->FileName, destination, length + 1);
    return SetFileInformationByHandle(hold, FileRenameInfo, rename, sizeof rename_buffer) != FALSE;
}
