// The tree removal by handle: what it removes, and what it never follows.
#include "scratch.h"
#include "platform/tree_removal.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <memory>

namespace fs = std::filesystem;
using namespace test_support;

namespace {

// A walk is too large for a test's stack.
std::unique_ptr<tree_walk> walk = std::make_unique<tree_walk>();

void make_read_only(const fs::path &path)
{
    ASSERT_TRUE(SetFileAttributesW(path.c_str(), GetFileAttributesW(path.c_str()) | FILE_ATTRIBUTE_READONLY));
}

TEST(TreeRemoval, ReadOnlyFilesAndFoldersDeepAndLongPathsAllGo)
{
    scratch_directory where(L"tree");
    const fs::path root = where.path() / L"onefile_1_2";
    fs::path deep = root;
    for (int i = 0; i < 12; ++i)
        deep /= std::wstring(30, static_cast<wchar_t>(L'a' + i));  // well past 260 characters
    fs::create_directories(L"\\\\?\\" + deep.wstring());
    write_file(L"\\\\?\\" + (deep / L"file.bin").wstring(), "x");
    write_file(root / L"locked.txt", "read-only");
    fs::create_directories(root / L"sealed");
    write_file(root / L"sealed" / L"inside.txt", "y");
    make_read_only(root / L"locked.txt");
    make_read_only(root / L"sealed" / L"inside.txt");
    make_read_only(root / L"sealed");

    EXPECT_TRUE(remove_directory_tree(*walk, root.c_str()));
    EXPECT_FALSE(fs::exists(root));
    EXPECT_TRUE(remove_directory_tree(*walk, root.c_str())) << "a tree that is gone counts as removed";
}

TEST(TreeRemoval, AFileGivenAsTheTreeGoesAsItself)
{
    scratch_directory where(L"file");
    write_file(where.path() / L"single", "z");
    EXPECT_TRUE(remove_directory_tree(*walk, (where.path() / L"single").c_str()));
    EXPECT_FALSE(fs::exists(where.path() / L"single"));
}

// A directory link inside the tree goes as the link; what it points to stays.
TEST(TreeRemoval, ALinkInsideTheTreeIsRemovedAsItselfNeverFollowed)
{
    scratch_directory where(L"link");
    const fs::path outside = where.path() / L"outside";
    fs::create_directories(outside);
    write_file(outside / L"keep.txt", "theirs");
    const fs::path root = where.path() / L"onefile_1_2";
    fs::create_directories(root);
    const fs::path link = root / L"planted";
    if (!CreateSymbolicLinkW(link.c_str(), outside.c_str(),
                             SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
        GTEST_SKIP() << "no directory link can be made here (error " << GetLastError() << ")";
    const DWORD attributes = GetFileAttributesW(link.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        RemoveDirectoryW(link.c_str());
        DeleteFileW(link.c_str());
        GTEST_SKIP() << "the platform shows the link as the folder it points to (Wine does): "
                        "a link cannot be told from a folder here";
    }
    EXPECT_TRUE(remove_directory_tree(*walk, root.c_str()));
    EXPECT_FALSE(fs::exists(root));
    EXPECT_EQ(read_file(outside / L"keep.txt"), "theirs");
}

}  // namespace
