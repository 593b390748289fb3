#include "launcher_state.h"

// The runtime's wide argument vector, taken by the run sequence at its start; element 0 serves PROGRAM.
int launcher_argument_count = 0;
wchar_t **launcher_arguments = nullptr;

// The per-run directory, expanded once by the run sequence before the console handler is registered.
wchar_t target_directory[path_capacity] = {};

// Set by the run sequence just before unpacking; from then on cleanup deletes target_directory.
std::atomic<bool> unpack_started{false};

// The child's process handle while the launcher supervises it; whoever closes
// it first takes it out of the slot with one atomic exchange (run_child or cleanup).
std::atomic<HANDLE> child_process{nullptr};

// Full path of the first unpacked file, set once by unpack_payload; the child is started from it.
wchar_t child_executable_path[child_path_capacity] = {};
