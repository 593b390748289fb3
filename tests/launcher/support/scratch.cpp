/*
 * Gives each test its own folder below the temporary directory and takes it away again when the
 * object goes. The constructor settles the path once, and the listings and the destructor work
 * from it. The free functions keep no state: they list, read and write files or translate a path,
 * and the file helpers throw when a file cannot be opened.
 */
#include "scratch.h"

#include <windows.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace test_support {

scratch_directory::scratch_directory(const std::wstring &label)
{
    static std::atomic<unsigned> counter{0};
    wchar_t temp[MAX_PATH + 1];
    if (!GetTempPathW(MAX_PATH + 1, temp))
        throw std::runtime_error("GetTempPathW failed");
    // create_directories returns false for a folder that already exists, so a leftover from an
    // earlier process with the same id is passed over: with label "tree" and process 1234,
    // tree_1234_0 is tried, then tree_1234_1.
    for (;;) {
        path_ = std::filesystem::path(temp) /
                (label + L"_" + std::to_wstring(GetCurrentProcessId()) + L"_" + std::to_wstring(counter++));
        if (std::filesystem::create_directories(path_))
            break;
    }
}

namespace {

// `path` (in the "\\?\" form, which passes MAX_PATH) and everything below it.
void remove_long_tree(const std::wstring &path)
{
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = found.cFileName;
            if (name == L"." || name == L"..")
                continue;
            const std::wstring entry = path + L"\\" + name;
            // A directory link is not descended into: RemoveDirectoryW below takes the link
            // itself, and its target keeps its contents.
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
                remove_long_tree(entry);
            else if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                RemoveDirectoryW(entry.c_str());
            else
                DeleteFileW(entry.c_str());
        } while (FindNextFileW(search, &found));
        // Closed before the folder is removed, as an open search handle would keep it in place.
        FindClose(search);
    }
    RemoveDirectoryW(path.c_str());
}

}  // namespace

scratch_directory::~scratch_directory()
{
    std::error_code error;
    // The overload with an error code, since a destructor must not throw.
    std::filesystem::remove_all(path_, error);
    // Paths past MAX_PATH below it (the tests of long names make them) go only in their long form.
    if (error)
        remove_long_tree(L"\\\\?\\" + path_.wstring());
}

std::vector<std::filesystem::path> scratch_directory::entries() const
{
    return scratch_entries(path_);
}

std::vector<std::wstring> scratch_directory::names_now() const
{
    std::vector<std::wstring> found;
    std::error_code error;
    // increment(error) ends the loop where ++ would throw, so the names found so far are still
    // returned.
    for (std::filesystem::directory_iterator entry(path_, error), end; !error && entry != end; entry.increment(error))
        found.push_back(entry->path().filename().wstring());
    return found;
}

std::vector<std::filesystem::path> scratch_entries(const std::filesystem::path &directory)
{
    std::vector<std::filesystem::path> found;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(directory))
        found.push_back(std::filesystem::relative(entry.path(), directory));
    return found;
}

std::string read_file(const std::filesystem::path &file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + file.string());
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::filesystem::path &file, const std::string &bytes)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + file.string());
}

std::filesystem::path build_path(const char *unix_path)
{
    // "/build/a.dll" becomes "Z:\build\a.dll".
    std::string windows = std::string("Z:") + unix_path;
    for (char &c : windows) {
        if (c == '/')
            c = '\\';
    }
    return std::filesystem::path(windows);
}

}  // namespace test_support
