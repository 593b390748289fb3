#include "folder_listing.h"

#include "launcher_state.h"

#include <windows.h>
#include <winternl.h>

#include <cwchar>

extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE file, HANDLE event, void *apc_routine, void *apc_context,
                                               IO_STATUS_BLOCK *io_status, void *information, ULONG length,
                                               FILE_INFORMATION_CLASS information_class, BOOLEAN return_single_entry,
                                               UNICODE_STRING *file_name, BOOLEAN restart_scan);

// This module's working state is the main thread's: the relative name being
// built, one open directory per level, and the listing's entry.
namespace {

constexpr std::size_t depth_capacity = 1024;
constexpr wchar_t own_names[] = L".onefile_";
constexpr ULONG directory_information = 1;  // FileDirectoryInformation
constexpr NTSTATUS no_more_files = static_cast<NTSTATUS>(0x80000006L);

// Laid over the bytes the system returns, so the order and sizes of the fields must stay as they
// are. The name has no terminator; file_name_length is the only bound on reading it.
struct directory_entry {
    ULONG next_entry_offset;
    ULONG file_index;
    LARGE_INTEGER creation_time, last_access_time, last_write_time, change_time;
    LARGE_INTEGER end_of_file, allocation_size;
    ULONG file_attributes;
    ULONG file_name_length;  // bytes
    wchar_t file_name[1];
};

wchar_t relative_name[path_capacity];
HANDLE directories[depth_capacity];
std::size_t level_lengths[depth_capacity];
alignas(8) unsigned char entry_buffer[4096];

// A name of `bytes` at `length` in relative_name, after a backslash unless first.
bool append_name(std::size_t &length, const wchar_t *name, ULONG bytes)
{
    const std::size_t units = bytes / sizeof(wchar_t);
    const std::size_t separator = length > 0 ? 1 : 0;
    // The final 1 is the terminator: at length 4000 a name of 94 units just fits the 4096, one of
    // 95 does not. A refused name leaves both length and relative_name untouched.
    if (length + separator + units + 1 > path_capacity)
        return false;
    if (separator)
        relative_name[length++] = L'\\';
    std::wmemcpy(relative_name + length, name, units);
    length += units;
    relative_name[length] = L'\0';
    return true;
}

bool is_dot_entry(const directory_entry &entry)
{
    const ULONG units = entry.file_name_length / sizeof(wchar_t);
    return entry.file_name[0] == L'.' && (units == 1 || (units == 2 && entry.file_name[1] == L'.'));
}

bool is_own_name(const directory_entry &entry)
{
    const std::size_t prefix = std::wcslen(own_names);
    // The length is tested first because the name is unterminated: one shorter than the prefix's 9
    // units could otherwise be compared past its end.
    return entry.file_name_length / sizeof(wchar_t) >= prefix && std::wcsncmp(entry.file_name, own_names, prefix) == 0;
}

HANDLE open_subdirectory(HANDLE parent, const directory_entry &entry)
{
    UNICODE_STRING name;
    name.Buffer = const_cast<wchar_t *>(entry.file_name);
    name.Length = static_cast<USHORT>(entry.file_name_length);
    name.MaximumLength = name.Length;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, parent, nullptr);
    IO_STATUS_BLOCK status = {};
    HANDLE directory = nullptr;
    const NTSTATUS opened =
        NtOpenFile(&directory, FILE_LIST_DIRECTORY | SYNCHRONIZE, &attributes, &status,
                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                   FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT |
                       FILE_SYNCHRONOUS_IO_NONALERT);
    return opened < 0 ? nullptr : directory;
}

void close_levels(std::size_t level, HANDLE held)
{
    for (std::size_t i = 0; i <= level; ++i) {
        if (directories[i] && directories[i] != held)
            CloseHandle(directories[i]);
        directories[i] = nullptr;
    }
}

}  // namespace

bool walk_folder_files(const wchar_t *folder, HANDLE held, bool (*visit)(const listed_file &file, void *context),
                       void *context)
{
    HANDLE root = held;
    if (!root) {
        root = CreateFileW(folder, FILE_LIST_DIRECTORY | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (root == INVALID_HANDLE_VALUE)
            return false;
    }
    std::size_t level = 0, length = 0;
    directories[0] = root;
    level_lengths[0] = 0;
    relative_name[0] = L'\0';
    const auto &entry = *reinterpret_cast<const directory_entry *>(entry_buffer);
    for (;;) {
        IO_STATUS_BLOCK status = {};
        const NTSTATUS listed = NtQueryDirectoryFile(directories[level], nullptr, nullptr, nullptr, &status,
                                                     entry_buffer, sizeof entry_buffer,
                                                     static_cast<FILE_INFORMATION_CLASS>(directory_information), TRUE,
                                                     nullptr, FALSE);
        if (listed < 0) {
            const bool ended = listed == no_more_files;
            if (!ended || level == 0) {
                close_levels(level, held);
                return ended;
            }
            CloseHandle(directories[level]);
            directories[level] = nullptr;
            --level;
            length = level_lengths[level];
            relative_name[length] = L'\0';
            continue;
        }
        if (is_dot_entry(entry) || (entry.file_attributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
            (level == 0 && is_own_name(entry)))
            continue;
        if (!append_name(length, entry.file_name, entry.file_name_length)) {
            close_levels(level, held);
            return false;
        }
        if (entry.file_attributes & FILE_ATTRIBUTE_DIRECTORY) {
            HANDLE directory = level + 1 < depth_capacity ? open_subdirectory(directories[level], entry) : nullptr;
            if (!directory) {
                close_levels(level, held);
                return false;
            }
            directories[++level] = directory;
            level_lengths[level] = length;
            continue;
        }
        const listed_file file = {relative_name, static_cast<unsigned long long>(entry.end_of_file.QuadPart),
                                  static_cast<unsigned long long>(entry.last_write_time.QuadPart)};
        if (!visit(file, context)) {
            close_levels(level, held);
            return false;
        }
        length = level_lengths[level];
        relative_name[length] = L'\0';
    }
}
