// The application folder back from a payload or a launcher, byte for byte.
#pragma once

#include <cstdint>
#include <filesystem>

namespace packer {

struct extracted {
    std::size_t files = 0;
    std::uint64_t bytes = 0;
};

// Writes every record of the payload in `source` (a payload file or a
// launcher) as a file below `folder`, which must be new or empty. Names
// are held to the launcher's rules, so nothing is written outside the
// folder, and every file is created where nothing stands, never through a
// link. Throws packer_error, with nothing left in the folder, when the
// payload is damaged or a name is refused.
extracted extract_payload(const std::filesystem::path &source, const std::filesystem::path &folder);

}  // namespace packer
