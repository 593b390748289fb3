// What a test plants where launchers look: folders as a launcher makes
// them, and links where the platform can make them.
#pragma once

#include <filesystem>

namespace test_support {

// A folder with the descriptor the launcher gives what it creates.
bool make_launcher_folder(const std::filesystem::path &folder);

// A junction at `link` to `target`; false where the platform can make none
// (Wine 8 cannot: FSCTL_SET_REPARSE_POINT is not supported there).
bool make_junction(const std::filesystem::path &link, const std::filesystem::path &target);

}  // namespace test_support
