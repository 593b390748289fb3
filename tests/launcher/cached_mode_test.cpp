// Cached mode: unpacked once per version, every later start straight to the child.
#include "child_report.h"
#include "launcher_copy.h"
#include "launcher_run.h"
#include "payload_builder.h"
#include "planted.h"
#include "scratch.h"
#include "session_messages.h"
#include "windows_process.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <windows.h>

#include <algorithm>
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
        return cached_run_options(temp_.str(), cwd_.str(), sleep_ms);
    }
    // A run of `launcher` whose child sleeps `sleep_ms`, once the child runs.
    std::unique_ptr<started_process> start_running(const fs::path &launcher, const wchar_t *sleep_ms) const
    {
        process_options running = options(sleep_ms);
        running.environment[L"TEST_CHILD_PID_FILE"] = (pids_.path() / L"child").wstring();
        auto process = std::make_unique<started_process>(launcher.wstring(), quoted(launcher.wstring()), running);
        for (int i = 0; i < 4000 && !fs::exists(pids_.path() / L"child") && process->running(); ++i)
            Sleep(2);
        return process;
    }
    // A first run whose child runs until `hold` is removed: the version's folder is in use meanwhile.
    std::unique_ptr<started_process> start_holding_the_folder(const fs::path &hold) const
    {
        write_file(hold, "");
        SetEnvironmentVariableW(L"TEST_CHILD_UNTIL_GONE", hold.c_str());
        auto first = start_running(launcher_, L"0");
        SetEnvironmentVariableW(L"TEST_CHILD_UNTIL_GONE", nullptr);
        return first;
    }
    // The folder's record with the child's line naming a file that is not there (every listed
    // file stays whole, so a start takes the copy, and then finds its child gone); the new record.
    static std::string name_a_gone_child(const fs::path &folder)
    {
        std::string record = read_file(folder / L".onefile_complete");
        const std::string child(reinterpret_cast<const char *>(L"child.exe"), 9 * sizeof(wchar_t));
        const std::string missing(reinterpret_cast<const char *>(L"gone0.exe"), 9 * sizeof(wchar_t));
        const std::size_t at = record.find(child);
        if (at == std::string::npos) {
            ADD_FAILURE() << "the record names no child.exe";
            return record;
        }
        record.replace(at, child.size(), missing);
        write_file(folder / L".onefile_complete", record);
        return record;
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
    // Ten minutes back, as a file written long ago.
    static void backdate(const fs::path &file)
    {
        HANDLE handle = CreateFileW(file.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(handle, INVALID_HANDLE_VALUE);
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        ULARGE_INTEGER ticks = {{now.dwLowDateTime, now.dwHighDateTime}};
        ticks.QuadPart -= 10ull * 60 * 10000000;
        const FILETIME back = {ticks.LowPart, ticks.HighPart};
        ASSERT_TRUE(SetFileTime(handle, nullptr, nullptr, &back));
        CloseHandle(handle);
    }
    // Two starts in a row, each running its child from `folder`.
    void expect_two_starts_run_from(const fs::path &folder) const
    {
        for (int start = 0; start < 2; ++start) {
            SCOPED_TRACE(start);
            const auto result = run(launcher_, options());
            ASSERT_EQ(result.exit_code, 0u) << result.standard_error << result.standard_output;
            const auto report = parse_child_report(result.standard_output);
            ASSERT_TRUE(report.valid);
            EXPECT_EQ(fs::path(report.image_directory), folder);
        }
    }
    static bool same(const FILETIME &a, const FILETIME &b)
    {
        return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
    }

    scratch_directory temp_{L"temp"}, cwd_{L"cwd"}, pids_{L"pids"};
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
    stamp_launcher(stamped, 31, payload_file_list(files), stamped);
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
    const auto result = run(big, options());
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
// it, it stays. The older launcher's child runs until the test lets it end;
// a dead launcher's copy planted beside shows that the sweep ran past it.
TEST_F(CachedMode, OlderVersionIsRemovedWhenUnusedAndKeptWhileItRuns)
{
    const fs::path hold = pids_.path() / L"hold";
    write_file(hold, "");
    SetEnvironmentVariableW(L"TEST_CHILD_UNTIL_GONE", hold.c_str());
    const auto old_run = start_running(test_program(L"cached_launcher_older.exe"), L"0");
    SetEnvironmentVariableW(L"TEST_CHILD_UNTIL_GONE", nullptr);
    ASSERT_TRUE(fs::exists(version_folder(L"3.0.0") / L".onefile_complete"));
    const fs::path dead_copy = temp_.path() / product_folder / L"2.0.0.unpacking_4000000000_1";
    ASSERT_TRUE(make_launcher_folder(dead_copy));

    ASSERT_EQ(run(launcher_, options()).exit_code, 0u);
    EXPECT_FALSE(fs::exists(dead_copy)) << "the sweep did not run";
    EXPECT_TRUE(fs::exists(version_folder(L"3.0.0") / L".onefile_complete")) << "removed while a child ran from it";
    fs::remove(hold);
    EXPECT_EQ(old_run->finish().exit_code, 0u);

    // A version put in place in the last few minutes may not have its marker
    // yet: the record is dated back, as an older version's would be.
    backdate(version_folder(L"3.0.0") / L".onefile_complete");
    ASSERT_EQ(run(launcher_, options()).exit_code, 0u);
    EXPECT_EQ(beside_versions(), (std::vector<fs::path>{L"3.1.0"})) << "the unused older version stayed";
}

TEST_F(CachedMode, OlderLauncherNeverRemovesANewerVersion)
{
    ASSERT_EQ(run(launcher_, options()).exit_code, 0u);
    backdate(version_folder() / L".onefile_complete");
    ASSERT_EQ(run(test_program(L"cached_launcher_older.exe"), options()).exit_code, 0u);
    EXPECT_TRUE(fs::exists(version_folder() / L".onefile_complete")) << "3.0.0 removed 3.1.0";
    EXPECT_TRUE(fs::exists(version_folder(L"3.0.0") / L".onefile_complete"));
}

// What a temp cleaner or a scanner does to a copy: the next start finds it
// and unpacks afresh before it runs.
struct damage_case {
    const char *what;
    void (*damage)(const fs::path &folder);
};

TEST_F(CachedMode, DamagedCopyHealsOnTheNextStartAndRuns)
{
    const std::vector<damage_case> cases = {
        {"a file removed", [](const fs::path &folder) { fs::remove(folder / L"docs" / L"readme.txt"); }},
        {"a file resized", [](const fs::path &folder) { fs::resize_file(folder / L"docs" / L"readme.txt", 1); }},
        {"the child removed", [](const fs::path &folder) { fs::remove(folder / L"child.exe"); }},
        {"a file re-dated", [](const fs::path &folder) { backdate(folder / L"docs" / L"readme.txt"); }},
    };
    ASSERT_EQ(run(launcher_, options()).exit_code, 0u);
    const fs::path folder = version_folder();
    const std::string readme = read_file(folder / L"docs" / L"readme.txt");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        c.damage(folder);
        const auto result = run(launcher_, options());
        ASSERT_EQ(result.exit_code, 0u) << result.standard_error << result.standard_output;
        const auto report = parse_child_report(result.standard_output);
        ASSERT_TRUE(report.valid);
        EXPECT_EQ(fs::path(report.image_directory), fs::path(folder));
        EXPECT_EQ(read_file(folder / L"docs" / L"readme.txt"), readme);
        EXPECT_TRUE(fs::exists(folder / L"child.exe"));
        EXPECT_EQ(beside_versions(), (std::vector<fs::path>{L"3.1.0"}));
    }
}

// Another build with the same version number, while a launcher runs from
// the folder: the folder is never moved aside; the new run uses its own copy.
TEST_F(CachedMode, SameNumberedRebuildNeverRemovesAFolderInUse)
{
    const fs::path hold = pids_.path() / L"hold";
    const auto first = start_holding_the_folder(hold);
    const fs::path folder = version_folder();
    ASSERT_TRUE(fs::exists(folder / L".onefile_complete"));
    std::string record = read_file(folder / L".onefile_complete");
    record.replace(0, 8, std::string("0\0" "0\0" "0\0" "0\0", 8));  // another build's identity
    write_file(folder / L".onefile_complete", record);

    const auto second = run(launcher_, options());
    ASSERT_EQ(second.exit_code, 0u) << second.standard_error;
    const auto report = parse_child_report(second.standard_output);
    ASSERT_TRUE(report.valid);
    EXPECT_NE(fs::path(report.image_directory), fs::path(folder)) << "ran from the folder of another build";
    EXPECT_TRUE(fs::exists(folder / L"child.exe")) << "the folder in use was emptied";
    EXPECT_EQ(read_file(folder / L".onefile_complete"), record);
    fs::remove(hold);
    EXPECT_EQ(first->finish().exit_code, 0u);
    EXPECT_EQ(beside_versions(), (std::vector<fs::path>{L"3.1.0"})) << "the second run left its copy";
}

// Half-done copies of any version whose launcher is gone go; a folder of
// the same name without the launcher's descriptor stays.
TEST_F(CachedMode, DeadLaunchersCopiesOfAnyVersionGo)
{
    ASSERT_EQ(run(launcher_, options()).exit_code, 0u);
    const fs::path product = temp_.path() / product_folder;
    const std::vector<std::pair<std::wstring, bool>> planted = {
        {L"2.0.0.unpacking_4000000000_1", false},
        {L"9.9.9.replaced_4000000000_1", false},
        {L"3.1.0.unpacking_4000000000_1", false},
    };
    for (const auto &[name, look_alike] : planted) {
        ASSERT_TRUE(make_launcher_folder(product / name));
        write_file(product / name / L"part.bin", "half");
    }
    fs::create_directories(product / L"1.0.0.unpacking_4000000000_2");  // the name alone
    const auto result = run(launcher_, options());
    ASSERT_EQ(result.exit_code, 0u) << result.standard_error;
    EXPECT_EQ(beside_versions(), (std::vector<fs::path>{L"1.0.0.unpacking_4000000000_2", L"3.1.0"}));
}

// A product whose per-run template is its own gets its leftovers back too.
TEST_F(CachedMode, OwnPerRunTemplatesLeftoversAreSwept)
{
    const fs::path launcher = test_program(L"own_template_launcher.exe");
    const fs::path runs = temp_.path() / L"runs";
    fs::create_directories(runs);
    ASSERT_TRUE(make_launcher_folder(runs / L"zephyr_4000000000_1.d"));
    write_file(runs / L"zephyr_4000000000_1.d" / L"child.exe", "stale");
    fs::create_directories(runs / L"zephyr_4000000000_2.d");  // the name alone
    fs::create_directories(runs / L"zephyr_4000000000_3");    // not the template's shape
    const auto result = run(launcher, options());
    ASSERT_EQ(result.exit_code, 0u) << result.standard_error;
    std::vector<fs::path> left;
    for (const auto &entry : fs::directory_iterator(runs))
        left.push_back(entry.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<fs::path>{L"zephyr_4000000000_2.d", L"zephyr_4000000000_3"}));
}

