#include "platform/directory_handles.h"

#include "platform/owned_handle.h"
#include "platform/wide_text.h"

#include <windows.h>
#include <winternl.h>

extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE file, HANDLE event, void *apc_routine, void *apc_context,
                                               IO_STATUS_BLOCK *io_status, void *information, ULONG length,
                                               FILE_INFORMATION_CLASS information_class, BOOLEAN return_single_entry,
                                               UNICODE_STRING *file_name, BOOLEAN restart_scan);

// The longest path the system opens, in units.
constexpr std::size_t longest_path = 32768;

owned_handle open_as_itself(const wchar_t *folder, const wchar_t *name, DWORD access)
{
    const wchar_t *path = folder;
    wchar_t joined[longest_path];
    if (name) {
        wide_text_buffer text = wide_text_over(joined, longest_path);
        if (!wide_text_try_join_path(text, folder, name)) {
            SetLastError(ERROR_FILENAME_EXCED_RANGE);
            return owned_handle(INVALID_HANDLE_VALUE);
        }
        path = joined;
    }
    return owned_handle(CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                    nullptr));
}

HANDLE open_relative(HANDLE parent, const wchar_t *name, ULONG name_bytes, ACCESS_MASK access, ULONG options,
                     ULONG share)
{
    UNICODE_STRING relative;
    relative.Buffer = const_cast<wchar_t *>(name);
    relative.Length = static_cast<USHORT>(name_bytes);
    relative.MaximumLength = static_cast<USHORT>(name_bytes);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &relative, OBJ_CASE_INSENSITIVE, parent, nullptr);
    IO_STATUS_BLOCK status = {};
    HANDLE entry = nullptr;
    const NTSTATUS opened = NtOpenFile(&entry, access, &attributes, &status, share,
                                       options | FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT |
                                           FILE_SYNCHRONOUS_IO_NONALERT);
    return opened < 0 ? nullptr : entry;
}

LONG query_directory(HANDLE directory, void *buffer, ULONG bytes, ULONG information_class, bool single,
                     bool restart)
{
    IO_STATUS_BLOCK status = {};
    return NtQueryDirectoryFile(directory, nullptr, nullptr, nullptr, &status, buffer, bytes,
                                static_cast<FILE_INFORMATION_CLASS>(information_class), single, nullptr, restart);
}

bool read_entry_size_and_time(HANDLE parent, const wchar_t *name, ULONG name_bytes, unsigned long long &size,
                              unsigned long long &written)
{
    const owned_handle file(
        open_relative(parent, name, name_bytes, FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_NON_DIRECTORY_FILE));
    if (!file.valid())
        return false;
    FILE_BASIC_INFO basic = {};
    FILE_STANDARD_INFO standard = {};
    const bool read = GetFileInformationByHandleEx(file.get(), FileBasicInfo, &basic, sizeof basic) &&
                      GetFileInformationByHandleEx(file.get(), FileStandardInfo, &standard, sizeof standard);
    size = static_cast<unsigned long long>(standard.EndOfFile.QuadPart);
    written = static_cast<unsigned long long>(basic.LastWriteTime.QuadPart);
    return read;
}

bool is_dot_name(const wchar_t *name, ULONG name_bytes)
{
    const ULONG units = name_bytes / sizeof(wchar_t);
    return name[0] == L'.' && (units == 1 || (units == 2 && name[1] == L'.'));
}
