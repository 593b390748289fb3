// The files of an application folder, checked and ordered as payload records.
#pragma once

#include "packer_error.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace packer {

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
// that the launcher could not unpack or Windows would refuse. `output`, the
// file being made, is left out with a warning when it lies in the folder
// (a rebuild with -f would otherwise pack the previous output). Files that
// one of `excludes` leaves out (see exclusions) are not collected; a pattern
// that leaves out no file is refused with the rest.
app_files collect_app_files(const std::filesystem::path &folder, const std::string &main_executable,
                            const std::filesystem::path &output = {}, const std::vector<std::string> &excludes = {});


}  // namespace packer