// The end of the session as the last file is written (the frame's check and
// the move into place follow): the run either leaves no folder, or a whole
// one, and never a half-done copy.
TEST_F(CachedMode, InterruptionAtTheEndOfUnpackingLeavesNothingOrAWholeFolder)
{
    constexpr int parts = 600;
    std::vector<payload_file> files = {{u"child.exe", read_file(test_program(L"test_child.exe"))}};
    for (int i = 0; i < parts; ++i) {
        const std::wstring name = L"data\\part" + std::to_wstring(i);
        files.push_back({std::u16string(name.begin(), name.end()), noise(20000, i)});
    }
    scratch_directory home(L"interrupted");
    const fs::path stamped = home.path() / L"stamped.exe", launcher = home.path() / L"cached.exe";
    stamp_launcher(stamped, 27, payload_resource(compress_frame(record_stream(files), {1, true})), launcher_);
    stamp_launcher(stamped, 31, payload_file_list(files), stamped);
    stamp_launcher(launcher, 29, std::string(64, 'c'), stamped);
    const std::wstring last = L"part" + std::to_wstring(parts - 1);

    started_process process(launcher.wstring(), quoted(launcher.wstring()), options(L"3000"));
    HWND window = wait_for_session_window(process);
    ASSERT_NE(window, nullptr);
    bool at_the_end = false;
    for (int i = 0; i < 20000 && !at_the_end && process.running(); ++i) {
        std::error_code error;
        for (const auto &entry : fs::directory_iterator(temp_.path() / product_folder, error))
            at_the_end |= fs::exists(entry.path() / L"data" / last, error);
        if (!at_the_end)
            Sleep(1);
    }
    ASSERT_TRUE(at_the_end) << "the unpacking was never seen at its last file";
    end_session(window, process);
    process.finish();

    for (const auto &name : beside_versions())
        EXPECT_EQ(name, fs::path(L"3.1.0")) << "a half-done copy stayed";
    const fs::path folder = version_folder();
    if (fs::exists(folder)) {
        EXPECT_TRUE(fs::exists(folder / L".onefile_complete"));
        for (int i = 0; i < parts; ++i)
            ASSERT_EQ(fs::file_size(folder / L"data" / (L"part" + std::to_wstring(i))), 20000u) << i;
    }
    std::printf("the interrupted run left %s\n", fs::exists(folder) ? "a whole folder" : "no folder");
}

