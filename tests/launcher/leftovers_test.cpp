// Nothing of a run stays behind: deep trees, a killed launcher's child, the
// feedback file, and the sweep of what dead launchers left in TEMP.
#include "launcher_copy.h"
#include "launcher_run.h"
#include "scratch.h"
#include "planted.h"
#include "windows_process.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace test_support;
namespace fs = std::filesystem;

namespace {

fs::path child_launcher()
{
    return test_program(L"launcher_with_child.exe");
}

process_options in_temp(const scratch_directory &temp, const scratch_directory &cwd)
{
    process_options options;
    options.current_directory = cwd.str();
    options.environment[L"TMP"] = temp.str();
    options.environment[L"TEMP"] = temp.str();
    options.environment[L"TEST_CHILD_QUIET"] = L"1";
    // The sweep runs to its end after the child's, however loaded the
    // machine: these tests show what it removes, not when it stops.
    options.environment[L"QUILLARK_TEST_TIMINGS"] = L"sweep_grace=600000";
    return options;
}

// The launcher run with `options`, whose TEMP the test has prepared.
process_result run_in_prepared_temp(process_options options)
{
    const auto launcher = child_launcher().wstring();
    return run_process(launcher, quoted(launcher), options);
}

// The process id that a test child wrote to `file`, once it has.
unsigned long wait_for_pid(const fs::path &file)
{
    for (int i = 0; i < 2000; ++i) {
        std::error_code error;
        if (fs::exists(file, error) && fs::file_size(file, error) > 0)
            return std::stoul(read_file(file));
        Sleep(5);
    }
    return 0;
}

// Whether the process ends within `ms`.
bool ends_within(unsigned long pid, DWORD ms)
{
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!process)
        return true;
    const bool ended = WaitForSingleObject(process, ms) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
}

TEST(Leftovers, TreeWithPathsOver260CharactersIsRemoved)
{
    scratch_directory temp(L"temp"), cwd(L"cwd");
    process_options options = in_temp(temp, cwd);
    options.environment[L"TEST_CHILD_DEEP_TREE"] = L"30";
    options.environment.erase(L"TEST_CHILD_QUIET");
    const auto run = run_launcher(child_launcher(), {}, options);
    ASSERT_TRUE(run.report.valid);
    EXPECT_EQ(run.report.deep_tree, true) << "the child made no deep tree";
    EXPECT_EQ(run.result.exit_code, 0u);
    EXPECT_TRUE(run.left_in_temp.empty()) << testing::PrintToString(run.left_in_temp);
    EXPECT_TRUE(fs::exists(cwd.path())) << "the current directory is untouched";
}

// The child dies with its launcher; its own children stay.
TEST(Leftovers, KilledLaunchersChildEndsItsGrandchildSurvives)
{
    scratch_directory temp(L"temp"), cwd(L"cwd"), pids(L"pids");
    process_options options = in_temp(temp, cwd);
    options.environment[L"TEST_CHILD_SLEEP_MS"] = L"60000";
    options.environment[L"TEST_CHILD_PID_FILE"] = (pids.path() / L"child").wstring();
    options.environment[L"TEST_CHILD_GRANDCHILD"] = (pids.path() / L"grandchild").wstring();
    const auto launcher = child_launcher().wstring();
    started_process process(launcher, quoted(launcher), options);
    const unsigned long child = wait_for_pid(pids.path() / L"child");
    const unsigned long grandchild = wait_for_pid(pids.path() / L"grandchild");
    ASSERT_NE(child, 0u);
    ASSERT_NE(grandchild, 0u);

    process.kill(1);
    process.finish();
    EXPECT_TRUE(ends_within(child, 10000)) << "the child outlived its launcher";
    HANDLE survivor = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, grandchild);
    ASSERT_NE(survivor, nullptr) << "the grandchild is gone";
    EXPECT_EQ(WaitForSingleObject(survivor, 500), static_cast<DWORD>(WAIT_TIMEOUT)) << "the grandchild was ended too";
    TerminateProcess(survivor, 0);
    CloseHandle(survivor);
}

// What stands at the feedback file's path before the launcher starts.
struct planted_feedback {
    const char *what;
    void (*plant)(const fs::path &feedback, const fs::path &victim);
    bool victim_intact;  // the file the plant points at keeps its content
    bool feedback_left;  // something stays at the path after the run
};

