// cleanup and the console control handler: the child's grace, the retried
// deletion, the events that count, and the status an interrupted run ends with.
#include "child_report.h"
#include "child/run_end.h"
#include "launcher_copy.h"
#include "control/run_context.h"
#include "payload_builder.h"
#include "control/reporting.h"
#include "session_messages.h"
#include "scratch.h"
#include "platform/timings.h"
#include "platform/wide_text.h"
#include "windows_process.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <thread>

using namespace test_support;
namespace fs = std::filesystem;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Everything below `directory`, relative to it, in order.
std::vector<fs::path> sorted_entries(const fs::path &directory)
{
    std::vector<fs::path> entries = scratch_entries(directory);
    std::sort(entries.begin(), entries.end());
    return entries;
}

// The file in a subfolder means that deleting the directory takes a recursive walk; removing only
// its direct files would leave it behind.
void make_run_directory(const fs::path &target)
{
    fs::create_directories(target / L"sub");
    write_file(target / L"a.txt", "a");
    write_file(target / L"sub" / L"b.txt", "b");
}

// A per-run directory with a few files, as the launcher's globals see it
// once it has created the directory itself.
class Cleanup : public ::testing::Test {
protected:
    void SetUp() override
    {
        target_ = temp_.path() / L"onefile_test";
        make_run_directory(target_);
        wide_text_copy(the_run.target_directory, path_capacity, target_.c_str());
        the_run.target_directory_created.store(true);
        the_run.child_process.store(nullptr);
    }
    void TearDown() override
    {
        the_run.target_directory_created.store(false);
    }

    // The test child, sleeping `sleep_ms` and then exiting with `status`.
    HANDLE start_child(unsigned sleep_ms, unsigned status)
    {
        return start_program(test_program(L"test_child.exe").wstring(),
                             {L"TEST_CHILD_SLEEP_MS=" + std::to_wstring(sleep_ms),
                              L"TEST_CHILD_EXIT=" + std::to_wstring(status)});
    }

    // A quiet test child from `program`, with these variables besides.
    static HANDLE start_program(const std::wstring &program, const std::vector<std::wstring> &variables)
    {
        std::wstring line = quoted(program);
        std::wstring environment = L"TEST_CHILD_QUIET=1";
        for (const auto &variable : variables)
            environment += L'\0' + variable;
        environment += L'\0';
        environment += L'\0';
        STARTUPINFOW startup = {};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info = {};
        EXPECT_TRUE(CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                                   environment.data(), nullptr, &startup, &info))
            << "the test child did not start: error " << GetLastError();
        CloseHandle(info.hThread);
        return info.hProcess;
    }

    // A handle of the test's own to the child, which cleanup cannot close.
    static HANDLE watch(HANDLE child)
    {
        // The system keeps a process's exit code as long as some handle to it is open. This
        // duplicate lets a test read the status after cleanup is done with the original.
        HANDLE own = nullptr;
        DuplicateHandle(GetCurrentProcess(), child, GetCurrentProcess(), &own, 0, FALSE, DUPLICATE_SAME_ACCESS);
        return own;
    }

    static DWORD exit_code(HANDLE process)
    {
        DWORD code = 0;
        // The wait comes first because GetExitCodeProcess gives STILL_ACTIVE for a process that
        // has not ended. The handle is closed at the end, so each one can be passed here only
        // once.
        WaitForSingleObject(process, 10000);
        GetExitCodeProcess(process, &code);
        CloseHandle(process);
        return code;
    }

    bool target_exists() const { return fs::exists(target_); }

    scratch_directory temp_{L"cleanup"};
    fs::path target_;
};

TEST_F(Cleanup, ChildThatEndsWithinItsGraceKeepsItsStatusAndTheDirectoryGoes)
{
    HANDLE child = start_child(300, 42);
    HANDLE own = watch(child);
    the_run.child_process.store(child);
    const auto start = std::chrono::steady_clock::now();
    cleanup();
    // The child ends after 0.3 s; the bound is most of the 5 s grace, which a
    // cleanup that ignored the child's own end would use up.
    EXPECT_LT(seconds_since(start), 4.0) << "waited for the child's own end, not the whole grace";
    EXPECT_EQ(the_run.child_process.load(), nullptr);
    EXPECT_FALSE(target_exists());
    EXPECT_EQ(exit_code(own), 42u) << "waited for, not terminated";

    // A second cleanup finds no child and no directory: it waits for no
    // grace (the bound is a grace, so a loaded machine cannot break it).
    const auto again = std::chrono::steady_clock::now();
    cleanup();
    EXPECT_LT(seconds_since(again), 4.0);
    EXPECT_FALSE(target_exists());
}

