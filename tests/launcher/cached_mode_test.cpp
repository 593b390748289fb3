// Cached mode: unpacked once per version, every later start straight to the child.
#include "child_report.h"
#include "launcher_copy.h"
#include "launcher_run.h"
#include "payload_builder.h"
#include "scratch.h"
#include "windows_process.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

using namespace test_support;
namespace fs = std::filesystem;

namespace {

const fs::path product_folder = fs::path(L"cache") / L"Korvanta" / L"Quillark";

class CachedMode : public ::testing::Test {
protected:
    process_options options(const wchar_t *sleep_ms = L"0") const
    {
        process_options o;
        o.current_directory = cwd_.str();
        o.environment[L"TMP"] = temp_.str();
        o.environment[L"TEMP"] = temp_.str();
        o.environment[L"TEST_CHILD_REMOVE_FEEDBACK_MS"] = L"0";
        o.environment[L"TEST_CHILD_SLEEP_MS"] = sleep_ms;
        return o;
    }
    process_result run(const fs::path &launcher, const process_options &o) const
    {
        return run_process(launcher.wstring(), quoted(launcher.wstring()), o);
    }
    fs::path version_folder(const wchar_t *version = L"3.1.0") const { return temp_.path() / product_folder / version; }
    std::vector<fs::path> beside_versions() const
    {
        std::vector<fs::path> names;
        for (const auto &entry : fs::directory_iterator(temp_.path() / product_folder))
            names.push_back(entry.path().filename());
        return names;
    }
    static FILETIME written(const fs::path &file)
    {
        WIN32_FILE_ATTRIBUTE_DATA data = {};
        GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &data);
        return data.ftLastWriteTime;
    }
    static bool same(const FILETIME &a, const FILETIME &b)
    {
        return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
    }

    scratch_directory temp_{L"temp"}, cwd_{L"cwd"};
    const fs::path launcher_ = test_program(L"cached_launcher.exe");
};

TEST_F(CachedMode, FirstStartUnpacksLaterStartsWriteNothing)
{
    const auto first = run(launcher_, options());
    ASSERT_EQ(first.exit_code, 0u) << first.standard_error;
    const fs::path folder = version_folder();
    ASSERT_TRUE(fs::exists(folder / L".onefile_complete"));
    const FILETIME child_written = written(folder / L"child.exe");
    const FILETIME record_written = written(folder / L".onefile_complete");
    Sleep(50);

    const auto second = run(launcher_, options());
    ASSERT_EQ(second.exit_code, 0u) << second.standard_error;
    const auto report = parse_child_report(second.standard_output);
    ASSERT_TRUE(report.valid);
    EXPECT_EQ(fs::path(report.image_directory), fs::path(folder));
    EXPECT_TRUE(same(written(folder / L"child.exe"), child_written)) << "the second start wrote the child again";
    EXPECT_TRUE(same(written(folder / L".onefile_complete"), record_written));
    EXPECT_EQ(beside_versions(), (std::vector<fs::path>{L"3.1.0"}));
    EXPECT_EQ(temp_.entries().front(), fs::path(L"cache")) << "feedback files stay in TEMP";
    std::vector<fs::path> top;
    for (const auto &entry : fs::directory_iterator(temp_.path()))
        top.push_back(entry.path().filename());
    EXPECT_EQ(top, (std::vector<fs::path>{L"cache"}));
}

TEST_F(CachedMode, EightAtOnceOnAnEmptyCacheAllRunAndLeaveOneFolder)
{
    std::vector<std::unique_ptr<started_process>> runs;
    for (int i = 0; i < 8; ++i)
        runs.push_back(std::make_unique<started_process>(launcher_.wstring(), quoted(launcher_.wstring()), options()));
    for (auto &process : runs) {
        const auto result = process->finish();
        EXPECT_EQ(result.exit_code, 0u) << result.standard_error;
        EXPECT_TRUE(parse_child_report(result.standard_output).valid);
    }
    EXPECT_EQ(beside_versions(), (std::vector<fs::path>{L"3.1.0"}));
    EXPECT_TRUE(fs::exists(version_folder() / L".onefile_complete"));
}

