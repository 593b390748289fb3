// Throwaway directories and files for tests.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

// A fresh, empty directory below the test's temporary directory, removed with everything in it.
class scratch_directory {
public:
    explicit scratch_directory(const std::wstring &label = L"t");
    ~scratch_directory();
    scratch_directory(const scratch_directory &) = delete;
    scratch_directory &operator=(const scratch_directory &) = delete;

    const std::filesystem::path &path() const { return path_; }
    std::wstring str() const { return path_.wstring(); }
    std::vector<std::filesystem::path> entries() const;
    // The names directly below it; safe to call while another process adds or removes them.
    std::vector<std::wstring> names_now() const;

private:
    std::filesystem::path path_;
};

// Everything below `directory`, relative to it.
std::vector<std::filesystem::path> scratch_entries(const std::filesystem::path &directory);

std::string read_file(const std::filesystem::path &file);
void write_file(const std::filesystem::path &file, const std::string &bytes);

// Where the build put a file, as this Windows process sees it (Wine's Z: drive maps "/").
std::filesystem::path build_path(const char *unix_path);

}  // namespace test_support