TEST_F(Cleanup, ChildThatOutlivesItsGraceIsEndedWithTheCtrlCStatus)
{
    timings.child_grace = 1000;
    HANDLE child = start_child(60000, 42);
    HANDLE own = watch(child);
    the_run.child_process.store(child);
    const auto start = std::chrono::steady_clock::now();
    cleanup();
    timings.child_grace = product_timings.child_grace;
    EXPECT_GE(seconds_since(start), 0.99);
    EXPECT_EQ(exit_code(own), interrupted_status);
    EXPECT_FALSE(target_exists());
}

// A process that outlives the child and runs from the folder: its program
// file or DLL cannot go before it ends, so cleanup leaves it at once (no
// retries) and removes everything else. The helper lives until the test ends
// it (or two minutes), and the retries are given longer than that: a cleanup
// that retried would wait for the helper's own end, however loaded the machine.
struct running_image_case {
    const char *what;
    const wchar_t *image;  // relative to the folder
    bool is_program;       // else a DLL that test_child, started from elsewhere, loads
};

TEST_F(Cleanup, ProgramFileOrDllAStillRunningProcessRunsFromTheFolderIsLeftAtOnce)
{
    const std::vector<running_image_case> cases = {
        {"a program file run from the folder", L"bin\\helper.exe", true},
        {"a DLL loaded from the folder by a program elsewhere", L"lib\\helper.dll", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        make_run_directory(target_);
        const fs::path image = target_ / c.image;
        fs::create_directories(image.parent_path());
        fs::copy_file(test_program(c.is_program ? L"test_child.exe" : L"test_dll.dll"), image);
        const fs::path pid_file = temp_.path() / L"helper.pid";
        std::vector<std::wstring> variables = {L"TEST_CHILD_SLEEP_MS=120000", L"TEST_CHILD_PID_FILE=" + pid_file.wstring()};
        if (!c.is_program)
            variables.push_back(L"TEST_CHILD_LOAD=" + image.wstring());
        HANDLE helper = start_program(c.is_program ? image.wstring() : test_program(L"test_child.exe").wstring(), variables);
        ASSERT_NE(helper, nullptr);
        // The process id is written once the DLL is loaded.
        while (!(fs::exists(pid_file) && fs::file_size(pid_file) > 0) && WaitForSingleObject(helper, 5) == WAIT_TIMEOUT) {
        }
        ASSERT_EQ(WaitForSingleObject(helper, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the helper ended before cleanup";

        timings.refusal_retries = 1300;  // 130 s at refusal_pause
        cleanup();
        timings.refusal_retries = product_timings.refusal_retries;
        EXPECT_EQ(WaitForSingleObject(helper, 0), static_cast<DWORD>(WAIT_TIMEOUT))
            << "cleanup waited for the helper to end";
        const std::vector<fs::path> expected = {image.parent_path().filename(), fs::path(c.image)};
        EXPECT_EQ(sorted_entries(target_), expected) << "only the running image and its folder stay";

        TerminateProcess(helper, 0);
        WaitForSingleObject(helper, 10000);
        CloseHandle(helper);
        fs::remove(pid_file);
        cleanup();
        EXPECT_FALSE(target_exists()) << "once its process has ended the image goes too";
    }
}

TEST_F(Cleanup, DirectoryItDidNotCreateItselfStays)
{
    the_run.target_directory_created.store(false);
    cleanup();
    EXPECT_TRUE(target_exists());
}

// What ends a process is watched from outside, through the probe.
struct probe_outcome {
    process_result result;
    double seconds = 0;
};

// The time covers the probe's own start and end as well. Lower bounds on it are therefore generous
// to the launcher, and upper bounds need plenty of room.
probe_outcome run_probe(const std::wstring &arguments)
{
    scratch_directory cwd(L"cwd");
    process_options options;
    options.current_directory = cwd.str();
    options.environment[L"TEST_CHILD_QUIET"] = L"1";
    const auto probe = test_program(L"launcher_probe.exe").wstring();
    const auto start = std::chrono::steady_clock::now();
    probe_outcome outcome;
    outcome.result = run_process(probe, quoted(probe) + L" " + arguments, options);
    outcome.seconds = seconds_since(start);
    return outcome;
}

// An event number the handler does not know (Wine sends 3 on some ends) is
// taken as Ctrl+Break: the system's default would end the launcher with
// status 0 and leave the folder.
TEST(ConsoleEvents, EveryEventCleansUpAndEndsTheLauncherUnknownOnesLikeCtrlBreak)
{
    scratch_directory temp(L"events");
    // The bare numbers are the unknown ones: 3 and 4 lie in the gap between the close and logoff
    // events, 7 follows the shutdown event, and 0x100 would look like Ctrl+C if it were cut to a
    // byte.
    const std::vector<DWORD> events = {CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT,
                                       CTRL_SHUTDOWN_EVENT, 3, 4, 7, 0x100};
    for (const DWORD event : events) {
        SCOPED_TRACE(event);
        const fs::path target = temp.path() / L"onefile_1_2";
        // The same path is used in each round and is expected to be deleted each time, so it must
        // be filled again before the next event.
        make_run_directory(target);
        const auto outcome = run_probe(L"event " + std::to_wstring(event) + L" " + quoted(target.wstring()));
        EXPECT_FALSE(fs::exists(target));
        EXPECT_EQ(outcome.result.exit_code, interrupted_status);
        EXPECT_EQ(outcome.result.standard_output, "");
    }
}

struct supervised_case {
    const char *what;
    DWORD event;
    const wchar_t *timings;  // the probe's, as QUILLARK_TEST_TIMINGS
    unsigned child_sleep_ms;
    std::uint32_t expected_status;
    double min_seconds, max_seconds;
};

// The event comes once the child runs, while run_child waits on the main
// thread. A closed console gives the handler about 5 s: the child's grace
// is what the system's deadline leaves after the removal's reserve.
TEST(ConsoleEvents, EventWhileTheChildRunsGivesItsGraceThenAnHonestStatus)
{
    const std::vector<supervised_case> cases = {
        {"an unknown event: a child that ignores it is ended after its whole grace", 3, L"child_grace=1500", 60000,
         interrupted_status, 1.49, 20},
        {"a closed console: the grace is cut to what the deadline leaves the removal", CTRL_CLOSE_EVENT,
         L"system_deadline=6000,removal_reserve=3000", 60000, interrupted_status, 2.99, 20},
        {"a child that ends by itself within the grace keeps its status", CTRL_CLOSE_EVENT, L"", 1000, 42, 0.5, 20},
    };
    scratch_directory temp(L"supervise");
    const std::wstring child = test_program(L"test_child.exe").wstring();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path target = temp.path() / L"onefile_1_2";
        make_run_directory(target);
        SetEnvironmentVariableW(L"TEST_CHILD_SLEEP_MS", std::to_wstring(c.child_sleep_ms).c_str());
        SetEnvironmentVariableW(L"TEST_CHILD_EXIT", L"42");
        SetEnvironmentVariableW(L"QUILLARK_TEST_TIMINGS", c.timings);
        const auto outcome = run_probe(L"supervise " + quoted(child) + L" " + quoted(target.wstring()) + L" " +
                                       std::to_wstring(c.event));
        SetEnvironmentVariableW(L"TEST_CHILD_SLEEP_MS", nullptr);
        SetEnvironmentVariableW(L"TEST_CHILD_EXIT", nullptr);
        SetEnvironmentVariableW(L"QUILLARK_TEST_TIMINGS", nullptr);
        EXPECT_EQ(outcome.result.exit_code, c.expected_status);
        EXPECT_GE(outcome.seconds, c.min_seconds);
        // Far below the child's 60 s: the event did end it.
        EXPECT_LT(outcome.seconds, c.max_seconds);
        EXPECT_FALSE(fs::exists(target));
    }
}

// Under the system's deadline the child's grace and the removal's retries
// fit in it: a child that ignores a closed console and a folder that
// resists are both given up on before the deadline (a product grace of 5 s
// and 2 s of retries would far outlast the 4 s given here).
TEST(ConsoleEvents, AClosedConsolesDeadlineBoundsTheGraceAndTheRetries)
{
    scratch_directory temp(L"deadline");
    const std::wstring child = test_program(L"test_child.exe").wstring();
    const fs::path target = temp.path() / L"onefile_1_2";
    make_run_directory(target);
    HANDLE held = CreateFileW((target / L"a.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                              nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    SetEnvironmentVariableW(L"TEST_CHILD_SLEEP_MS", L"60000");
    SetEnvironmentVariableW(L"QUILLARK_TEST_TIMINGS",
                            L"system_deadline=4000,removal_reserve=2000,refusal_retries=1000,refusal_pause=100");
    const auto outcome = run_probe(L"supervise " + quoted(child) + L" " + quoted(target.wstring()) + L" " +
                                   std::to_wstring(CTRL_CLOSE_EVENT));
    SetEnvironmentVariableW(L"TEST_CHILD_SLEEP_MS", nullptr);
    SetEnvironmentVariableW(L"QUILLARK_TEST_TIMINGS", nullptr);
    CloseHandle(held);
    EXPECT_EQ(outcome.result.exit_code, interrupted_status);
    EXPECT_GE(outcome.seconds, 3.99) << "the removal was not retried up to the deadline";
    // 100 s of retries had they not stopped at the deadline.
    EXPECT_LT(outcome.seconds, 60.0) << "the retries outlasted the deadline";
    EXPECT_TRUE(fs::exists(target / L"a.txt"));
}

// A file held open without delete sharing: 21 attempts over about 2 s, then the child's status all the same.
TEST(CleanupProcess, DirectoryThatResistsIsRetriedThenLeft)
{
    scratch_directory temp(L"temp"), cwd(L"cwd");
    process_options options;
    options.current_directory = cwd.str();
    options.environment[L"TMP"] = temp.str();
    options.environment[L"TEMP"] = temp.str();
    // The child's 2 s of sleep keep the unpacked files in place long enough for the other thread
    // to find and open one.
    options.environment[L"TEST_CHILD_SLEEP_MS"] = L"2000";
    options.environment[L"TEST_CHILD_EXIT"] = L"7";

    HANDLE held = INVALID_HANDLE_VALUE;
    std::thread holder([&] {
        // At most 400 rounds with 5 ms of sleep, so at least about 2 s of looking, and the thread
        // ends even if no file turns up. The main thread reads the handle only after join, so no
        // lock is needed.
        for (int i = 0; i < 400 && held == INVALID_HANDLE_VALUE; ++i) {
            for (const auto &name : temp.names_now()) {
                const fs::path file = temp.path() / name / L"docs" / L"readme.txt";
                std::error_code error;
                if (name.rfind(L"onefile_", 0) == 0 && fs::exists(file, error))
                    held = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
            }
            Sleep(5);
        }
    });
    const auto launcher = test_program(L"launcher_with_child.exe").wstring();
    const auto result = run_process(launcher, quoted(launcher), options);
    // The time is taken before join, which may wait for the other thread's remaining rounds and
    // would make the launcher seem to end later.
    const std::uint64_t ended = system_ticks();
    holder.join();
    ASSERT_NE(held, INVALID_HANDLE_VALUE) << "the test never got hold of an unpacked file";

    const auto report = parse_child_report(result.standard_output);
    ASSERT_TRUE(report.valid);
    EXPECT_EQ(result.exit_code, 7u);
    // 20 pauses of 100 ms make 2 s, or 20000000 ticks of 100 ns; the bound of 19000000 allows 0.1
    // s of timer inaccuracy.
    EXPECT_GE(ended - report.end_time, 19000000u) << "20 pauses of 100 ms between the child's end and the launcher's";
    bool directory_left = false;
    for (const auto &entry : temp.entries())
        directory_left |= entry.wstring().rfind(L"onefile_", 0) == 0;
    EXPECT_TRUE(directory_left) << testing::PrintToString(temp.entries());
    // The handle stays open until the directory has been looked for. It must be closed before the
    // scratch directory goes out of scope, or the file would resist that removal too.
    CloseHandle(held);
}

process_options run_in(const scratch_directory &temp, const scratch_directory &cwd)
{
    process_options options;
    options.current_directory = cwd.str();
    options.environment[L"TMP"] = temp.str();
    options.environment[L"TEMP"] = temp.str();
    return options;
}

std::vector<std::wstring> run_folders_in(const scratch_directory &temp)
{
    std::vector<std::wstring> folders;
    for (const auto &name : temp.names_now())
        if (name.rfind(L"onefile_", 0) == 0 && name.find(L"feedback") == std::wstring::npos)
            folders.push_back(name);
    return folders;
}

// The process whose id a test child wrote to `file`.
HANDLE open_reported_process(const fs::path &file)
{
    std::error_code error;
    if (!fs::exists(file, error) || fs::file_size(file, error) == 0)
        return nullptr;
    return OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, std::stoul(read_file(file)));
}

// The child leaves a helper running from the folder, a copy of itself that
// lives until the test ends it (or two minutes): the launcher, whose retries
// are given longer than that, ends with the child, before the helper,
// leaving the helper's program file for the next run's sweep, which
// removes it once the helper has ended.
TEST(CleanupProcess, HelperRunningFromTheFolderLeavesItsProgramForTheNextRunsSweep)
{
    scratch_directory temp(L"temp"), cwd(L"cwd"), pids(L"pids");
    process_options options = run_in(temp, cwd);
    options.environment[L"TEST_CHILD_QUIET"] = L"1";
    options.environment[L"TEST_CHILD_EXIT"] = L"7";
    options.environment[L"TEST_CHILD_GRANDCHILD"] = (pids.path() / L"helper").wstring();
    options.environment[L"TEST_CHILD_GRANDCHILD_MS"] = L"120000";
    options.environment[L"QUILLARK_TEST_TIMINGS"] = L"refusal_retries=1300";
    const auto launcher = test_program(L"launcher_with_child.exe").wstring();
    started_process process(launcher, quoted(launcher), options);
    // The launcher's end, not its output's: under Wine the helper holds the pipes.
    HANDLE launcher_process = OpenProcess(SYNCHRONIZE, FALSE, process.pid());
    ASSERT_NE(launcher_process, nullptr);
    EXPECT_EQ(WaitForSingleObject(launcher_process, 60000), WAIT_OBJECT_0);
    CloseHandle(launcher_process);
    HANDLE helper = open_reported_process(pids.path() / L"helper");
    ASSERT_NE(helper, nullptr) << "the helper did not start";
    EXPECT_EQ(WaitForSingleObject(helper, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the launcher waited for the helper";
    EXPECT_EQ(process.finish().exit_code, 7u);
    const auto left = run_folders_in(temp);
    ASSERT_EQ(left.size(), 1u) << testing::PrintToString(temp.entries());
    EXPECT_EQ(sorted_entries(temp.path() / left[0]), std::vector<fs::path>{L"child.exe"})
        << "everything but the helper's program file goes";

    TerminateProcess(helper, 0);
    ASSERT_EQ(WaitForSingleObject(helper, 10000), WAIT_OBJECT_0);
    CloseHandle(helper);
    options.environment.erase(L"TEST_CHILD_GRANDCHILD");
    options.environment.erase(L"QUILLARK_TEST_TIMINGS");
    EXPECT_EQ(run_process(launcher, quoted(launcher), options).exit_code, 7u);
    EXPECT_TRUE(temp.entries().empty()) << testing::PrintToString(temp.entries());
}

// A file that a helper running from the folder holds open is a file held
// open like any other: the retries are for it, whatever else runs.
TEST(CleanupProcess, FileHeldByAHelperRunningFromTheFolderIsStillRetried)
{
    scratch_directory temp(L"temp"), cwd(L"cwd"), pids(L"pids");
    process_options options = run_in(temp, cwd);
    options.environment[L"TEST_CHILD_GRANDCHILD"] = (pids.path() / L"helper").wstring();
    options.environment[L"TEST_CHILD_GRANDCHILD_HOLDS"] = L"docs\\readme.txt";
    const auto launcher = test_program(L"launcher_with_child.exe").wstring();
    const auto result = run_process(launcher, quoted(launcher), options);
    const std::uint64_t ended = system_ticks();
    HANDLE helper = open_reported_process(pids.path() / L"helper");
    ASSERT_NE(helper, nullptr) << "the helper did not start";
    const auto report = parse_child_report(result.standard_output);
    ASSERT_TRUE(report.valid);
    EXPECT_GE(ended - report.end_time, 19000000u) << "20 pauses of 100 ms between the child's end and the launcher's";
    const auto left = run_folders_in(temp);
    ASSERT_EQ(left.size(), 1u) << testing::PrintToString(temp.entries());
    const std::vector<fs::path> expected = {L"child.exe", L"docs", fs::path(L"docs") / L"readme.txt"};
    EXPECT_EQ(sorted_entries(temp.path() / left[0]), expected);
    TerminateProcess(helper, 0);
    WaitForSingleObject(helper, 10000);
    CloseHandle(helper);
}

struct session_run {
    // The child's process id file has a folder of its own, outside temp, so the tests can demand
    // that temp is empty after the run.
    scratch_directory temp{L"temp"}, cwd{L"cwd"}, pids{L"pids"};
    process_options options;
    session_run()
    {
        options.current_directory = cwd.str();
        options.environment[L"TMP"] = temp.str();
        options.environment[L"TEMP"] = temp.str();
        options.environment[L"TEST_CHILD_PID_FILE"] = (pids.path() / L"child").wstring();
    }
    bool child_started() const
    {
        std::error_code error;
        // The file exists for a moment before the id is written to it, so an empty file does not
        // count as started.
        return fs::exists(pids.path() / L"child", error) && fs::file_size(pids.path() / L"child", error) > 0;
    }
    // std::stoul throws on empty text, so call this only after child_started has returned true.
    unsigned long child_pid() const { return std::stoul(read_file(pids.path() / L"child")); }
    bool run_folder_exists() const
    {
        for (const auto &name : temp.names_now())
            if (name.rfind(L"onefile_", 0) == 0 && name.find(L"feedback") == std::wstring::npos)
                return true;
        return false;
    }
};

// The session's end is under the system's deadline: the child's grace is
// what it leaves after the removal's reserve.
TEST(SessionEnd, WhileTheChildRunsItGetsItsGraceThenTheRunEndsWithTheCtrlCStatus)
{
    session_run run;
    run.options.environment[L"QUILLARK_TEST_TIMINGS"] = L"system_deadline=3000,removal_reserve=1500";
    run.options.environment[L"TEST_CHILD_SLEEP_MS"] = L"60000";
    run.options.environment[L"TEST_CHILD_EXIT"] = L"42";
    const auto launcher = test_program(L"launcher_with_child.exe").wstring();
    started_process process(launcher, quoted(launcher), run.options);
    HWND window = wait_for_session_window(process);
    ASSERT_NE(window, nullptr);
    while (!run.child_started() && process.running())
        Sleep(5);
    ASSERT_TRUE(run.child_started());
    const unsigned long child = run.child_pid();
    const auto start = std::chrono::steady_clock::now();
    end_session(window, process);
    const auto result = process.finish();
    EXPECT_GE(seconds_since(start), 1.49);
    EXPECT_EQ(result.exit_code, interrupted_status) << "never 0, never the child's own";
    HANDLE child_process_handle = OpenProcess(SYNCHRONIZE, FALSE, child);
    if (child_process_handle) {
        EXPECT_EQ(WaitForSingleObject(child_process_handle, 5000), WAIT_OBJECT_0);
        CloseHandle(child_process_handle);
    }
    EXPECT_TRUE(run.temp.entries().empty()) << testing::PrintToString(run.temp.entries());
}

HWND visible_splash_of(unsigned long pid)
{
    return static_cast<HWND>(window_of(pid, "Splash", true));
}

// The event stops the writing at the next chunk: no child starts, and the
// directory goes with everything written so far. The session window answers
// once the splash thread pumps its messages, that is once the image is up;
// unpacking these many files takes longer than that.
TEST(SessionEnd, DuringUnpackingStopsItStartsNoChildAndLeavesNothing)
{
    std::vector<payload_file> files = {{u"child.exe", read_file(test_program(L"test_child.exe"))}};
    for (int i = 0; i < 3000; ++i) {
        const std::wstring name = L"data\\part" + std::to_wstring(i);
        // Windows has 16-bit wchar_t, so copying unit by unit gives the same name as UTF-16.
        files.push_back({std::u16string(name.begin(), name.end()), noise(20000, i)});
    }
    // This record comes last, so a run folder that does not hold the file yet is still being
    // filled.
    files.push_back({u"last.bin", "the end"});
    scratch_directory home(L"big");
    const fs::path launcher = home.path() / L"quillark.exe";
    stamp_launcher(launcher, 27, payload_resource(compress_frame(record_stream(files), {1})));

    session_run run;
    started_process process(launcher.wstring(), quoted(launcher.wstring()), run.options);
    HWND window = wait_for_session_window(process);
    ASSERT_NE(window, nullptr);
    while (!visible_splash_of(process.pid()) && process.running())
        Sleep(1);
    bool unpacking = false;
    for (const auto &name : run.temp.names_now()) {
        std::error_code error;
        unpacking |= name.rfind(L"onefile_", 0) == 0 && !fs::exists(run.temp.path() / name / L"last.bin", error);
    }
    end_session(window, process);
    const auto result = process.finish();
    // The state was noted before the message was sent and is checked only after the launcher has
    // ended. It tells a machine that unpacked too quickly from a launcher that behaved wrongly.
    ASSERT_TRUE(unpacking) << "unpacking was over before the end of the session came";
    EXPECT_EQ(result.exit_code, interrupted_status);
    EXPECT_FALSE(run.child_started()) << "a child started after the end of the session";
    EXPECT_TRUE(run.temp.entries().empty()) << testing::PrintToString(run.temp.entries());
}

// The run's own cleanup is under way: the event waits for it instead of
// racing it, and the run keeps the child's status.
TEST(SessionEnd, DuringTheFinalCleanupWaitsForItAndKeepsTheChildsStatus)
{
    std::vector<payload_file> files = {{u"child.exe", read_file(test_program(L"test_child.exe"))}};
    // The files are many but hold one byte each: little data to unpack, yet 3000 separate
    // deletions, which stretch the final cleanup enough for the message to arrive during it.
    for (int i = 0; i < 3000; ++i) {
        const std::wstring name = L"many\\f" + std::to_wstring(i);
        files.push_back({std::u16string(name.begin(), name.end()), "x"});
    }
    scratch_directory home(L"many");
    const fs::path launcher = home.path() / L"quillark.exe";
    stamp_launcher(launcher, 27, payload_resource(compress_frame(record_stream(files), {1})));

    session_run run;
    run.options.environment[L"TEST_CHILD_EXIT"] = L"7";
    run.options.environment[L"TEST_CHILD_REMOVE_FEEDBACK_MS"] = L"0";
    started_process process(launcher.wstring(), quoted(launcher.wstring()), run.options);
    HWND window = wait_for_session_window(process);
    ASSERT_NE(window, nullptr);
    while (!run.child_started() && process.running())
        Sleep(1);
    // The launcher's final cleanup begins after the child's end, so the test waits for that end
    // itself. A null handle here can mean that the child has already gone.
    HANDLE child = OpenProcess(SYNCHRONIZE, FALSE, run.child_pid());
    if (child) {
        WaitForSingleObject(child, 10000);
        CloseHandle(child);
    }
    // The folder must be looked for before the message is sent. If it is still there after the
    // child's end, its deletion has not finished and the two really meet.
    const bool during_cleanup = run.run_folder_exists();
    end_session(window, process);
    const auto result = process.finish();
    EXPECT_TRUE(during_cleanup) << "the 3000 files were gone before the end of the session came: no race was run";
    // The child had ended by itself before the message came, so its 7 must stand and not be
    // replaced by interrupted_status.
    EXPECT_EQ(result.exit_code, 7u);
    EXPECT_TRUE(run.temp.entries().empty()) << testing::PrintToString(run.temp.entries());
}

TEST(ConsoleEvents, EventDuringUnpackingStopsItAndLeavesNothing)
{
    scratch_directory where(L"unpacking");
    std::vector<payload_file> files = {{u"m.exe", "m"}};
    // 40 files of 1 MiB give the event time to arrive before the end. The two letters keep the
    // names apart: i = 25 gives partza, i = 26 gives partab.
    for (int i = 0; i < 40; ++i)
        files.push_back({u"part" + std::u16string(1, static_cast<char16_t>(u'a' + i % 26)) +
                             std::u16string(1, static_cast<char16_t>(u'a' + i / 26)),
                         noise(1 << 20, i)});
    write_file(where.path() / L"frame.bin", compress_frame(record_stream(files), {1}));
    // The frame lies beside the target and not in it, so deleting the target leaves the probe's
    // input alone.
    const fs::path target = where.path() / L"onefile_1_2";
    const auto outcome = run_probe(L"unpack-interrupted " + quoted((where.path() / L"frame.bin").wstring()) + L" " +
                                   quoted(target.wstring()));
    EXPECT_EQ(outcome.result.exit_code, interrupted_status);
    EXPECT_EQ(outcome.result.standard_output, "") << "unpacking ran to its end";
    EXPECT_FALSE(fs::exists(target));
}

}  // namespace