// A version folder that is a link, or another account's, is refused: the run
// goes to a per-run folder in TEMP and says so. Wine can make neither.
TEST_F(CachedMode, VersionFolderBehindAJunctionIsRefusedWithTheFallback)
{
    scratch_directory elsewhere(L"elsewhere");
    const fs::path product = temp_.path() / product_folder;
    fs::create_directories(product);
    if (!make_junction(product / L"3.1.0", elsewhere.path()))
        GTEST_SKIP() << "no junction can be made here (Wine cannot)";
    const auto result = run(launcher_, options());
    EXPECT_EQ(result.exit_code, 0u);
    EXPECT_NE(result.standard_error.find("Warning, cached folder '"), std::string::npos) << result.standard_error;
    EXPECT_TRUE(fs::is_empty(elsewhere.path())) << "unpacked through the junction";
}

// Every folder from the version's up to the template's known folder is
// looked at as itself: any of them a link or a junction, and the run goes to
// a per-run folder and says so. Wine makes no junction: the test build
// reads the named folder as one.
TEST_F(CachedMode, AnyFolderOfTheChainThatIsALinkIsRefusedWithTheFallback)
{
    const fs::path product = temp_.path() / product_folder;
    fs::create_directories(product / L"3.1.0");
    for (const fs::path &link : {product / L"3.1.0", product, product.parent_path()}) {
        SCOPED_TRACE(link.u8string());
        process_options forced = options();
        forced.environment[L"QUILLARK_TEST_FORCE"] = L"reparse_point=" + link.wstring();
        const auto result = run(launcher_, forced);
        EXPECT_EQ(result.exit_code, 0u) << result.standard_error;
        EXPECT_NE(result.standard_error.find("Warning, cached folder '"), std::string::npos) << result.standard_error;
        const auto report = parse_child_report(result.standard_output);
        ASSERT_TRUE(report.valid);
        EXPECT_NE(fs::path(report.image_directory), version_folder()) << "ran from the version's folder";
        EXPECT_TRUE(fs::is_empty(version_folder())) << "unpacked into the refused chain";
    }
}

}  // namespace

