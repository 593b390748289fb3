// The --exclude patterns, read as gitignore reads its lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace packer {

// A pattern without a separator matches a file or folder of that name at
// any depth; one with a separator is a path from the folder's top; a
// trailing separator matches folders only; a folder that matches takes
// everything below it. `/` and `\` alike; letter case ignored, as Windows
// ignores it; `*`, `?` and `**` as glob_matches takes them.
class exclusions {
public:
    // Throws packer_error for a pattern that names nothing (empty, the
    // folder itself, not UTF-8).
    explicit exclusions(const std::vector<std::string> &patterns);

    // Whether `relative` (below the folder, '/'-separated) is left out.
    bool leave_out(std::string_view relative, bool is_folder) const;

    // leave_out for a file the folder holds; each pattern that leaves it out counts it.
    bool leave_out_file(std::string_view relative);

    // The patterns, as written, that left out no file.
    std::vector<std::string> matching_no_file() const;

private:
    struct rule {
        std::string written;  // as the team gave it
        std::string glob;     // letter case folded, '/'-separated, from the folder's top
        bool folders_only;    // written with a trailing separator
        std::size_t files;    // files it left out
    };
    bool rule_leaves_out(const rule &pattern, const std::string &folded, bool is_folder) const;
    std::vector<rule> rules_;
};

}  // namespace packer
