// The application folder back from a payload or a launcher, byte for byte.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace packer {

struct extracted {
    std::size_t files = 0;
    std::uint64_t bytes = 0;
};

// A test's way in between two steps of an extraction.
struct extract_hooks {
    // Before each record's file is created, with the record's name.
    std::function<void(const std::u16string &name)> before_file;
};

// Writes every record of the payload in `source` (a payload file or a
// launcher) as a file below `folder`, which must be new or empty. Names
// are held to the launcher's rules, so nothing is written outside the
// folder; every folder and file is created relative to its parent's open
// handle, where nothing stands, never through a link; names compare as
// Windows compares them (folded_names). Throws packer_error, with what it
// made removed again, when the payload is damaged, a name is refused or a
// folder it made is swapped for something else while it writes.
extracted extract_payload(const std::filesystem::path &source, const std::filesystem::path &folder,
                          const extract_hooks &hooks = {});

}  // namespace packer
