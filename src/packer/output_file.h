// Outputs that appear whole or not at all: written beside their place as
// "<name>.partial", renamed over it once complete, removed when not.
#pragma once

#include <filesystem>
#include <string_view>

namespace packer {

struct partial_output {
    std::filesystem::path path;
    bool completed = false;
    ~partial_output();
};

// The partial name of `output`.
std::filesystem::path partial_path(const std::filesystem::path &output);

void write_whole_file(const std::filesystem::path &output, std::string_view bytes);

// The whole of a file the user named; throws packer_error naming it.
std::string read_whole_file(const std::filesystem::path &file);

}  // namespace packer