namespace {

// A copy of `base` whose identity carries `path_template`.
fs::path with_template(const scratch_directory &home, const wchar_t *name, const fs::path &base,
                       const std::wstring &path_template)
{
    const fs::path launcher = home.path() / name;
    stamp_launcher(launcher, 30, identity_resource({L"Korvanta", L"Quillark", L"3.1.0", path_template}), base);
    return launcher;
}

// A template spelled with '/', '.' or '..' names the same folder as its
// plain form: a per-run folder goes at the end, a dead launcher's of the
// same spelling is swept, and a cached copy is found again.
TEST_F(CachedMode, TemplatesWrittenWithSlashesAndDotsNameOneFolder)
{
    scratch_directory home(L"spellings");
    const fs::path per_run = test_program(L"own_template_launcher.exe");
    struct spelling {
        const wchar_t *label, *path_template, *planted;  // planted: a dead launcher's folder, relative to TEMP
    };
    const std::vector<spelling> per_run_spellings = {
        {L"slashes", L"{TEMP}/zedrun_{PID}_{TIME}", L"zedrun_4000000000_1"},
        {L"a parent step", L"{TEMP}\\sub\\..\\zeddot_{PID}_{TIME}", L"zeddot_4000000000_1"},
        {L"a dot", L"{TEMP}\\.\\zedone_{PID}_{TIME}", L"zedone_4000000000_1"},
    };
    for (const auto &s : per_run_spellings) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(s.label)));
        const fs::path launcher = with_template(home, L"per_run.exe", per_run, s.path_template);
        ASSERT_TRUE(make_launcher_folder(temp_.path() / s.planted));
        write_file(temp_.path() / s.planted / L"child.exe", "stale");
        const auto result = run(launcher, options());
        ASSERT_EQ(result.exit_code, 0u) << result.standard_error << result.standard_output;
        const auto report = parse_child_report(result.standard_output);
        ASSERT_TRUE(report.valid);
        EXPECT_EQ(fs::path(report.image_directory).parent_path(), temp_.path()) << "not unpacked into TEMP itself";
        EXPECT_TRUE(temp_.entries().empty()) << testing::PrintToString(temp_.entries());
    }

    const std::vector<const wchar_t *> cached_spellings = {
        L"{TEMP}/cache/{COMPANY}/{PRODUCT}/{VERSION}",
        L"{TEMP}\\cache\\.\\{COMPANY}\\x\\..\\{PRODUCT}\\{VERSION}",
    };
    for (const auto *spelled : cached_spellings) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(spelled)));
        const fs::path launcher = with_template(home, L"cached.exe", launcher_, spelled);
        for (int start = 0; start < 2; ++start) {
            const auto result = run(launcher, options());
            ASSERT_EQ(result.exit_code, 0u) << result.standard_error << result.standard_output;
            EXPECT_EQ(fs::path(parse_child_report(result.standard_output).image_directory), version_folder());
        }
        EXPECT_EQ(beside_versions(), (std::vector<fs::path>{L"3.1.0"}));
        EXPECT_FALSE(fs::exists(temp_.path() / L"cache" / L"Korvanta" / L"x"));
    }
}

