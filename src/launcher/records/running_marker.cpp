#include "records/running_marker.h"

#include "platform/owned_handle.h"
#include "records/folder_listing.h"
#include "control/run_context.h"
#include "control/leftover_names.h"
#include "control/path_template.h"
#include "platform/wide_text.h"

#include <windows.h>

#include <cwchar>

namespace {

// The marker's state, the main thread's, living as long as the process.
struct marker_state {
    // Held from hold_running_marker until release_running_marker; the
    // system closes it, and deletes the file, however the launcher ends.
    owned_handle handle;
    wchar_t path[path_capacity];
};

marker_state marker;

}  // namespace

bool own_sibling_name(wchar_t *out, const wchar_t *folder, const wchar_t *suffix)
{
    wide_text_buffer path = wide_text_over(out, path_capacity);
    return wide_text_try_append_text(path, folder) && wide_text_try_append_text(path, suffix) &&
           expand_path_template(out + path.length, L"{PID}_{TIME}", path_capacity - path.length);
}

// Deleted when its handle closes, whatever ends the launcher. A marker that
// cannot be made leaves the folder unmarked: another launcher may then
// replace it while this one runs, which costs a failed start, never data
// (the folder holds only what the payload put there).
void hold_running_marker(const wchar_t *folder)
{
    if (marker.handle.valid())
        return;  // held already: one marker a run
    wchar_t inside[path_capacity];
    wide_text_buffer path = wide_text_over(inside, path_capacity);
    if (!wide_text_try_join_path(path, folder, L"") || !own_sibling_name(marker.path, inside, running_marker_name))
        return;
    marker.handle = owned_handle(CreateFileW(marker.path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                              FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

void release_running_marker()
{
    marker.handle.close();
}

namespace {

// A marker is live while its launcher holds it: the holder shares no
// delete, so asking for it for deletion is refused with a sharing violation
// (the proof the sweep uses for folders). Its name, pid and time prove
// nothing (a clock steps back, a pid is reused). A marker that cannot be
// asked about for another reason counts as live too.
bool marker_is_held(const wchar_t *folder, const wchar_t *name)
{
    wchar_t marker[path_capacity];
    wide_text_buffer path = wide_text_over(marker, path_capacity);
    if (!wide_text_try_join_path(path, folder, name))
        return true;
    const owned_handle opened(CreateFileW(marker, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    return !opened.valid() && GetLastError() != ERROR_FILE_NOT_FOUND;
}

bool marker_is_not_held(const WIN32_FIND_DATAW &found, void *folder)
{
    return !marker_is_held(static_cast<const wchar_t *>(folder), found.cFileName);
}

}  // namespace

bool folder_in_use(const wchar_t *folder)
{
    wchar_t pattern[path_capacity];
    wide_text_buffer path = wide_text_over(pattern, path_capacity);
    if (!wide_text_try_join_path(path, folder, running_marker_name) || !wide_text_try_append(path, L'*'))
        return true;
    return !visit_found_entries(pattern, marker_is_not_held, const_cast<wchar_t *>(folder));
}
