// cleanup and the console control handler: the child's grace, the retried deletion, the events that count.
#include "child_report.h"
#include "child_supervision.h"
#include "launcher_copy.h"
#include "launcher_state.h"
#include "scratch.h"
#include "wide_path.h"
#include "windows_process.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <thread>

using namespace test_support;
namespace fs = std::filesystem;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A per-run directory with a few files, as the launcher's globals see it.
class Cleanup : public ::testing::Test {
protected:
    void SetUp() override
    {
        target_ = temp_.path() / L"onefile_test";
        fs::create_directories(target_ / L"sub");
        write_file(target_ / L"a.txt", "a");
        write_file(target_ / L"sub" / L"b.txt", "b");
        wide_path_copy(target_directory, path_capacity, target_.c_str());
        unpack_started.store(true);
        child_process.store(nullptr);
    }
    void TearDown() override
    {
        unpack_started.store(false);
        for (const wchar_t *name : {L"TEST_CHILD_QUIET", L"TEST_CHILD_SLEEP_MS", L"TEST_CHILD_EXIT"})
            SetEnvironmentVariableW(name, nullptr);
    }

    // Starts the test child with the given sleep; its handle goes to child_process.
    HANDLE start_child(unsigned sleep_ms)
    {
        SetEnvironmentVariableW(L"TEST_CHILD_QUIET", L"1");
        SetEnvironmentVariableW(L"TEST_CHILD_SLEEP_MS", std::to_wstring(sleep_ms).c_str());
        const std::wstring program = test_program(L"test_child.exe").wstring();
        std::wstring line = quoted(program);
        STARTUPINFOW startup = {};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info = {};
        EXPECT_TRUE(CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                   &startup, &info));
        CloseHandle(info.hThread);
        return info.hProcess;
    }

    bool target_exists() const { return fs::exists(target_); }

    scratch_directory temp_{L"cleanup"};
    fs::path target_;
};

TEST_F(Cleanup, WaitsForTheChildClosesItsHandleAndDeletesTheDirectory)
{
    HANDLE child = start_child(200);
    child_process.store(child);
    cleanup();
    EXPECT_EQ(child_process.load(), nullptr);
    EXPECT_FALSE(target_exists());
    DWORD flags = 0;
    EXPECT_FALSE(GetHandleInformation(child, &flags)) << "cleanup closes the handle it took";

    // A second cleanup finds no child and no directory: one attribute read and it is done.
    const auto start = std::chrono::steady_clock::now();
    cleanup();
    EXPECT_LT(seconds_since(start), 1.0);
}

TEST_F(Cleanup, OnlyTheFiveKnownConsoleEventsRunIt)
{
    const std::vector<std::pair<DWORD, bool>> events = {
        {CTRL_C_EVENT, true},     {CTRL_BREAK_EVENT, true}, {CTRL_CLOSE_EVENT, true},
        {CTRL_LOGOFF_EVENT, true}, {CTRL_SHUTDOWN_EVENT, true}, {3, false}, {4, false}, {7, false}, {0x100, false},
    };
    for (const auto &[event, deletes] : events) {
        SCOPED_TRACE(event);
        fs::create_directories(target_);
        write_file(target_ / L"a.txt", "a");
        EXPECT_EQ(console_event_handler(event), FALSE);
        EXPECT_EQ(target_exists(), !deletes);
    }
}

TEST_F(Cleanup, EventBeforeUnpackingDeletesNothingAndTouchesNoChild)
{
    unpack_started.store(false);
    HANDLE child = start_child(0);
    EXPECT_EQ(console_event_handler(CTRL_C_EVENT), FALSE);
    EXPECT_TRUE(target_exists());
    WaitForSingleObject(child, 10000);
    CloseHandle(child);
}

// The handler runs on another thread while run_child waits on the main one.
TEST_F(Cleanup, EventWhileTheChildRunsEndsItAfterItsGraceWithStatusZero)
{
    const std::wstring child = test_program(L"test_child.exe").wstring();
    wide_path_copy(child_executable_path, child_path_capacity, child.c_str());
    SetEnvironmentVariableW(L"TEST_CHILD_QUIET", L"1");
    SetEnvironmentVariableW(L"TEST_CHILD_SLEEP_MS", L"60000");
    SetEnvironmentVariableW(L"TEST_CHILD_EXIT", L"42");

    const auto start = std::chrono::steady_clock::now();
    double handled_after = 0;
    std::thread console([&] {
        Sleep(300);
        EXPECT_EQ(console_event_handler(CTRL_CLOSE_EVENT), FALSE);
        handled_after = seconds_since(start);
    });
    const DWORD status = run_child();
    const double waited = seconds_since(start);
    console.join();

    EXPECT_EQ(status, 0u) << "terminated with 0, not its own 42";
    EXPECT_GE(waited, 5.0);
    EXPECT_GE(handled_after, 5.0);
    EXPECT_FALSE(target_exists());
    EXPECT_EQ(child_process.load(), nullptr);
}

// A file held open without delete sharing: 21 attempts over about 2 s, then the child's status all the same.
TEST(CleanupProcess, DirectoryThatResistsIsRetriedThenLeft)
{
    scratch_directory temp(L"temp"), cwd(L"cwd");
    process_options options;
    options.current_directory = cwd.str();
    options.environment[L"TMP"] = temp.str();
    options.environment[L"TEMP"] = temp.str();
    options.environment[L"TEST_CHILD_SLEEP_MS"] = L"2000";
    options.environment[L"TEST_CHILD_EXIT"] = L"7";

    HANDLE held = INVALID_HANDLE_VALUE;
    std::thread holder([&] {
        for (int i = 0; i < 400 && held == INVALID_HANDLE_VALUE; ++i) {
            for (const auto &entry : temp.entries()) {
                const fs::path file = temp.path() / entry / L"docs" / L"readme.txt";
                if (entry.wstring().rfind(L"onefile_", 0) == 0 && fs::exists(file))
                    held = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
            }
            Sleep(5);
        }
    });
    const auto launcher = test_program(L"launcher_with_child.exe").wstring();
    const auto result = run_process(launcher, quoted(launcher), options);
    const std::uint64_t ended = system_ticks();
    holder.join();
    ASSERT_NE(held, INVALID_HANDLE_VALUE) << "the test never got hold of an unpacked file";

    const auto report = parse_child_report(result.standard_output);
    ASSERT_TRUE(report.valid);
    EXPECT_EQ(result.exit_code, 7u);
    EXPECT_GE(ended - report.end_time, 19000000u) << "20 pauses of 100 ms between the child's end and the launcher's";
    bool directory_left = false;
    for (const auto &entry : temp.entries())
        directory_left |= entry.wstring().rfind(L"onefile_", 0) == 0;
    EXPECT_TRUE(directory_left) << testing::PrintToString(temp.entries());
    CloseHandle(held);
}

}  // namespace
