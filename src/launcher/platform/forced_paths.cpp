#include "platform/forced_paths.h"

#include <cwchar>

// Constant-initialised before any code runs; read by every thread.
launcher_forced_paths forced_paths = {false, false, nullptr};

HANDLE start_worker_thread(LPTHREAD_START_ROUTINE work)
{
    if (forced_paths.no_worker_threads)
        return nullptr;
    return CreateThread(nullptr, 0, work, nullptr, 0, nullptr);
}

bool is_forced_reparse_point(const wchar_t *folder)
{
    return forced_paths.reparse_point_folder && _wcsicmp(folder, forced_paths.reparse_point_folder) == 0;
}
