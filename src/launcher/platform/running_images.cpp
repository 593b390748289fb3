#include "platform/running_images.h"

#include "platform/owned_handle.h"

#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <cwchar>

namespace {

bool id_of(HANDLE file, running_images::file_id &id)
{
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(file, &information))
        return false;
    id = {information.dwVolumeSerialNumber, information.nFileIndexHigh, information.nFileIndexLow};
    return true;
}

bool same_id(const running_images::file_id &a, const running_images::file_id &b)
{
    return a.volume == b.volume && a.high == b.high && a.low == b.low;
}

bool listed(const running_images &images, const running_images::file_id &id)
{
    for (std::size_t i = 0; i < images.count; ++i)
        if (same_id(images.files[i], id))
            return true;
    return false;
}

// "\\?\C:\x" and "\\?\UNC\s\x" as "C:\x" and "\\s\x", so that either form compares.
const wchar_t *without_long_prefix(const wchar_t *path, wchar_t *scratch, std::size_t capacity)
{
    if (std::wcsncmp(path, L"\\\\?\\UNC\\", 8) == 0) {
        if (std::wcslen(path) + 1 > capacity)
            return path;
        scratch[0] = L'\\';
        std::wcscpy(scratch + 1, path + 7);
        return scratch;
    }
    return std::wcsncmp(path, L"\\\\?\\", 4) == 0 ? path + 4 : path;
}

// Below `folder`, compared as Windows compares names: without case.
bool lies_below(const wchar_t *path, const wchar_t *folder)
{
    const std::size_t length = std::wcslen(folder);
    return length > 0 && std::wcslen(path) > length + 1 && path[length] == L'\\' &&
           CompareStringOrdinal(path, static_cast<int>(length), folder, static_cast<int>(length), TRUE) == CSTR_EQUAL;
}

// A program file or DLL below the folder, in either of its forms (TEMP may
// be given in 8.3 names, a process's modules in long ones), added by its
// file's identity, which no form of a name can hide.
void add_if_below(running_images &images, const wchar_t *path)
{
    wchar_t scratch[running_image_path_capacity];
    const wchar_t *plain = without_long_prefix(path, scratch, running_image_path_capacity);
    if (images.count == running_images_capacity ||
        !(lies_below(plain, images.folder) || (images.final_folder[0] && lies_below(plain, images.final_folder))))
        return;
    const owned_handle file(CreateFileW(path, FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.valid())
        return;
    running_images::file_id id;
    if (id_of(file.get(), id) && !listed(images, id))
        images.files[images.count++] = id;
}

void add_program_file(running_images &images, HANDLE process)
{
    DWORD length = running_image_path_capacity;
    if (QueryFullProcessImageNameW(process, 0, images.path, &length))
        add_if_below(images, images.path);
}

void add_loaded_modules(running_images &images, HANDLE process)
{
    DWORD needed = 0;
    if (!K32EnumProcessModulesEx(process, images.modules, sizeof images.modules, &needed, LIST_MODULES_ALL))
        return;
    const DWORD count = needed / sizeof(HMODULE) < 1024 ? needed / sizeof(HMODULE) : 1024;
    for (DWORD i = 0; i < count; ++i)
        if (K32GetModuleFileNameExW(process, images.modules[i], images.path, running_image_path_capacity))
            add_if_below(images, images.path);
}

// Every live process but the launcher itself; one that has ended but is
// still listed (someone holds its handle) runs nothing any more.
void list_processes(running_images &images, bool modules)
{
    const owned_handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot.valid())
        return;
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof entry;
    const DWORD self = GetCurrentProcessId();
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
        if (entry.th32ProcessID == self || entry.th32ProcessID == 0)
            continue;
        const DWORD access = SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | (modules ? PROCESS_QUERY_INFORMATION | PROCESS_VM_READ : 0);
        const owned_handle process(OpenProcess(access, FALSE, entry.th32ProcessID));
        if (!process.valid())
            continue;
        if (WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT) {
            if (modules)
                add_loaded_modules(images, process.get());
            else
                add_program_file(images, process.get());
        }
    }
}

void find_final_folder(running_images &images)
{
    images.final_folder[0] = L'\0';
    const owned_handle folder(CreateFileW(images.folder, FILE_READ_ATTRIBUTES,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!folder.valid())
        return;
    const DWORD length =
        GetFinalPathNameByHandleW(folder.get(), images.path, running_image_path_capacity, FILE_NAME_NORMALIZED);
    if (length == 0 || length >= running_image_path_capacity)
        return;
    const wchar_t *plain = without_long_prefix(images.path, images.final_folder, running_image_path_capacity);
    if (plain != images.final_folder)
        std::wcscpy(images.final_folder, plain);
}

}  // namespace

void begin_running_images(running_images &images, const wchar_t *folder)
{
    images.folder = folder;
    images.count = 0;
    images.programs_listed = false;
    images.modules_listed = false;
    images.final_folder[0] = L'\0';
}

// Program files cost one question per process; DLLs a walk through each
// process's list of modules, asked only for a file that is no program.
bool is_running_image(running_images &images, HANDLE file)
{
    running_images::file_id id;
    if (!id_of(file, id))
        return false;
    if (!images.programs_listed) {
        images.programs_listed = true;
        find_final_folder(images);
        list_processes(images, false);
    }
    if (listed(images, id))
        return true;
    if (!images.modules_listed) {
        images.modules_listed = true;
        list_processes(images, true);
    }
    return listed(images, id);
}