// A template that climbs out of the folder its first variable names is
// refused as an unknown variable is, before anything is written.
TEST_F(CachedMode, ATemplateThatLeavesItsFolderIsRefused)
{
    scratch_directory home(L"climbing");
    for (const wchar_t *climbing : {L"{TEMP}\\..\\x_{PID}_{TIME}", L"{TEMP}/a/../../x", L"{TEMP}\\sub\\.."}) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(climbing)));
        const fs::path launcher = with_template(home, L"climbing.exe", test_program(L"own_template_launcher.exe"), climbing);
        const auto result = run(launcher, options());
        EXPECT_EQ(result.exit_code, 0xC0000409u);
        EXPECT_NE(result.standard_error.find("Error, couldn't runtime expand spec"), std::string::npos)
            << result.standard_error;
        EXPECT_TRUE(temp_.entries().empty()) << testing::PrintToString(temp_.entries());
        EXPECT_FALSE(fs::exists(temp_.path().parent_path() / L"x"));
    }
}

// The child cannot be started from a copy that passed its check (a
// scanner took it meanwhile, or the record names a file that is not
// there): the copy is unpacked afresh, put in place, and the child runs.
TEST_F(CachedMode, AChildMissingAfterTheCheckIsHealed)
{
    ASSERT_EQ(run(launcher_, options()).exit_code, 0u);
    const fs::path folder = version_folder();
    name_a_gone_child(folder);

    expect_two_starts_run_from(folder);
    const std::string missing(reinterpret_cast<const char *>(L"gone0.exe"), 9 * sizeof(wchar_t));
    EXPECT_EQ(read_file(folder / L".onefile_complete").find(missing), std::string::npos) << "the record was not healed";
    EXPECT_EQ(beside_versions(), (std::vector<fs::path>{L"3.1.0"}));
}

