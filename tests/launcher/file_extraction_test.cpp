// Unpacking record streams into files and directories.
#include "file_extraction.h"
#include "launcher_copy.h"
#include "launcher_state.h"
#include "path_template.h"
#include "payload_builder.h"
#include "payload_reader.h"
#include "reporting.h"
#include "scratch.h"
#include "windows_process.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

using namespace test_support;

namespace {

std::u16string u16(const std::wstring &text)
{
    return std::u16string(text.begin(), text.end());
}

std::vector<std::wstring> known_directories_since(int first)
{
    std::vector<std::wstring> entries;
    for (int i = first; i < known_directory_count_now(); ++i)
        entries.emplace_back(known_directory(i));
    return entries;
}

// Unpacks `files` into `target` with the launcher's own code, in this process.
void unpack_into(const std::filesystem::path &target, const std::vector<payload_file> &files)
{
    static wchar_t *arguments[] = {const_cast<wchar_t *>(L"quillark.exe"), nullptr};
    launcher_argument_count = 1;
    launcher_arguments = arguments;
    ASSERT_TRUE(expand_path_template(target_directory, target.c_str(), path_capacity));
    child_executable_path[0] = L'\0';
    const std::string frame = compress_frame(record_stream(files));
    open_payload_reader(payload_range{reinterpret_cast<const unsigned char *>(frame.data()), frame.size()});
    unpack_payload();
    close_payload_reader();
}

TEST(FileExtraction, WritesEachFileByteForByteWhateverItsSize)
{
    scratch_directory dir(L"sizes");
    const auto target = dir.path() / L"run";
    const std::vector<payload_file> files = {
        {u16(L"main.exe"), noise(1)},
        {u16(L"empty.txt"), ""},
        {u16(L"one_chunk.bin"), noise(32768, 2)},
        {u16(L"chunk_and_a_byte.bin"), noise(32769, 3)},
        {u16(L"large.bin"), noise(1000000, 4)},
    };
    unpack_into(target, files);
    for (const auto &file : files)
        EXPECT_EQ(read_file(target / std::wstring(file.name.begin(), file.name.end())), file.data);
    EXPECT_EQ(std::wstring(child_executable_path), (target / L"main.exe").wstring());
}

TEST(FileExtraction, CreatesDirectoriesOutermostFirstAndListsEachOnce)
{
    scratch_directory dir(L"deep");
    const auto target = dir.path() / L"run";
    const int before = known_directory_count_now();
    unpack_into(target, {
                            {u16(L"a\\b\\c\\first.txt"), "1"},
                            {u16(L"a\\b\\c\\second.txt"), "2"},
                            {u16(L"a\\top.txt"), "3"},
                        });
    EXPECT_EQ(read_file(target / L"a" / L"b" / L"c" / L"second.txt"), "2");
    EXPECT_EQ(read_file(target / L"a" / L"top.txt"), "3");
    const std::wstring t = target.wstring();
    EXPECT_EQ(known_directories_since(before),
              (std::vector<std::wstring>{t, t + L"\\a", t + L"\\a\\b", t + L"\\a\\b\\c"}));
}

TEST(FileExtraction, HomeIsTheFirstKnownDirectory)
{
    scratch_directory dir(L"home");
    unpack_into(dir.path() / L"run", {{u16(L"x.txt"), "x"}});
    wchar_t home[path_capacity];
    ASSERT_TRUE(expand_path_template(home, L"{HOME}", path_capacity));
    ASSERT_GE(known_directory_count_now(), 2);
    EXPECT_EQ(std::wstring(known_directory(0)), home);
}

TEST(FileExtraction, SecondRecordOfANameWinsButTheChildStaysTheFirst)
{
    scratch_directory dir(L"twice");
    const auto target = dir.path() / L"run";
    unpack_into(target, {{u16(L"app.exe"), "first, longer"}, {u16(L"app.exe"), "second"}});
    EXPECT_EQ(read_file(target / L"app.exe"), "second");
    EXPECT_EQ(std::wstring(child_executable_path), (target / L"app.exe").wstring());
}

TEST(FileExtraction, NamesDifferingInCaseShareTheDirectoryAndAreBothListed)
{
    scratch_directory dir(L"case");
    const auto target = dir.path() / L"run";
    const int before = known_directory_count_now();
    unpack_into(target, {{u16(L"Data\\a.txt"), "a"}, {u16(L"data\\b.txt"), "b"}});
    EXPECT_EQ(read_file(target / L"Data" / L"b.txt"), "b");
    const std::wstring t = target.wstring();
    EXPECT_EQ(known_directories_since(before), (std::vector<std::wstring>{t, t + L"\\Data", t + L"\\data"}));
}

TEST(FileExtraction, LongestNameIsAcceptedWhenThePathFits)
{
    scratch_directory dir(L"long");
    const auto target = dir.path() / L"r";
    // 1023 units in components short enough for the host's file system.
    std::wstring name;
    while (name.size() + 201 < 1023)
        name += std::wstring(200, L'n') + L"\\";
    name += std::wstring(1023 - name.size(), L'f');
    ASSERT_EQ(name.size(), 1023u);
    unpack_into(target, {{u16(L"main.exe"), "m"}, {u16(name), "deep"}});
    EXPECT_EQ(read_file(target.wstring() + L"\\" + name), "deep");
}

TEST(DirectoryCreation, BareDriveCountsAsExistingAndIsNotListed)
{
    const int before = known_directory_count_now();
    EXPECT_TRUE(create_directory_cached(L"Q:"));
    EXPECT_TRUE(create_directory_cached(L"q:"));
    EXPECT_EQ(known_directory_count_now(), before);
}

TEST(DirectoryCreation, FileInPlaceOfADirectoryCountsAsExistingAndTheOpenFails)
{
    scratch_directory dir(L"file_in_way");
    write_file(dir.path() / L"a", "a file");
    ASSERT_LT(known_directory_count_now(), 1024);
    const std::wstring a = dir.str() + L"\\a";
    EXPECT_FALSE(create_containing_directories((a + L"\\b\\c.txt").c_str()));
    const auto listed = known_directories_since(0);
    EXPECT_NE(std::find(listed.begin(), listed.end(), a), listed.end());
    EXPECT_TRUE(create_containing_directories(L"no_backslash.txt"));
    EXPECT_TRUE(create_containing_directories(L"\\at_the_root.txt"));
}

TEST(DirectoryCreation, DeepMissingPathIsCreatedLevelByLevel)
{
    scratch_directory dir(L"levels");
    std::wstring path = dir.str();
    for (int i = 0; i < 300; ++i)
        path += L"\\l";
    EXPECT_TRUE(create_containing_directories((path + L"\\file").c_str()));
    EXPECT_NE(GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);
}

// Runs after the other tests of this process, which it leaves with a full list.
TEST(KnownDirectoryLimit, ListStopsGrowingAt1024)
{
    scratch_directory dir(L"many");
    const auto target = dir.path() / L"run";
    std::vector<payload_file> files;
    for (int i = 0; i < 1100 - known_directory_count_now(); ++i)
        files.push_back({u16(L"d" + std::to_wstring(i) + L"\\f.txt"), std::to_string(i)});
    unpack_into(target, files);
    EXPECT_EQ(known_directory_count_now(), 1024);
    EXPECT_EQ(read_file(target / L"d1" / L"f.txt"), "1");
    EXPECT_EQ(read_file(target / (L"d" + std::to_wstring(files.size() - 1)) / L"f.txt"),
              std::to_string(files.size() - 1));
}

// What ends the process is watched from outside, through the probe.
struct unpack_run {
    process_result result;
    std::vector<std::filesystem::path> left;
};

unpack_run probe_unpack(const std::vector<payload_file> &files, const std::wstring &target,
                        const scratch_directory &where)
{
    write_file(where.path() / L"frame.bin", compress_frame(record_stream(files)));
    process_options options;
    options.current_directory = where.str();
    const auto probe = test_program(L"launcher_probe.exe").wstring();
    unpack_run run;
    run.result = run_process(probe, quoted(probe) + L" unpack frame.bin " + quoted(target), options);
    std::filesystem::remove(where.path() / L"frame.bin");
    run.left = where.entries();
    return run;
}

TEST(FileExtractionProcess, EndRecordAloneCreatesNothingAndNeverLooksUpHome)
{
    scratch_directory where(L"nothing");
    const auto run = probe_unpack({}, where.str() + L"\\run", where);
    EXPECT_EQ(run.result.standard_output, "child:\r\nknown directories:0\r\n");
    EXPECT_EQ(run.result.exit_code, 0u);
    EXPECT_TRUE(run.left.empty());
}

TEST(FileExtractionProcess, OverlongNamesAndPathsStopAtOnce)
{
    scratch_directory where(L"overlong");
    const std::wstring short_target = where.str() + L"\\r";
    const std::wstring long_target = where.str() + L"\\" + std::wstring(1100 - where.str().size(), L't');
    const std::wstring longer_target = where.str() + L"\\" + std::wstring(3200 - where.str().size(), L't');
    struct overlong_case {
        const char *what;
        std::wstring target;
        std::vector<payload_file> files;
    };
    const std::vector<overlong_case> cases = {
        {"name of 1024 units", short_target, {{u16(L"m.exe"), "m"}, {u16(std::wstring(1024, L'n')), "x"}}},
        {"first path over 1023 units", long_target, {{u16(L"m.exe"), "m"}}},
        {"record path over 4095 units", longer_target, {{u16(L"m.exe"), "m"}, {u16(std::wstring(900, L'n')), "x"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const auto run = probe_unpack(c.files, c.target, where);
        EXPECT_EQ(run.result.standard_output, "");
        EXPECT_EQ(run.result.standard_error, "");
        EXPECT_EQ(run.result.exit_code, stop_at_once_status);
    }
}

TEST(FileExtractionProcess, FileThatCannotBeOpenedIsReportedWithItsPath)
{
    scratch_directory where(L"open");
    const std::wstring target = where.str() + L"\\run";
    std::filesystem::create_directories(std::filesystem::path(target) / L"taken");
    const auto run = probe_unpack({{u16(L"m.exe"), "m"}, {u16(L"taken"), "x"}, {u16(L"after.txt"), "y"}}, target,
                                  where);
    const std::wstring path = target + L"\\taken";
    EXPECT_EQ(run.result.standard_error,
              "Error, failed to open '" + std::string(path.begin(), path.end()) + "' for writing.\r\n");
    EXPECT_EQ(run.result.exit_code, 2u);
    EXPECT_EQ(read_file(std::filesystem::path(target) / L"m.exe"), "m");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(target) / L"after.txt"));
}

// Drive Q: is a small tmpfs that the test set-up maps into the Wine prefix.
TEST(FileExtractionProcess, WriteFailureOnAFullDiskIsReportedWithTheSystemsText)
{
    if (GetFileAttributesW(L"Q:\\") == INVALID_FILE_ATTRIBUTES)
        GTEST_SKIP() << "no small disk mapped as Q:";
    scratch_directory where(L"full");
    const std::wstring target = L"Q:\\run_" + std::to_wstring(GetCurrentProcessId());
    const auto run = probe_unpack({{u16(L"m.exe"), "m"}, {u16(L"big.bin"), noise(4 << 20)}}, target, where);
    EXPECT_EQ(run.result.standard_error.rfind("Error, couldn't unpack file to target path. ([Error 112] ", 0), 0u)
        << run.result.standard_error;
    EXPECT_EQ(run.result.exit_code, 2u);
    EXPECT_TRUE(std::filesystem::exists(target + L"\\big.bin"));
    std::filesystem::remove_all(target);
}

}  // namespace