TEST(Leftovers, FeedbackFileIsTheLaunchersOwnOrLeftAlone)
{
    const std::vector<planted_feedback> cases = {
        {"an own leftover of an earlier launcher with this id: emptied, reused and removed",
         [](const fs::path &feedback, const fs::path &) { write_file(feedback, "old"); }, true, false},
        {"a hard link to another file: neither truncated nor removed",
         [](const fs::path &feedback, const fs::path &victim) {
             ASSERT_TRUE(CreateHardLinkW(feedback.c_str(), victim.c_str(), nullptr));
         },
         true, true},
        {"a directory: left as it is",
         [](const fs::path &feedback, const fs::path &) { fs::create_directories(feedback / L"inside"); }, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        scratch_directory temp(L"temp"), cwd(L"cwd"), elsewhere(L"victim");
        const fs::path victim = elsewhere.path() / L"precious.txt";
        write_file(victim, "precious");
        process_options options = in_temp(temp, cwd);
        options.suspended = true;
        options.environment[L"TEST_CHILD_SLEEP_MS"] = L"300";
        const auto launcher = child_launcher().wstring();
        started_process process(launcher, quoted(launcher), options);
        const fs::path feedback = temp.path() / feedback_file_name(process.pid());
        c.plant(feedback, victim);
        process.resume();
        const auto result = process.finish();
        EXPECT_EQ(result.exit_code, 0u);
        EXPECT_EQ(read_file(victim), "precious");
        EXPECT_EQ(fs::exists(feedback), c.feedback_left);
        for (const auto &entry : temp.entries())
            EXPECT_NE(entry.wstring().rfind(L"onefile_" + std::to_wstring(process.pid()) + L"_1", 0), 0u)
                << "the per-run folder stayed";
    }
}

// Names of leftovers, as dead or live launchers leave them.
std::wstring folder_name(unsigned long pid, unsigned long long time)
{
    return L"onefile_" + std::to_wstring(pid) + L"_" + std::to_wstring(time);
}

unsigned long long process_creation_ticks()
{
    FILETIME creation, exit, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &creation, &exit, &kernel, &user);
    return (static_cast<unsigned long long>(creation.dwHighDateTime) << 32) | creation.dwLowDateTime;
}

// As a launcher leaves its folder: with the descriptor the launcher gives
// what it creates, unless `look_alike`, a folder of the same name made as any
// other program makes one.
void make_stale_folder(const fs::path &folder, int files, bool look_alike = false)
{
    if (look_alike)
        fs::create_directories(folder);
    else
        ASSERT_TRUE(make_launcher_folder(folder)) << GetLastError();
    fs::create_directories(folder / L"lib");
    for (int i = 0; i < files; ++i)
        write_file(folder / (i % 2 ? L"lib" : L".") / (L"f" + std::to_wstring(i) + L".dll"), "stale");
}

// Process ids that no process has: Windows and Wine hand out small multiples of 4.
constexpr unsigned long dead_pid = 4000000000ul, other_dead_pid = 4000000004ul;

