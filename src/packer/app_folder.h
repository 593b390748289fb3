// The files of an application folder, checked and ordered as payload records.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace packer {

struct packer_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct app_file {
    std::filesystem::path source;  // where the bytes are read from
    std::u16string name;           // the record's name: relative, backslashes, UTF-16
    std::string display_name;      // the same name in UTF-8, for messages
    std::uint64_t size = 0;
};

struct app_files {
    std::vector<app_file> files;   // the main executable first, the rest in name order
    std::vector<std::string> warnings;
};

// Collects every file below `folder`, with `main_executable` (relative to the
// folder, '/' or '\' separated) first. Throws packer_error listing every file
// that the launcher could not unpack or Windows would refuse.
app_files collect_app_files(const std::filesystem::path &folder, const std::string &main_executable);

// Whether `bytes` begin like a PE executable: "MZ", then "PE\0\0" where e_lfanew points.
bool looks_like_pe(const std::string &bytes);

}  // namespace packer
