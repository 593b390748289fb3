#include "folder_handles.h"

#include "names.h"
#include "packer_error.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#include <winternl.h>
#include <fcntl.h>
#include <io.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace packer {

#ifdef _WIN32
extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE file, HANDLE event, void *apc_routine, void *apc_context,
                                               IO_STATUS_BLOCK *io_status, void *information, ULONG length,
                                               FILE_INFORMATION_CLASS information_class, BOOLEAN return_single_entry,
                                               UNICODE_STRING *file_name, BOOLEAN restart_scan);

namespace {

constexpr NTSTATUS name_collision = static_cast<NTSTATUS>(0xC0000035L);  // STATUS_OBJECT_NAME_COLLISION
constexpr ULONG file_names_information = 12;                              // FileNamesInformation
constexpr NTSTATUS no_more_files = static_cast<NTSTATUS>(0x80000006L);    // STATUS_NO_MORE_FILES

// `name` below `parent`, created or opened as itself: a reparse point (a
// link, a junction) is opened as the reparse point, never followed, and
// found by its attributes on the handle. Null when it cannot be.
HANDLE create_relative(HANDLE parent, const std::u16string &name, ACCESS_MASK access, ULONG disposition, ULONG options,
                       NTSTATUS &status)
{
    UNICODE_STRING relative;
    relative.Buffer = reinterpret_cast<wchar_t *>(const_cast<char16_t *>(name.data()));
    relative.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    relative.MaximumLength = relative.Length;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &relative, OBJ_CASE_INSENSITIVE, parent, nullptr);
    IO_STATUS_BLOCK io = {};
    HANDLE entry = nullptr;
    status = NtCreateFile(&entry, access | SYNCHRONIZE | FILE_READ_ATTRIBUTES, &attributes, &io, nullptr,
                          FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, disposition,
                          options | FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT,
                          nullptr, 0);
    return status < 0 ? nullptr : entry;
}

// A handle on a reparse point (a link, a junction) or on something else
// than `folder` asks for.
bool is_plain(HANDLE handle, bool folder)
{
    FILE_ATTRIBUTE_TAG_INFO tag = {};
    if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag))
        return false;
    if (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return false;
    return ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) == folder;
}

entry_id id_of(HANDLE handle)
{
    BY_HANDLE_FILE_INFORMATION about = {};
    if (!GetFileInformationByHandle(handle, &about))
        return {};
    return {about.dwVolumeSerialNumber,
            static_cast<std::uint64_t>(about.nFileIndexHigh) << 32 | about.nFileIndexLow};
}

constexpr ACCESS_MASK folder_access = FILE_LIST_DIRECTORY | FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_TRAVERSE;

}  // namespace

folder_handle::~folder_handle()
{
    if (handle_)
        CloseHandle(handle_);
}