TEST(StaleSweep, RemovesWhatDeadLaunchersLeftAndNothingElse)
{
    scratch_directory temp(L"temp"), cwd(L"cwd"), outside(L"outside");
    const unsigned long self = GetCurrentProcessId();
    const unsigned long long now = system_ticks();
    struct entry {
        std::wstring name;
        bool directory;
        bool stays;
        bool look_alike = false;
    };
    const std::vector<entry> entries = {
        {folder_name(dead_pid, now), true, false},                          // no process has the id
        {L"onefile_" + std::to_wstring(other_dead_pid) + L"_splash_feedback.tmp", false, false},
        {folder_name(self, process_creation_ticks() - 10000000), true, false},  // the id's process started later
        {folder_name(self, now), true, true},                               // a live launcher's
        {L"onefile_" + std::to_wstring(self) + L"_splash_feedback.tmp", false, true},
        {L"onefile_12x_34", true, true},                                    // not a launcher's name
        {L"onefile_" + std::to_wstring(dead_pid) + L"_", true, true},
        {L"onefile_" + std::to_wstring(dead_pid) + L"_12_extra", true, true},
        {L"keep_" + std::to_wstring(dead_pid) + L"_1", true, true},
        {folder_name(other_dead_pid, 7), true, true},                       // held open below, as a live launcher does
        {folder_name(other_dead_pid, 8), true, true, true},                 // the name, without the launcher's descriptor
    };
    for (const auto &e : entries) {
        if (e.directory)
            make_stale_folder(temp.path() / e.name, 4, e.look_alike);
        else
            write_file(temp.path() / e.name, "");
    }
    // A live launcher holds its folder without delete sharing: its name may
    // say what it likes (a reused pid, a clock stepped back), it stays.
    HANDLE held = CreateFileW((temp.path() / folder_name(other_dead_pid, 7)).c_str(), FILE_LIST_DIRECTORY,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                              nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    // A junction named like a dead launcher's folder goes as a link, if at all; its target stays.
    write_file(outside.path() / L"kept.txt", "kept");
    const bool junction = make_junction(temp.path() / folder_name(other_dead_pid, now), outside.path());

    process_options options = in_temp(temp, cwd);
    options.environment[L"TEST_CHILD_SLEEP_MS"] = L"1500";
    EXPECT_EQ(run_in_prepared_temp(options).exit_code, 0u);
    CloseHandle(held);
    for (const auto &e : entries)
        EXPECT_EQ(fs::exists(temp.path() / e.name), e.stays) << testing::PrintToString(e.name);
    EXPECT_EQ(read_file(outside.path() / L"kept.txt"), "kept");
    if (!junction)
        std::printf("note: no junction could be made here; the junction case ran without one\n");
}

// A kill leaves a folder that the next run sweeps, however short that run
// is, and even when the next launcher has the same process id (ids are
// reused; under Wine every first process of a wineserver has the same one).
TEST(StaleSweep, WhatAKillLeftGoesWithTheNextRunHoweverShortWhateverItsId)
{
    scratch_directory temp(L"temp"), cwd(L"cwd");
    process_options options = in_temp(temp, cwd);
    options.suspended = true;
    const auto launcher = child_launcher().wstring();
    started_process process(launcher, quoted(launcher), options);
    HANDLE handle = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process.pid());
    ASSERT_NE(handle, nullptr);
    FILETIME creation, exit, kernel, user;
    ASSERT_TRUE(GetProcessTimes(handle, &creation, &exit, &kernel, &user));
    CloseHandle(handle);
    const unsigned long long started = (static_cast<unsigned long long>(creation.dwHighDateTime) << 32) |
                                       creation.dwLowDateTime;
    const std::vector<std::wstring> stale = {folder_name(process.pid(), started - 10000000),
                                             folder_name(dead_pid, started - 20000000)};
    for (const auto &name : stale)
        make_stale_folder(temp.path() / name, 4);
    process.resume();
    EXPECT_EQ(process.finish().exit_code, 0u);
    for (const auto &name : stale)
        EXPECT_FALSE(fs::exists(temp.path() / name)) << testing::PrintToString(name);
    EXPECT_TRUE(temp.entries().empty()) << testing::PrintToString(temp.entries());
}

// The sweep of 100 stale folders of 20 files: every run ends normally, and
// the sweep, a few folders per second of the child's life, clears them over
// a few runs. The figures are printed beside a run with a clean TEMP; no
// bound is put on them.
TEST(StaleSweep, HundredStaleFoldersGoOverAFewRuns)
{
    scratch_directory temp(L"temp"), cwd(L"cwd");
    const auto stale_left = [&] {
        int left = 0;
        for (const auto &e : fs::directory_iterator(temp.path()))
            left += e.path().filename().wstring().rfind(L"onefile_" + std::to_wstring(dead_pid).substr(0, 3), 0) == 0;
        return left;
    };
    const auto timed_run = [&] {
        process_options options = in_temp(temp, cwd);
        options.environment.erase(L"QUILLARK_TEST_TIMINGS");  // the product's sweep, for its figures
        options.environment[L"TEST_CHILD_SLEEP_MS"] = L"3000";
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(run_in_prepared_temp(options).exit_code, 0u);
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    };
    const double clean = timed_run();
    for (unsigned long i = 0; i < 100; ++i)
        make_stale_folder(temp.path() / folder_name(dead_pid + 4 * i, 1), 20);
    std::string figures;
    int runs = 0;
    for (; runs < 10 && stale_left() > 0; ++runs) {
        const double took = timed_run();
        figures += " " + std::to_string(static_cast<int>(took)) + " ms (" + std::to_string(stale_left()) + " left)";
    }
    std::printf("start to end with a child of 3 s: %.0f ms with a clean TEMP; with 100 stale folders:%s\n", clean,
                figures.c_str());
    EXPECT_EQ(stale_left(), 0) << "after " << runs << " runs";
}

}  // namespace
