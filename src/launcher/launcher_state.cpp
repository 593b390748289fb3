#include "launcher_state.h"

// The runtime's wide argument vector, taken by the run sequence at its start; element 0 serves PROGRAM.
int launcher_argument_count = 0;
wchar_t **launcher_arguments = nullptr;

// The per-run directory, expanded once by the run sequence before the console handler is registered.
wchar_t target_directory[path_capacity] = {};

// Cached mode only: the version's folder, the target template's expansion;
// target_directory is then the fresh sibling that a cold start unpacks into.
wchar_t cached_directory[path_capacity] = {};

// Set by unpack_payload once it has created the per-run directory itself;
// only then does any cleanup remove it (a directory that stood before is not ours).
std::atomic<bool> target_directory_created{false};

// Set by the first console event or end of the session; the main thread
// stops unpacking at the next chunk and starts no child once it is set.
std::atomic<bool> run_interrupted{false};

// The child's process handle while the launcher supervises it; whoever closes
// it first takes it out of the slot with one atomic exchange (run_child or cleanup).
std::atomic<HANDLE> child_process{nullptr};

// Full path of the first unpacked file, set once by unpack_payload; the child is started from it.
wchar_t child_executable_path[child_path_capacity] = {};

// The launcher's own module path, filled by the first get_launcher_path that succeeds.
wchar_t launcher_path[launcher_path_capacity] = {};

// The child's command line, built once by build_child_command_line; writable, as CreateProcessW wants.
wchar_t child_command_line[command_line_capacity] = {};

// The splash window, from when the splash thread has put it up until it destroys it (splash thread only).
HWND splash_window = nullptr;

// Set once the feedback file is created (or tried); cleared when the child has removed it (main thread only).
bool splash_active = false;

// "{TEMP}\onefile_{PID}_splash_feedback.tmp", expanded by show_splash_screen.
wchar_t feedback_file_path[path_capacity] = {};

// Set by show_splash_screen when the feedback file is the launcher's own
// (created by it, or its own leftover); only then is it removed at the end.
std::atomic<bool> feedback_file_created{false};