// Killed halfway through a cold start: the next start does not take the
// half-written copy, makes a complete folder and runs; the copy of the dead
// launcher is swept once the child runs long enough.
TEST_F(CachedMode, KilledMidUnpackThenANormalStartRuns)
{
    std::vector<payload_file> files = {{u"child.exe", read_file(test_program(L"test_child.exe"))}};
    for (int i = 0; i < 2000; ++i) {
        const std::wstring name = L"data\\part" + std::to_wstring(i);
        files.push_back({std::u16string(name.begin(), name.end()), noise(20000, i)});
    }
    scratch_directory home(L"big");
    const fs::path stamped = home.path() / L"stamped.exe", big = home.path() / L"cached.exe";
    stamp_launcher(stamped, 27, payload_resource(compress_frame(record_stream(files), {1})), launcher_);
    stamp_launcher(big, 29, std::string(64, 'b'), stamped);

    {
        started_process killed(big.wstring(), quoted(big.wstring()), options());
        bool unpacking = false;
        for (int i = 0; i < 4000 && !unpacking && killed.running(); ++i, Sleep(2)) {
            std::error_code error;
            if (fs::exists(temp_.path() / product_folder, error))
                for (const auto &name : beside_versions())
                    unpacking |= name.wstring().find(L".unpacking_") != std::wstring::npos;
        }
        ASSERT_TRUE(unpacking);
        killed.kill(1);
        killed.finish();
    }
    const auto result = run(big, options(L"2500"));
    ASSERT_EQ(result.exit_code, 0u) << result.standard_error;
    EXPECT_TRUE(parse_child_report(result.standard_output).valid);
    EXPECT_TRUE(fs::exists(version_folder() / L"data" / L"part1999"));
    EXPECT_EQ(beside_versions(), (std::vector<fs::path>{L"3.1.0"})) << "the dead launcher's copy stayed";
}

// Another build of the same version, or a damaged copy: the record does not
// match, and the folder is replaced, never written into.
TEST_F(CachedMode, FolderWhoseRecordDoesNotMatchIsReplaced)
{
    ASSERT_EQ(run(launcher_, options()).exit_code, 0u);
    const fs::path folder = version_folder();
    const std::string readme = read_file(folder / L"docs" / L"readme.txt");
    write_file(folder / L"docs" / L"readme.txt", "changed");
    std::string record = read_file(folder / L".onefile_complete");
    record.replace(0, 8, std::string("0\0" "0\0" "0\0" "0\0", 8));
    write_file(folder / L".onefile_complete", record);

    const auto result = run(launcher_, options());
    ASSERT_EQ(result.exit_code, 0u) << result.standard_error;
    EXPECT_EQ(read_file(folder / L"docs" / L"readme.txt"), readme);
    EXPECT_NE(read_file(folder / L".onefile_complete"), record);
    EXPECT_EQ(beside_versions(), (std::vector<fs::path>{L"3.1.0"}));
}

// An older version goes once nothing runs from it; while a child runs from
// it, it stays. The newer launcher's child lives long enough for the sweep.
TEST_F(CachedMode, OlderVersionIsRemovedWhenUnusedAndKeptWhileItRuns)
{
    const fs::path older = test_program(L"cached_launcher_older.exe");
    scratch_directory pids(L"pids");
    process_options running = options(L"8000");
    running.environment[L"TEST_CHILD_PID_FILE"] = (pids.path() / L"child").wstring();
    started_process old_run(older.wstring(), quoted(older.wstring()), running);
    for (int i = 0; i < 4000 && !fs::exists(pids.path() / L"child") && old_run.running(); ++i)
        Sleep(2);
    ASSERT_TRUE(fs::exists(version_folder(L"3.0.0") / L".onefile_complete"));

    ASSERT_EQ(run(launcher_, options(L"2500")).exit_code, 0u);
    EXPECT_TRUE(fs::exists(version_folder(L"3.0.0") / L".onefile_complete")) << "removed while a child ran from it";
    EXPECT_EQ(old_run.finish().exit_code, 0u);

    ASSERT_EQ(run(launcher_, options(L"2500")).exit_code, 0u);
    EXPECT_EQ(beside_versions(), (std::vector<fs::path>{L"3.1.0"})) << "the unused older version stayed";
}

}  // namespace
