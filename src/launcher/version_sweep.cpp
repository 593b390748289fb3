#include "version_sweep.h"

#include "cached_folder.h"
#include "completion_record.h"
#include "launcher_state.h"
#include "leftover_names.h"
#include "running_marker.h"
#include "tree_removal.h"
#include "wide_text.h"

#include <windows.h>

#include <cwchar>

// This module's state is the sweep thread's alone: its working paths and
// tree walk. Every path it makes is the failing kind: an entry that does not
// fit is passed over, never a reason to stop the launcher.
namespace {

wchar_t parent[path_capacity];
wchar_t pattern[path_capacity];
wchar_t entry[path_capacity];
wchar_t aside[path_capacity];
tree_walk sweep_walk;

bool is_own_half_done_sibling(const wchar_t *name, const wchar_t *own_name)
{
    const std::size_t own_length = std::wcslen(own_name);
    unsigned long long pid = 0, time = 0;
    if (std::wcsncmp(name, own_name, own_length) != 0)
        return false;
    const wchar_t *suffix = name + own_length;
    if (!read_suffix_pid_and_time(suffix, unpacking_suffix, pid, time) &&
        !read_suffix_pid_and_time(suffix, replaced_suffix, pid, time))
        return false;
    if (launcher_is_gone(static_cast<unsigned long>(pid), time))
        remove_directory_tree(sweep_walk, entry);
    return true;
}

// Another version: its record names this company and product, and no
// launcher runs from it.
void sweep_other_version()
{
    if (!record_names_this_product(entry) || folder_in_use(entry))
        return;
    if (own_sibling_name(aside, entry, replaced_suffix) && MoveFileExW(entry, aside, 0))
        remove_directory_tree(sweep_walk, aside);
}

void sweep_entry(const WIN32_FIND_DATAW &found, const wchar_t *own_name)
{
    const DWORD attributes = found.dwFileAttributes;
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
        found.cFileName[0] == L'.' || std::wcscmp(found.cFileName, own_name) == 0)
        return;
    wide_text_buffer path = wide_text_over(entry, path_capacity);
    if (!wide_text_try_join_path(path, parent, found.cFileName))
        return;
    if (!is_own_half_done_sibling(found.cFileName, own_name))
        sweep_other_version();
}

}  // namespace

void sweep_cached_versions(const std::atomic<bool> &stopping)
{
    const wchar_t *own_folder = cached_version_folder();
    wide_text_buffer parent_path = wide_text_over(parent, path_capacity);
    if (!wide_text_try_append_text(parent_path, own_folder))
        return;
    wchar_t *cut = std::wcsrchr(parent, L'\\');
    if (!cut)
        return;
    *cut = L'\0';
    const wchar_t *own_name = own_folder + (cut + 1 - parent);
    wide_text_buffer search_path = wide_text_over(pattern, path_capacity);
    if (!wide_text_try_join_path(search_path, parent, L"*"))
        return;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileExW(pattern, FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE)
        return;
    do
        sweep_entry(found, own_name);
    while (!stopping.load() && FindNextFileW(search, &found));
    FindClose(search);
}
