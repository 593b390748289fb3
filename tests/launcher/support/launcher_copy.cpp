#include "launcher_copy.h"

#include <windows.h>

#include <stdexcept>

namespace test_support {

std::filesystem::path built_launcher()
{
    return build_path(QUILLARK_LAUNCHER_UNIX_PATH);
}

std::filesystem::path launcher_template()
{
    return build_path(LAUNCHER_TEMPLATE_UNIX_PATH);
}

std::string identity_resource(const std::vector<std::wstring> &texts)
{
    std::string bytes;
    for (const auto &text : texts) {
        for (const wchar_t unit : text) {
            bytes += static_cast<char>(unit & 0xFF);
            bytes += static_cast<char>(unit >> 8);
        }
        bytes.append(2, '\0');
    }
    return bytes;
}

std::filesystem::path test_program(const std::wstring &file_name)
{
    wchar_t own[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, own, MAX_PATH);
    if (length == 0 || length == MAX_PATH)
        throw std::runtime_error("GetModuleFileNameW failed");
    return std::filesystem::path(own).parent_path() / file_name;
}

void stamp_launcher(const std::filesystem::path &destination, int id, const std::string &bytes,
                    const std::filesystem::path &source)
{
    if (bytes.empty())
        throw std::invalid_argument("stamp_launcher needs at least one byte");
    std::filesystem::copy_file(source, destination, std::filesystem::copy_options::overwrite_existing);
    HANDLE update = BeginUpdateResourceW(destination.c_str(), FALSE);
    if (!update)
        throw std::runtime_error("BeginUpdateResourceW failed");
    const BOOL updated = UpdateResourceW(update, MAKEINTRESOURCEW(10), MAKEINTRESOURCEW(id),
                                         MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL),
                                         const_cast<char *>(bytes.data()), static_cast<DWORD>(bytes.size()));
    if (!updated || !EndUpdateResourceW(update, FALSE))
        throw std::runtime_error("updating resource " + std::to_string(id) + " failed");
}

}  // namespace test_support
