#include "tree_removal.h"

#include <windows.h>

#include <cwchar>

namespace {

bool append(tree_walk &walk, const wchar_t *text)
{
    const std::size_t length = std::wcslen(text);
    if (walk.length + length + 1 > tree_path_capacity)
        return false;
    std::wmemcpy(walk.path + walk.length, text, length + 1);
    walk.length += length;
    return true;
}

void cut(tree_walk &walk, std::size_t length)
{
    walk.length = length;
    walk.path[length] = L'\0';
}

// "\\?\" lifts the 260-character limit; it needs an absolute path, and a
// share's path takes the "\\?\UNC\" form. Anything else is used as it stands.
bool start_path(tree_walk &walk, const wchar_t *directory)
{
    cut(walk, 0);
    if (directory[0] == L'\\' && directory[1] == L'\\') {
        if (directory[2] == L'?' || directory[2] == L'.')
            return append(walk, directory);
        return append(walk, L"\\\\?\\UNC\\") && append(walk, directory + 2);
    }
    if (directory[0] != L'\0' && directory[1] == L':' && directory[2] == L'\\' && !append(walk, L"\\\\?\\"))
        return false;
    return append(walk, directory);
}

bool is_dot_entry(const wchar_t *name)
{
    return name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'));
}

// A link goes as itself: a directory link through RemoveDirectoryW, which
// never touches what it points to.
bool remove_entry(const wchar_t *path, DWORD attributes)
{
    if (attributes & FILE_ATTRIBUTE_READONLY)
        SetFileAttributesW(path, attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return RemoveDirectoryW(path) != 0;
    return DeleteFileW(path) != 0;
}

bool is_plain_directory(DWORD attributes)
{
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// The next entry of the level's directory (walk.path), opening its search on the first call.
bool next_entry(tree_walk &walk, std::size_t level)
{
    HANDLE &search = walk.searches[level];
    if (search == nullptr) {
        const std::size_t length = walk.length;
        if (!append(walk, L"\\*")) {
            search = INVALID_HANDLE_VALUE;
            return false;
        }
        search = FindFirstFileExW(walk.path, FindExInfoBasic, &walk.found, FindExSearchNameMatch, nullptr,
                                  FIND_FIRST_EX_LARGE_FETCH);
        cut(walk, length);
        return search != INVALID_HANDLE_VALUE;
    }
    return search != INVALID_HANDLE_VALUE && FindNextFileW(search, &walk.found);
}

}  // namespace

// Depth first with one open search per level; whatever cannot be removed is
// passed over, and the result tells whether the whole tree went. A directory
// is already gone counts as removed.
bool remove_directory_tree(tree_walk &walk, const wchar_t *directory)
{
    if (!start_path(walk, directory))
        return false;
    const DWORD attributes = GetFileAttributesW(walk.path);
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND;
    if (!is_plain_directory(attributes))
        return remove_entry(walk.path, attributes);

    bool complete = true;
    std::size_t level = 0;
    walk.searches[0] = nullptr;
    walk.level_lengths[0] = static_cast<std::uint16_t>(walk.length);
    for (;;) {
        if (!next_entry(walk, level)) {
            if (walk.searches[level] != INVALID_HANDLE_VALUE)
                FindClose(walk.searches[level]);
            walk.searches[level] = nullptr;
            complete = RemoveDirectoryW(walk.path) && complete;
            if (level == 0)
                return complete;
            cut(walk, walk.level_lengths[--level]);
            continue;
        }
        const WIN32_FIND_DATAW &found = walk.found;
        if (is_dot_entry(found.cFileName))
            continue;
        if (!append(walk, L"\\") || !append(walk, found.cFileName)) {
            complete = false;
            cut(walk, walk.level_lengths[level]);
            continue;
        }
        if (is_plain_directory(found.dwFileAttributes) && level + 1 < tree_depth_capacity) {
            ++level;
            walk.searches[level] = nullptr;
            walk.level_lengths[level] = static_cast<std::uint16_t>(walk.length);
            continue;
        }
        if (is_plain_directory(found.dwFileAttributes))
            complete = false;  // deeper than the walk can hold
        else
            complete = remove_entry(walk.path, found.dwFileAttributes) && complete;
        cut(walk, walk.level_lengths[level]);
    }
}
