#include "platform/tree_removal.h"

#include "platform/directory_handles.h"

#include <windows.h>
#include <winternl.h>

#include <cwchar>
#include <utility>

namespace {

// The disposition flags of Windows 10 1809 and later, where the headers
// of older targets do not have them.
constexpr DWORD disposition_delete = 0x1;
constexpr DWORD disposition_posix_semantics = 0x2;
constexpr DWORD disposition_ignore_readonly = 0x10;
struct disposition_ex {
    DWORD flags;
};
constexpr auto disposition_ex_class = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);  // FileDispositionInfoEx

constexpr ACCESS_MASK entry_access = DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE;
constexpr ACCESS_MASK directory_access = entry_access | FILE_LIST_DIRECTORY;
constexpr ULONG names_information = 12;  // FileNamesInformation
constexpr ULONG disposition_information = 13;  // FileDispositionInformation
// What the system answers for a file mapped as an image (read-only, the
// other cause, is cleared before the classic disposition is asked for).
constexpr NTSTATUS status_cannot_delete = static_cast<NTSTATUS>(0xC0000121L);

enum class deletion { done, refused_as_image, refused };

struct names_entry {
    ULONG next_entry_offset;
    ULONG file_index;
    ULONG file_name_length;  // bytes
    wchar_t file_name[1];
};

bool append(wchar_t *path, std::size_t &length, const wchar_t *text)
{
    const std::size_t more = std::wcslen(text);
    if (length + more + 1 > tree_path_capacity)
        return false;
    std::wmemcpy(path + length, text, more + 1);
    length += more;
    return true;
}

// "\\?\" lifts the 260-character limit; it needs an absolute path, and a
// share's path takes the "\\?\UNC\" form. Anything else is used as it stands.
bool start_path(tree_walk &walk, const wchar_t *directory)
{
    std::size_t length = 0;
    walk.path[0] = L'\0';
    if (directory[0] == L'\\' && directory[1] == L'\\') {
        if (directory[2] == L'?' || directory[2] == L'.')
            return append(walk.path, length, directory);
        return append(walk.path, length, L"\\\\?\\UNC\\") && append(walk.path, length, directory + 2);
    }
    if (directory[0] != L'\0' && directory[1] == L':' && directory[2] == L'\\' &&
        !append(walk.path, length, L"\\\\?\\"))
        return false;
    return append(walk.path, length, directory);
}

// Read on the handle itself: what the name pointed to when it was opened.
bool is_plain_directory(HANDLE entry)
{
    FILE_ATTRIBUTE_TAG_INFO tag = {};
    return GetFileInformationByHandleEx(entry, FileAttributeTagInfo, &tag, sizeof tag) &&
           (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// POSIX semantics take the name away at once, even while another program
// holds the file open, and ignore read-only. Where the system refuses them
// (before Windows 10 1809, file systems other than NTFS, a mapped image),
// read-only is cleared on the handle and the classic disposition used,
// whose status tells a mapped image from any other refusal.
deletion delete_by_handle(HANDLE entry)
{
    disposition_ex posix = {disposition_delete | disposition_posix_semantics | disposition_ignore_readonly};
    if (SetFileInformationByHandle(entry, disposition_ex_class, &posix, sizeof posix))
        return deletion::done;
    FILE_BASIC_INFO basic = {};
    if (GetFileInformationByHandleEx(entry, FileBasicInfo, &basic, sizeof basic) &&
        (basic.FileAttributes & FILE_ATTRIBUTE_READONLY)) {
        basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
        if (basic.FileAttributes == 0)
            basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
        SetFileInformationByHandle(entry, FileBasicInfo, &basic, sizeof basic);
    }
    FILE_DISPOSITION_INFO classic = {TRUE};
    IO_STATUS_BLOCK status = {};
    const NTSTATUS disposed = NtSetInformationFile(entry, &status, &classic, sizeof classic,
                                                   static_cast<FILE_INFORMATION_CLASS>(disposition_information));
    if (disposed >= 0)
        return deletion::done;
    return disposed == status_cannot_delete ? deletion::refused_as_image : deletion::refused;
}

// A file that would not go: whether it may stay all the same.
bool may_stay(const tree_walk &walk, HANDLE file, deletion refused)
{
    return refused == deletion::refused_as_image && walk.image_may_stay && walk.image_may_stay(file);
}

// An entry to remove, opened relative to its parent as itself. A file
// cannot be listed: asked for listing, some systems refuse it.
HANDLE open_entry(HANDLE parent, const names_entry &entry)
{
    HANDLE opened = open_relative(parent, entry.file_name, entry.file_name_length, directory_access);
    return opened ? opened : open_relative(parent, entry.file_name, entry.file_name_length, entry_access);
}

// The directory's next entry, one per call: the handle keeps the listing's
// place while the walk is below it. Never restarted: an entry that could
// not be removed would be found again and again.
const names_entry *next_entry(tree_walk &walk, HANDLE directory)
{
    const LONG listed = query_directory(directory, walk.entry, sizeof walk.entry, names_information, true, false);
    return listed < 0 ? nullptr : reinterpret_cast<const names_entry *>(walk.entry);
}

}  // namespace

// Depth first with one open directory per level; whatever cannot be removed
// is passed over, and the result tells whether the whole tree went.
bool remove_directory_tree(tree_walk &walk, const wchar_t *directory)
{
    if (!start_path(walk, directory))
        return false;
    owned_handle root = open_as_itself(walk.path, nullptr, directory_access);
    if (!root.valid())
        return GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND;
    if (!is_plain_directory(root.get())) {
        const deletion deleted = delete_by_handle(root.get());
        return deleted == deletion::done || may_stay(walk, root.get(), deleted);
    }

    bool complete = true;
    std::size_t level = 0;
    walk.directories[0] = std::move(root);
    walk.kept[0] = false;
    for (;;) {
        if (walk.stop && walk.stop->load()) {
            for (std::size_t open = 0; open <= level; ++open)
                walk.directories[open].close();
            return false;
        }
        const names_entry *found = next_entry(walk, walk.directories[level].get());
        if (!found) {
            // The level is listed to its end: the directory goes, and the
            // walk goes up. One that holds what was let stay stays with it.
            const bool removed = delete_by_handle(walk.directories[level].get()) == deletion::done;
            complete = (removed || walk.kept[level]) && complete;
            walk.directories[level].close();
            if (level == 0)
                return complete;
            --level;
            walk.kept[level] = walk.kept[level] || (!removed && walk.kept[level + 1]);
            continue;
        }
        if (is_dot_name(found->file_name, found->file_name_length))
            continue;
        owned_handle entry(open_entry(walk.directories[level].get(), *found));
        if (!entry.valid()) {
            complete = false;
            continue;
        }
        if (is_plain_directory(entry.get())) {
            if (level + 1 < tree_depth_capacity) {
                walk.directories[++level] = std::move(entry);
                walk.kept[level] = false;
                continue;
            }
            complete = false;  // deeper than the walk can hold
            continue;
        }
        const deletion deleted = delete_by_handle(entry.get());
        if (may_stay(walk, entry.get(), deleted))
            walk.kept[level] = true;
        else
            complete = deleted == deletion::done && complete;
    }
}
