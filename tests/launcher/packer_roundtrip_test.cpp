// The packer's payload, unpacked by a real launcher: the same tree, byte for byte.
#include "child_report.h"
#include "launcher_copy.h"
#include "launcher_run.h"
#include "scratch.h"
#include "windows_process.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

using namespace test_support;
namespace fs = std::filesystem;

namespace {

// Compares a source folder with what a launcher's child finds after unpacking. source_tree maps
// each file's relative path to its size and hash, the child reports the same for its own folder,
// and the test matches the two maps name by name. It runs once for each of two packed launchers,
// both held to the same source folder.
std::map<std::wstring, child_file> source_tree(const fs::path &root)
{
    std::map<std::wstring, child_file> files;
    for (const auto &entry : fs::recursive_directory_iterator(root)) {
        // Directories get no entry of their own; they show only in the paths of their files.
        if (!entry.is_regular_file())
            continue;
        const std::string bytes = read_file(entry.path());
        files[fs::relative(entry.path(), root).wstring()] = {bytes.size(), fnv1a(bytes)};
    }
    return files;
}

// Packed at the packer's defaults, as one frame in many small jobs on
// several threads, and in many small frames.
class PackerRoundTrip : public ::testing::TestWithParam<const wchar_t *> {};

TEST_P(PackerRoundTrip, TheChildFindsTheFolderByteIdentical)
{
    process_options options;
    options.environment[L"TEST_CHILD_DUMP_TREE"] = L"1";
    const auto run = run_launcher(test_program(GetParam()), {}, options);
    ASSERT_EQ(run.result.exit_code, 0u) << run.result.standard_error;
    const auto &report = run.report;
    ASSERT_TRUE(report.valid) << run.result.standard_output;

    const auto source = source_tree(build_path(ROUNDTRIP_APP_UNIX_PATH));
    // Guards against a missing or nearly empty source folder, with which the loop below would
    // prove little.
    ASSERT_GE(source.size(), 10u);
    // Equal counts rule out extra files in the child's folder, which the loop over source would
    // not notice.
    ASSERT_EQ(report.files.size(), source.size());
    for (const auto &[name, file] : source) {
        SCOPED_TRACE(testing::PrintToString(name));
        ASSERT_EQ(report.files.count(name), 1u);
        EXPECT_EQ(report.files.at(name).size, file.size);
        EXPECT_EQ(report.files.at(name).hash, file.hash);
    }
    EXPECT_TRUE(run.left_in_temp.empty());
}

const char *const packing_names[] = {"defaults", "in_small_jobs", "in_small_frames"};

INSTANTIATE_TEST_SUITE_P(Packings, PackerRoundTrip,
                         ::testing::Values(L"launcher_with_child.exe", L"launcher_with_child_in_jobs.exe",
                                           L"launcher_with_child_in_frames.exe"),
                         [](const auto &info) { return std::string(packing_names[info.index]); });

}  // namespace