// The record lists every file but the child, and the child is gone: the
// folder passes its check, and its record would pass it again after an
// unpacking. The heal trusts no record: it replaces the folder.
TEST_F(CachedMode, AHealReplacesTheFolderWhateverItsRecordSays)
{
    ASSERT_EQ(run(launcher_, options()).exit_code, 0u);
    const fs::path folder = version_folder();
    std::string record = read_file(folder / L".onefile_complete");
    const auto utf16 = [](const wchar_t *text) {
        return std::string(reinterpret_cast<const char *>(text), std::wcslen(text) * sizeof(wchar_t));
    };
    const std::size_t line_end = record.find(utf16(L"\tchild.exe\n"));
    ASSERT_NE(line_end, std::string::npos);
    std::size_t line_start = record.rfind(utf16(L"\n"), line_end);
    ASSERT_NE(line_start, std::string::npos);
    line_start += sizeof(wchar_t);
    record.erase(line_start, line_end + utf16(L"\tchild.exe\n").size() - line_start);
    write_file(folder / L".onefile_complete", record);
    ASSERT_TRUE(fs::remove(folder / L"child.exe"));

    expect_two_starts_run_from(folder);
    EXPECT_TRUE(fs::exists(folder / L"child.exe"));
    EXPECT_EQ(beside_versions(), (std::vector<fs::path>{L"3.1.0"}));
}

}  // namespace

