// The tree removal by handle: what it removes, and what it never follows.
#include "launcher_copy.h"
#include "scratch.h"
#include "platform/tree_removal.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <vector>

namespace fs = std::filesystem;
using namespace test_support;

namespace {

// A walk is too large for a test's stack.
std::unique_ptr<tree_walk> walk = std::make_unique<tree_walk>();

// Adds the bit to the attributes the path already has, so the others stay as they were. A failed
// assertion here ends only this helper, and the calling test goes on.
void make_read_only(const fs::path &path)
{
    ASSERT_TRUE(SetFileAttributesW(path.c_str(), GetFileAttributesW(path.c_str()) | FILE_ATTRIBUTE_READONLY));
}

TEST(TreeRemoval, ReadOnlyFilesAndFoldersDeepAndLongPathsAllGo)
{
    scratch_directory where(L"tree");
    const fs::path root = where.path() / L"onefile_1_2";
    fs::path deep = root;
    // Twelve levels of 30 characters and a separator each add 12 × 31 = 372 characters below the
    // root.
    for (int i = 0; i < 12; ++i)
        deep /= std::wstring(30, static_cast<wchar_t>(L'a' + i));  // well past 260 characters
    fs::create_directories(L"\\\\?\\" + deep.wstring());
    write_file(L"\\\\?\\" + (deep / L"file.bin").wstring(), "x");
    write_file(root / L"locked.txt", "read-only");
    fs::create_directories(root / L"sealed");
    write_file(root / L"sealed" / L"inside.txt", "y");
    // Set only after everything is written, as a read-only file cannot be opened for writing.
    // Windows also refuses a plain delete of a read-only file or folder, which the removal has to
    // overcome.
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
    // Reads the attributes of the link itself, not of its target, so a real link shows the reparse
    // point bit.
    const DWORD attributes = GetFileAttributesW(link.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        RemoveDirectoryW(link.c_str());
        DeleteFileW(link.c_str());
        GTEST_SKIP() << "the platform shows the link as the folder it points to (Wine does): "
                        "a link cannot be told from a folder here";
    }
    EXPECT_TRUE(remove_directory_tree(*walk, root.c_str()));
    EXPECT_FALSE(fs::exists(root));
    // A walk that had gone through the link would have deleted this file.
    EXPECT_EQ(read_file(outside / L"keep.txt"), "theirs");
}

// What the walk asks about, and what it is answered.
bool let_images_stay = false;
int images_asked = 0;
bool answer_for_images(HANDLE)
{
    ++images_asked;
    return let_images_stay;
}

struct image_case {
    const char *what;
    bool (*hook)(HANDLE);
    bool stays_allowed;
    bool removed;  // what remove_directory_tree says
};

// A DLL this process has loaded from the tree cannot go; the walk asks the
// hook about it (and only about it, never about a file merely held open),
// removes everything else, and counts what the hook lets stay, with the
// folders that hold it, as removed.
TEST(TreeRemoval, AnImageTheHookLetsStayStaysWithItsFoldersAndCountsAsRemoved)
{
    const std::vector<image_case> cases = {
        {"no hook", nullptr, false, false},
        {"a hook that lets it stay", answer_for_images, true, true},
        {"a hook that does not", answer_for_images, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        scratch_directory where(L"image");
        const fs::path root = where.path() / L"onefile_1_2";
        fs::create_directories(root / L"lib" / L"deep");
        fs::create_directories(root / L"data");
        write_file(root / L"data" / L"a.txt", "a");
        write_file(root / L"lib" / L"beside.txt", "b");
        const fs::path image = root / L"lib" / L"deep" / L"loaded.dll";
        fs::copy_file(test_program(L"test_dll.dll"), image);
        HMODULE loaded = LoadLibraryW(image.c_str());
        ASSERT_NE(loaded, nullptr);

        walk->image_may_stay = c.hook;
        let_images_stay = c.stays_allowed;
        images_asked = 0;
        EXPECT_EQ(remove_directory_tree(*walk, root.c_str()), c.removed);
        EXPECT_EQ(images_asked, c.hook ? 1 : 0);
        std::vector<fs::path> left = scratch_entries(root);
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<fs::path>{L"lib", fs::path(L"lib") / L"deep", fs::path(L"lib") / L"deep" / L"loaded.dll"}));

        FreeLibrary(loaded);
        walk->image_may_stay = nullptr;
        EXPECT_TRUE(remove_directory_tree(*walk, root.c_str())) << "once unloaded it goes";
    }

    // A file held open without delete sharing is no image: the hook is not asked.
    scratch_directory where(L"held");
    const fs::path root = where.path() / L"onefile_1_2";
    fs::create_directories(root);
    write_file(root / L"held.txt", "h");
    HANDLE held = CreateFileW((root / L"held.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                              nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    walk->image_may_stay = answer_for_images;
    let_images_stay = true;
    images_asked = 0;
    EXPECT_FALSE(remove_directory_tree(*walk, root.c_str()));
    EXPECT_EQ(images_asked, 0);
    walk->image_may_stay = nullptr;
    CloseHandle(held);
}

}  // namespace