folder_handle::folder_handle(folder_handle &&other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

folder_handle &folder_handle::operator=(folder_handle &&other) noexcept
{
    std::swap(handle_, other.handle_);
    return *this;
}

folder_handle folder_handle::open(const fs::path &path)
{
    HANDLE handle = CreateFileW(path.c_str(), folder_access | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        throw packer_error(fmt::format("{}: cannot open the folder", path.u8string()));
    folder_handle folder(handle);
    if (!is_plain(handle, true))
        throw packer_error(fmt::format("{}: not a folder, or a link", path.u8string()));
    return folder;
}

folder_handle folder_handle::make_folder(const std::u16string &name, const std::string &shown) const
{
    NTSTATUS status = 0;
    HANDLE made = create_relative(handle_, name, folder_access | DELETE, FILE_CREATE, FILE_DIRECTORY_FILE, status);
    if (!made)
        throw packer_error(fmt::format("{}: cannot create the folder ({})", shown,
                                       status == name_collision ? std::string("something stands there")
                                                                : fmt::format("NTSTATUS {:#010x}",
                                                                              static_cast<unsigned long>(status))));
    return folder_handle(made);
}

folder_handle folder_handle::open_folder(const std::u16string &name, const entry_id &expected,
                                         const std::string &shown) const
{
    NTSTATUS status = 0;
    HANDLE opened = create_relative(handle_, name, folder_access, FILE_OPEN, FILE_DIRECTORY_FILE, status);
    folder_handle folder(opened);
    if (!opened || !is_plain(opened, true) || id_of(opened) != expected)
        throw packer_error(fmt::format("{}: the folder this extraction made is gone or was replaced (by a link?) "
                                       "while it wrote; nothing more is written",
                                       shown));
    return folder;
}

int folder_handle::create_file(const std::u16string &name, entry_id &id) const
{
    NTSTATUS status = 0;
    HANDLE file = create_relative(handle_, name, GENERIC_WRITE | DELETE, FILE_CREATE, FILE_NON_DIRECTORY_FILE, status);
    if (!file) {
        errno = status == name_collision ? EEXIST : EACCES;
        return -1;
    }
    id = id_of(file);
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_WRONLY | _O_BINARY);
    if (fd < 0)
        CloseHandle(file);
    return fd;
}

int folder_handle::reopen_file(const std::u16string &name, const entry_id &expected) const
{
    NTSTATUS status = 0;
    HANDLE file = create_relative(handle_, name, GENERIC_WRITE, FILE_OPEN, FILE_NON_DIRECTORY_FILE, status);
    if (!file)
        return -1;
    FILE_END_OF_FILE_INFO empty = {};
    if (!is_plain(file, false) || id_of(file) != expected ||
        !SetFileInformationByHandle(file, FileEndOfFileInfo, &empty, sizeof empty)) {
        CloseHandle(file);
        return -1;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_WRONLY | _O_BINARY);
    if (fd < 0)
        CloseHandle(file);
    return fd;
}

bool folder_handle::remove(const std::u16string &name, const entry_id &expected, bool folder) const
{
    NTSTATUS status = 0;
    HANDLE entry = create_relative(handle_, name, DELETE, FILE_OPEN, folder ? FILE_DIRECTORY_FILE : FILE_NON_DIRECTORY_FILE,
                                   status);
    if (!entry)
        return false;
    FILE_DISPOSITION_INFO dispose = {TRUE};
    const bool removed = is_plain(entry, folder) && id_of(entry) == expected &&
                         SetFileInformationByHandle(entry, FileDispositionInfo, &dispose, sizeof dispose);
    CloseHandle(entry);
    return removed;
}

entry_id folder_handle::id() const
{
    return id_of(handle_);
}

bool folder_handle::empty() const
{
    alignas(8) unsigned char buffer[4096];
    for (bool restart = true;; restart = false) {
        IO_STATUS_BLOCK io = {};
        const NTSTATUS status =
            NtQueryDirectoryFile(handle_, nullptr, nullptr, nullptr, &io, buffer, sizeof buffer,
                                 static_cast<FILE_INFORMATION_CLASS>(file_names_information), FALSE, nullptr, restart);
        if (status == no_more_files)
            return true;
        if (status < 0)
            return false;
        for (const unsigned char *at = buffer;;) {
            const auto *entry = reinterpret_cast<const FILE_NAMES_INFORMATION *>(at);
            const ULONG units = entry->FileNameLength / sizeof(wchar_t);
            const bool dot = entry->FileName[0] == L'.' && (units == 1 || (units == 2 && entry->FileName[1] == L'.'));
            if (!dot)
                return false;
            if (entry->NextEntryOffset == 0)
                break;
            at += entry->NextEntryOffset;
        }
    }
}

#else

namespace {

std::string component_bytes(const std::u16string &name)
{
    return utf16_to_utf8(name);
}

entry_id id_of(const struct stat &about)
{
    return {static_cast<std::uint64_t>(about.st_dev), static_cast<std::uint64_t>(about.st_ino)};
}

}  // namespace

folder_handle::~folder_handle()
{
    if (fd_ >= 0)
        ::close(fd_);
}

folder_handle::folder_handle(folder_handle &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

folder_handle &folder_handle::operator=(folder_handle &&other) noexcept
{
    std::swap(fd_, other.fd_);
    return *this;
}

folder_handle folder_handle::open(const fs::path &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        throw packer_error(fmt::format("{}: cannot open the folder ({}; a link is never followed)", path.u8string(),
                                       std::strerror(errno)));
    return folder_handle(fd);
}

folder_handle folder_handle::make_folder(const std::u16string &name, const std::string &shown) const
{
    const std::string bytes = component_bytes(name);
    if (::mkdirat(fd_, bytes.c_str(), 0777) != 0)
        throw packer_error(fmt::format("{}: cannot create the folder ({})", shown,
                                       errno == EEXIST ? "something stands there" : std::strerror(errno)));
    // Opened as itself: what stands there now is no link, whoever put it there.
    const int fd = ::openat(fd_, bytes.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        throw packer_error(fmt::format("{}: the folder just made was replaced (by a link?); nothing more is written",
                                       shown));
    return folder_handle(fd);
}

folder_handle folder_handle::open_folder(const std::u16string &name, const entry_id &expected,
                                         const std::string &shown) const
{
    folder_handle folder(::openat(fd_, component_bytes(name).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.fd_ < 0 || folder.id() != expected)
        throw packer_error(fmt::format("{}: the folder this extraction made is gone or was replaced (by a link?) "
                                       "while it wrote; nothing more is written",
                                       shown));
    return folder;
}

int folder_handle::create_file(const std::u16string &name, entry_id &id) const
{
    const int fd = ::openat(fd_, component_bytes(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            0666);
    struct stat about {};
    if (fd >= 0 && ::fstat(fd, &about) == 0)
        id = id_of(about);
    return fd;
}

int folder_handle::reopen_file(const std::u16string &name, const entry_id &expected) const
{
    // Emptied only once it is known to be the file this extraction made.
    const int fd = ::openat(fd_, component_bytes(name).c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat about {};
    if (fd >= 0 && ::fstat(fd, &about) == 0 && S_ISREG(about.st_mode) && id_of(about) == expected &&
        ::ftruncate(fd, 0) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

bool folder_handle::remove(const std::u16string &name, const entry_id &expected, bool folder) const
{
    // What stands at the name is looked at here, inside a folder this run
    // made: at worst a name put there meanwhile goes, never what it links to.
    const std::string bytes = component_bytes(name);
    struct stat about {};
    if (::fstatat(fd_, bytes.c_str(), &about, AT_SYMLINK_NOFOLLOW) != 0 || id_of(about) != expected ||
        S_ISDIR(about.st_mode) != folder)
        return false;
    return ::unlinkat(fd_, bytes.c_str(), folder ? AT_REMOVEDIR : 0) == 0;
}

entry_id folder_handle::id() const
{
    struct stat about {};
    if (::fstat(fd_, &about) != 0)
        return {};
    return id_of(about);
}

bool folder_handle::empty() const
{
    const int listed = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *listing = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (!listing) {
        if (listed >= 0)
            ::close(listed);
        return false;
    }
    bool nothing = true;
    while (const dirent *entry = ::readdir(listing)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            nothing = false;
            break;
        }
    }
    ::closedir(listing);
    return nothing;
}

#endif

}  // namespace packer