namespace {

// A heal while another launcher runs from the folder cannot put its copy in
// place: it runs from its own copy, which is removed at its end, and leaves
// the folder in use as it was.
TEST_F(CachedMode, AHealBesideAFolderInUseRunsFromItsOwnCopy)
{
    const fs::path hold = pids_.path() / L"hold";
    const auto first = start_holding_the_folder(hold);
    const fs::path folder = version_folder();
    ASSERT_TRUE(fs::exists(folder / L".onefile_complete"));
    const std::string record = name_a_gone_child(folder);

    const auto second = run(launcher_, options());
    ASSERT_EQ(second.exit_code, 0u) << second.standard_error;
    const auto report = parse_child_report(second.standard_output);
    ASSERT_TRUE(report.valid);
    EXPECT_NE(fs::path(report.image_directory), fs::path(folder)) << "ran from the folder in use";
    EXPECT_NE(second.standard_error.find("couldn't put the unpacked copy in place"), std::string::npos)
        << second.standard_error;
    EXPECT_EQ(read_file(folder / L".onefile_complete"), record) << "the folder in use was replaced";
    EXPECT_EQ(beside_versions(), (std::vector<fs::path>{L"3.1.0"})) << "the heal left its own copy";
    fs::remove(hold);
    EXPECT_EQ(first->finish().exit_code, 0u);
}

// A marker counts while a launcher holds it open, whatever its name says: a
// held marker named as a long-gone launcher's keeps the folder, a marker
// nobody holds named as a live process's does not.
TEST_F(CachedMode, AMarkerIsLiveWhileItIsHeldWhateverItsName)
{
    ASSERT_EQ(run(launcher_, options()).exit_code, 0u);
    const fs::path folder = version_folder();
    std::string record = read_file(folder / L".onefile_complete");
    record.replace(0, 8, std::string("0\0" "0\0" "0\0" "0\0", 8));  // another build of the same number
    write_file(folder / L".onefile_complete", record);

    const fs::path held_marker = folder / L".onefile_running_4000000000_1";
    HANDLE held = CreateFileW(held_marker.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                              FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const auto kept = run(launcher_, options());
    EXPECT_EQ(kept.exit_code, 0u) << kept.standard_error;
    EXPECT_NE(fs::path(parse_child_report(kept.standard_output).image_directory), folder);
    EXPECT_EQ(read_file(folder / L".onefile_complete"), record) << "a folder with a held marker was replaced";
    EXPECT_NE(kept.standard_error.find("Warning, couldn't put the unpacked copy in place"), std::string::npos)
        << kept.standard_error;
    CloseHandle(held);

    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const unsigned long long ticks = (static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    const fs::path unheld = folder / (L".onefile_running_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
                                      std::to_wstring(ticks));
    write_file(unheld, "");
    const auto replaced = run(launcher_, options());
    EXPECT_EQ(replaced.exit_code, 0u) << replaced.standard_error;
    EXPECT_EQ(fs::path(parse_child_report(replaced.standard_output).image_directory), folder);
    EXPECT_NE(read_file(folder / L".onefile_complete"), record) << "a marker nobody holds kept the folder";
    EXPECT_EQ(beside_versions(), (std::vector<fs::path>{L"3.1.0"}));
}

}  // namespace

namespace {

// What a scanner does to a folder the launcher moves aside: it holds the
// folder itself open without delete sharing, so that the system refuses to
// rename it, and lets go a moment later. The move is retried until then;
// a single attempt would leave the other build's folder in place (and this
// run on its own copy) or the older version standing.
struct refused_move_case {
    const char *what;
    const wchar_t *first_launcher;  // run once before: its version's folder is the one moved aside
    const wchar_t *held_version;
    bool another_build;  // its record made another build's; else dated back, as an older version's
    // True once the launcher is at the move: the next moment it is refused.
    bool (*at_the_move)(const fs::path &product, const fs::path &pids);
};

bool unpacked_copy_is_complete(const fs::path &product, const fs::path &)
{
    std::error_code error;
    for (const auto &entry : fs::directory_iterator(product, error)) {
        const std::wstring name = entry.path().filename().wstring();
        if (name.find(L".unpacking_") != std::wstring::npos && fs::exists(entry.path() / L".onefile_complete", error))
            return true;
    }
    return false;
}

bool child_has_started(const fs::path &, const fs::path &pids)
{
    std::error_code error;
    return fs::exists(pids / L"child", error);
}

}  // namespace

TEST_F(CachedMode, AFolderMovedAsideIsRetriedWhileTheSystemRefusesIt)
{
    const refused_move_case cases[] = {
        {"another build's folder in place, moved aside by the publish", L"cached_launcher.exe", L"3.1.0", true,
         unpacked_copy_is_complete},
        {"an unused older version, moved aside by the sweep", L"cached_launcher_older.exe", L"3.0.0", false,
         child_has_started},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(temp_.path() / product_folder);
        fs::remove(pids_.path() / L"child");
        ASSERT_EQ(run(test_program(c.first_launcher), options()).exit_code, 0u);
        const fs::path held_folder = version_folder(c.held_version);
        const fs::path record = held_folder / L".onefile_complete";
        if (c.another_build) {
            std::string text = read_file(record);
            text.replace(0, 8, std::string("0\0" "0\0" "0\0" "0\0", 8));
            write_file(record, text);
        } else {
            backdate(record);
        }
        HANDLE held = CreateFileW(held_folder.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);

        process_options o = options();
        o.environment[L"TEST_CHILD_PID_FILE"] = (pids_.path() / L"child").wstring();
        // Ten seconds of retries: the hold ends long before, however loaded the machine.
        o.environment[L"QUILLARK_TEST_TIMINGS"] += L",refusal_retries=200,refusal_pause=50";
        started_process launcher(launcher_.wstring(), quoted(launcher_.wstring()), o);
        bool at_the_move = false;
        for (int i = 0; i < 15000 && launcher.running(); ++i) {
            if ((at_the_move = c.at_the_move(temp_.path() / product_folder, pids_.path())))
                break;
            Sleep(2);
        }
        // A few refused tries before the folder is let go.
        Sleep(300);
        CloseHandle(held);
        const auto result = launcher.finish();
        ASSERT_TRUE(at_the_move) << "the launcher never reached the move";
        ASSERT_EQ(result.exit_code, 0u) << result.standard_error;
        EXPECT_EQ(result.standard_error.find("Warning"), std::string::npos) << result.standard_error;
        const auto report = parse_child_report(result.standard_output);
        ASSERT_TRUE(report.valid);
        EXPECT_EQ(fs::path(report.image_directory), version_folder()) << "ran from its own copy";
        EXPECT_EQ(beside_versions(), (std::vector<fs::path>{L"3.1.0"})) << "the refused folder stayed";
    }
}
