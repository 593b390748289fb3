#include "planted.h"

#include "platform/user_security.h"

#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

namespace test_support {

namespace fs = std::filesystem;

bool make_launcher_folder(const fs::path &folder)
{
    SECURITY_ATTRIBUTES owner_only;
    return make_owner_only_attributes(owner_only) && CreateDirectoryW(folder.c_str(), &owner_only);
}

bool make_junction(const fs::path &link, const fs::path &target)
{
    fs::create_directories(link);
    // Opening a directory needs backup semantics; the reparse flag opens the link itself instead
    // of what it may point to.
    HANDLE directory = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (directory == INVALID_HANDLE_VALUE)
        return false;
    const std::wstring substitute = L"\\??\\" + target.wstring(), print = target.wstring();
    // Sixteen bytes of header, then both names with their terminators. For the target C:\t the
    // names have 8 and 4 characters, so the buffer is 16 + 14 * 2 = 44 bytes, the data length 36
    // and the print name's offset 18.
    std::vector<unsigned char> buffer(16 + (substitute.size() + print.size() + 2) * 2);
    auto put16 = [&](std::size_t at, std::size_t value) {
        buffer[at] = static_cast<unsigned char>(value);
        buffer[at + 1] = static_cast<unsigned char>(value >> 8);
    };
    const std::size_t substitute_bytes = substitute.size() * 2, print_bytes = print.size() * 2;
    const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
    std::memcpy(buffer.data(), &tag, 4);
    put16(4, buffer.size() - 8);
    put16(8, 0);
    put16(10, substitute_bytes);
    put16(12, substitute_bytes + 2);
    put16(14, print_bytes);
    std::memcpy(buffer.data() + 16, substitute.c_str(), substitute_bytes + 2);
    std::memcpy(buffer.data() + 16 + substitute_bytes + 2, print.c_str(), print_bytes + 2);
    DWORD returned = 0;
    const BOOL made = DeviceIoControl(directory, FSCTL_SET_REPARSE_POINT, buffer.data(),
                                      static_cast<DWORD>(buffer.size()), nullptr, 0, &returned, nullptr);
    CloseHandle(directory);
    // Without the reparse data this is just a directory, so it is taken away again.
    if (!made)
        fs::remove(link);
    return made;
}

}  // namespace test_support
