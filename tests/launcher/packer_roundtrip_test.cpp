// The packer's payload, unpacked by a real launcher: the same tree, byte for byte.
#include "launcher_copy.h"
#include "scratch.h"
#include "windows_process.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

using namespace test_support;
namespace fs = std::filesystem;

namespace {

std::map<fs::path, std::string> tree(const fs::path &root)
{
    std::map<fs::path, std::string> files;
    for (const auto &entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file())
            files[fs::relative(entry.path(), root)] = read_file(entry.path());
    }
    return files;
}

TEST(PackerRoundTrip, LauncherUnpacksTheFolderByteIdentical)
{
    scratch_directory temp(L"temp"), cwd(L"cwd");
    process_options options;
    options.current_directory = cwd.str();
    options.environment[L"TMP"] = temp.str();
    options.environment[L"TEMP"] = temp.str();
    const auto launcher = test_program(L"launcher_roundtrip.exe").wstring();
    const auto result = run_process(launcher, quoted(launcher), options);
    EXPECT_EQ(result.standard_output, "");
    EXPECT_EQ(result.standard_error, "");

    const auto left = temp.entries();
    ASSERT_FALSE(left.empty());
    const fs::path unpacked = temp.path() / left.front();
    EXPECT_EQ(left.front().wstring().rfind(L"onefile_", 0), 0u);
    const auto source = tree(build_path(ROUNDTRIP_APP_UNIX_PATH));
    ASSERT_GE(source.size(), 10u);
    EXPECT_EQ(tree(unpacked), source);
}

}  // namespace
