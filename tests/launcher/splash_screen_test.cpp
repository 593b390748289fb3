// The splash window: placement, its life from before unpacking to the
// child's removal of the feedback file, and every way of having none.
#include "child_report.h"
#include "launcher_copy.h"
#include "launcher_run.h"
#include "payload_builder.h"
#include "scratch.h"
#include "splash/splash_screen.h"
#include "windows_process.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

using namespace test_support;
namespace fs = std::filesystem;

namespace {

struct placement_case {
    RECT work_area;
    LONG width, height;
    POINT expected;
};

TEST(SplashPlacement, CentresOnTheWorkAreaHalvingTowardZero)
{
    const std::vector<placement_case> cases = {
        {{0, 0, 1920, 1040}, 1280, 720, {320, 160}},     // a taskbar at the bottom
        {{62, 0, 1920, 1080}, 1280, 720, {351, 180}},    // a taskbar on the left
        {{0, 0, 1023, 1040}, 1280, 720, {-128, 160}},    // -257 / 2 is -128, not -129
        {{0, 0, 1920, 1040}, 1, 1, {959, 519}},
        {{0, 0, 0, 0}, 1280, 720, {-640, -360}},         // no monitor information
        {{-1920, 0, 0, 1080}, 1280, 720, {-1600, 180}},  // a monitor left of the primary
        {{0, 0, 0, 0}, 3, 3, {-1, -1}},
    };
    for (const auto &c : cases) {
        const POINT at = centred_on_work_area(c.work_area, c.width, c.height);
        EXPECT_EQ(at.x, c.expected.x) << c.work_area.left << "," << c.work_area.right << " width " << c.width;
        EXPECT_EQ(at.y, c.expected.y) << c.work_area.top << "," << c.work_area.bottom << " height " << c.height;
    }
}

// The visible splash window of process `pid`, if any.
HWND splash_of(unsigned long pid)
{
    return static_cast<HWND>(window_of(pid, "Splash", true));
}

// Watches one launcher run: when its splash came and went, and where it stood.
struct splash_watch {
    launcher_run run;
    bool seen = false;
    RECT rectangle = {};
    std::uint64_t first_seen = 0, last_seen = 0, gone = 0;
    bool seen_before_last_file = false;
};

// With `steal_feedback`, another program removes the feedback file as soon
// as it appears, until the splash is seen.
splash_watch watch_launcher(const fs::path &launcher, process_options options, const fs::path &temp,
                            const std::wstring &last_file = L"", bool steal_feedback = false)
{
    splash_watch watch;
    options.environment[L"TMP"] = temp.wstring();
    options.environment[L"TEMP"] = temp.wstring();
    scratch_directory cwd(L"cwd");
    options.current_directory = cwd.str();
    started_process process(launcher.wstring(), quoted(launcher.wstring()), options);
    while (process.running()) {
        if (steal_feedback && !watch.seen) {
            std::error_code ignored;
            fs::remove(temp / feedback_file_name(process.pid()), ignored);
        }
        HWND window = splash_of(process.pid());
        const std::uint64_t now = system_ticks();
        if (window) {
            // Created at (0, 0) with no size, it takes its place a moment later.
            RECT rectangle;
            if (GetWindowRect(window, &rectangle) && rectangle.right > rectangle.left)
                watch.rectangle = rectangle;
            if (!watch.seen) {
                watch.seen = true;
                watch.first_seen = now;
                if (!last_file.empty()) {
                    bool complete = false;
                    std::error_code error;
                    for (const auto &entry : fs::directory_iterator(temp, error))
                        complete |= fs::exists(entry.path() / last_file, error);
                    watch.seen_before_last_file = !complete;
                }
            }
            watch.last_seen = now;
            watch.gone = 0;  // a lookup that missed it under load did not see it go
        } else if (watch.seen && !watch.gone) {
            watch.gone = now;
        }
        Sleep(2);
    }
    watch.run.result = process.finish();
    watch.run.report = parse_child_report(watch.run.result.standard_output);
    watch.run.left_in_temp = scratch_entries(temp);
    return watch;
}

constexpr std::uint64_t ms = 10000;  // FILETIME ticks

// A launcher in `home` whose payload has many files, so that unpacking takes
// long enough to watch; "last.bin" comes last.
fs::path launcher_of_many_files(const scratch_directory &home)
{
    std::vector<payload_file> files = {{u"child.exe", read_file(test_program(L"test_child.exe"))}};
    for (int i = 0; i < 1500; ++i) {
        const std::wstring number = std::to_wstring(i);
        files.push_back({u"data\\part" + std::u16string(number.begin(), number.end()), noise(20000, i)});
    }
    files.push_back({u"last.bin", "the end"});
    const fs::path launcher = home.path() / L"quillark.exe";
    stamp_launcher(launcher, 27, payload_resource(compress_frame(record_stream(files), {1})));
    return launcher;
}

TEST(SplashWindow, StandsCentredFromBeforeUnpackingUntilTheChildRemovesTheFile)
{
    scratch_directory home(L"big"), temp(L"temp");
    const fs::path launcher = launcher_of_many_files(home);

    process_options options;
    options.environment[L"TEST_CHILD_REMOVE_FEEDBACK_MS"] = L"700";
    options.environment[L"TEST_CHILD_SLEEP_MS"] = L"1500";
    const auto watch = watch_launcher(launcher, options, temp.path(), L"last.bin");
    ASSERT_TRUE(watch.seen);
    EXPECT_TRUE(watch.seen_before_last_file);

    MONITORINFO monitor = {};
    monitor.cbSize = sizeof monitor;
    GetMonitorInfoA(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &monitor);
    const POINT expected = centred_on_work_area(monitor.rcWork, 1280, 720);
    EXPECT_EQ(watch.rectangle.left, expected.x);
    EXPECT_EQ(watch.rectangle.top, expected.y);
    EXPECT_EQ(watch.rectangle.right - watch.rectangle.left, 1280);
    EXPECT_EQ(watch.rectangle.bottom - watch.rectangle.top, 720);

    ASSERT_TRUE(watch.run.report.valid);
    ASSERT_EQ(watch.run.report.feedback_removed, true);
    const std::uint64_t removed = watch.run.report.feedback_removed_time;
    // Seen up to the removal: the watch looks every few ms, and a loaded
    // machine may leave it gaps; a splash dismissed early (at the child's
    // start, say) is gone 700 ms before the removal.
    EXPECT_GE(watch.last_seen + 300 * ms, removed) << "the splash stays until the file is gone";
    ASSERT_NE(watch.gone, 0u);
    // The launcher polls every 50 ms; the bound leaves room for a loaded machine.
    EXPECT_LT(watch.gone, removed + 1000 * ms) << "took " << (watch.gone - removed) / ms << " ms";
    std::printf("splash gone %lld ms after the feedback file\n",
                (static_cast<long long>(watch.gone) - static_cast<long long>(removed)) / static_cast<long long>(ms));
    EXPECT_EQ(watch.run.result.exit_code, 0u);
    EXPECT_TRUE(watch.run.left_in_temp.empty());
}

// Before the child runs, the feedback file's absence means nothing: the
// splash covers a long unpacking whether another program took the file or
// it could not be made (TEMP does not exist yet; unpacking makes it).
TEST(SplashWindow, StandsThroughUnpackingWhateverHappensToTheFeedbackFile)
{
    scratch_directory home(L"big");
    const fs::path launcher = launcher_of_many_files(home);
    process_options options;
    options.environment[L"TEST_CHILD_REMOVE_FEEDBACK_MS"] = L"";
    options.environment[L"TEST_CHILD_SLEEP_MS"] = L"500";
    for (const bool stolen : {true, false}) {
        SCOPED_TRACE(stolen ? "the file stolen" : "TEMP missing");
        scratch_directory parent(L"parent");
        const fs::path temp = stolen ? parent.path() : parent.path() / L"missing";
        const auto watch = watch_launcher(launcher, options, temp, L"last.bin", stolen);
        EXPECT_TRUE(watch.seen);
        EXPECT_TRUE(watch.seen_before_last_file);
        EXPECT_EQ(watch.run.result.exit_code, 0u);
        ASSERT_TRUE(watch.run.report.valid);
        // After the child's start, no file dismisses it at the first poll.
        if (watch.gone != 0) {
            EXPECT_LT(watch.gone, watch.run.report.start_time + 1000 * ms);
        }
    }
}

TEST(SplashWindow, ChildThatNeverRemovesTheFileKeepsTheSplashAndTheLauncherRemovesTheFile)
{
    scratch_directory temp(L"temp");
    process_options options;
    options.environment[L"TEST_CHILD_REMOVE_FEEDBACK_MS"] = L"";
    options.environment[L"TEST_CHILD_SLEEP_MS"] = L"1000";
    const auto watch = watch_launcher(test_program(L"launcher_with_child.exe"), options, temp.path());
    ASSERT_TRUE(watch.seen);
    ASSERT_TRUE(watch.run.report.valid);
    EXPECT_GE(watch.last_seen + 100 * ms, watch.run.report.end_time);
    EXPECT_EQ(watch.run.result.exit_code, 0u);
    EXPECT_TRUE(watch.run.left_in_temp.empty()) << testing::PrintToString(watch.run.left_in_temp);
}

// The child starts as soon as its files are there, not when the splash is
// up: a feedback file that could not be created means no splash to keep, so
// the first poll dismisses it, and a splash whose image was not ready by then
// never comes up.
TEST(SplashWindow, FeedbackFileThatCannotBeCreatedKeepsNoSplashPastTheFirstPoll)
{
    // TEMP does not exist yet: the feedback file cannot be created, while
    // unpacking creates the folders it needs.
    scratch_directory parent(L"parent");
    const fs::path temp = parent.path() / L"missing";
    process_options options;
    options.environment[L"TEST_CHILD_REMOVE_FEEDBACK_MS"] = L"";
    options.environment[L"TEST_CHILD_SLEEP_MS"] = L"1500";
    const auto watch = watch_launcher(test_program(L"launcher_with_child.exe"), options, temp);
    ASSERT_TRUE(watch.run.report.valid);
    if (watch.seen) {
        ASSERT_NE(watch.gone, 0u);
        EXPECT_LT(watch.gone, watch.run.report.start_time + 1000 * ms)
            << "took " << (watch.gone - watch.run.report.start_time) / ms << " ms after the child's start";
    }
    EXPECT_EQ(watch.run.result.exit_code, 0u);
}

// A child that removes the file before the splash's image is ready: the
// splash is not shown late over the running application.
TEST(SplashWindow, SplashReadyOnlyAfterTheChildRemovedTheFileNeverStays)
{
    scratch_directory temp(L"temp");
    process_options options;
    options.environment[L"TEST_CHILD_REMOVE_FEEDBACK_MS"] = L"0";
    options.environment[L"TEST_CHILD_SLEEP_MS"] = L"3000";
    const auto watch = watch_launcher(test_program(L"launcher_with_child.exe"), options, temp.path());
    ASSERT_TRUE(watch.run.report.valid);
    ASSERT_EQ(watch.run.report.feedback_removed, true);
    if (watch.seen) {
        // The launcher polls every 50 ms; the bound leaves room for a loaded machine.
        EXPECT_LT(watch.last_seen, watch.run.report.feedback_removed_time + 1000 * ms)
            << "seen " << (static_cast<long long>(watch.last_seen) - static_cast<long long>(watch.run.report.feedback_removed_time)) / static_cast<long long>(ms)
            << " ms after the child removed the file";
    }
    EXPECT_LT(watch.last_seen, watch.run.report.end_time - 1000 * ms) << "the splash stood over the running child";
    std::printf("the splash was %s\n", watch.seen ? "seen before the child removed its file" : "never shown");
    EXPECT_EQ(watch.run.result.exit_code, 0u);
}

// A program that knows nothing of the handshake never removes the file: the
// splash goes once its first window is on the screen, not at its end.
TEST(SplashWindow, ChildThatShowsAWindowDismissesItWithoutTouchingTheFile)
{
    scratch_directory temp(L"temp");
    process_options options;
    options.environment[L"TEST_CHILD_REMOVE_FEEDBACK_MS"] = L"";
    options.environment[L"TEST_CHILD_WINDOW_MS"] = L"4000";
    options.environment[L"TEST_CHILD_SLEEP_MS"] = L"3000";
    const auto watch = watch_launcher(test_program(L"launcher_with_child.exe"), options, temp.path());
    ASSERT_TRUE(watch.run.report.valid);
    ASSERT_NE(watch.run.report.window_time, 0u);
    ASSERT_TRUE(watch.seen) << "the splash never came up in the 4 s before the child's window";
    ASSERT_NE(watch.gone, 0u);
    // A process's first window is slow under a loaded Wine (its window system
    // starts with it): the splash may go while it is being made, not before.
    const auto since_start = [&](std::uint64_t t) {
        return std::to_string((static_cast<long long>(t) - static_cast<long long>(watch.run.report.start_time)) /
                              static_cast<long long>(ms));
    };
    EXPECT_GE(watch.gone + 100 * ms, watch.run.report.window_start_time)
        << "gone before the child made its window; ms after the child's start: splash seen " << since_start(watch.first_seen)
        << ", last seen " << since_start(watch.last_seen) << ", gone " << since_start(watch.gone) << ", window begun "
        << since_start(watch.run.report.window_start_time) << ", made " << since_start(watch.run.report.window_time);
    // The launcher polls every 50 ms; the bound leaves room for a loaded
    // machine and is far below the 3 s the child lives on.
    EXPECT_LT(watch.gone, watch.run.report.window_time + 1000 * ms)
        << "took " << (watch.gone - watch.run.report.window_time) / ms << " ms after the child's window";
    EXPECT_EQ(watch.run.result.exit_code, 0u);
    EXPECT_TRUE(watch.run.left_in_temp.empty()) << testing::PrintToString(watch.run.left_in_temp);
}

// The splash's thread pumps its messages: a program that sends to it, or to
// every top-level window, is answered at once, not after the splash is gone.
TEST(SplashWindow, AnswersMessagesWhileItStands)
{
    scratch_directory temp(L"temp"), cwd(L"cwd");
    process_options options;
    options.environment[L"TMP"] = temp.str();
    options.environment[L"TEMP"] = temp.str();
    options.current_directory = cwd.str();
    options.environment[L"TEST_CHILD_BROADCAST"] = L"1";
    options.environment[L"TEST_CHILD_SLEEP_MS"] = L"3000";
    const auto launcher = test_program(L"launcher_with_child.exe").wstring();
    started_process process(launcher, quoted(launcher), options);
    HWND window = nullptr;
    for (int i = 0; i < 2000 && !window && process.running(); ++i, Sleep(5))
        window = splash_of(process.pid());
    ASSERT_NE(window, nullptr);
    // A splash whose thread does not pump holds each message for the whole
    // 5 s timeout: the splash, and each of the launcher's windows that the
    // child sends to, answers within it. (How long the child's broadcast
    // takes depends on every other program's windows: only printed.)
    const ULONGLONG start = GetTickCount64();
    DWORD_PTR result = 0;
    EXPECT_TRUE(SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_NORMAL, 5000, &result)) << "the splash did not answer";
    const ULONGLONG sent_ms = GetTickCount64() - start;
    const auto run = process.finish();
    const auto report = parse_child_report(run.standard_output);
    ASSERT_TRUE(report.valid);
    ASSERT_TRUE(report.broadcast_ms.has_value());
    ASSERT_TRUE(report.launcher_windows.has_value());
    EXPECT_GE(*report.launcher_windows, 1) << "the child found none of the launcher's windows";
    EXPECT_EQ(report.launcher_windows_unanswered, 0) << "a launcher's window held the child's message";
    std::printf("a message to the splash took %llu ms, the child's broadcast %llu ms\n",
                static_cast<unsigned long long>(sent_ms), static_cast<unsigned long long>(*report.broadcast_ms));
    EXPECT_EQ(run.exit_code, 0u);
}

TEST(SplashWindow, NoUsableImageMeansNoSplashNoFileAndNoMessage)
{
    scratch_directory home(L"images");
    std::vector<std::pair<std::wstring, fs::path>> launchers = {
        {L"no resource 28", test_program(L"launcher_with_child_without_splash.exe")},
        {L"an empty resource 28", test_program(L"launcher_with_child_empty_splash.exe")},
    };
    const std::string splash = read_file(build_path(QUILLARK_SPLASH_UNIX_PATH));
    const std::vector<std::pair<std::wstring, std::string>> stamped = {
        {L"not a PNG", "this is not an image"},
        {L"a PNG cut short", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)},
        {L"a BMP", "BM" + std::string(60, '\x01')},
        {L"a PNG cut after its header", splash.substr(0, 40)},
    };
    for (const auto &[what, bytes] : stamped) {
        const fs::path launcher = home.path() / (what + L".exe");
        stamp_launcher(launcher, 28, bytes, test_program(L"launcher_with_child.exe"));
        launchers.push_back({what, launcher});
    }
    for (const auto &[what, launcher] : launchers) {
        SCOPED_TRACE(testing::PrintToString(what));
        scratch_directory temp(L"temp");
        process_options options;
        options.environment[L"TEST_CHILD_REMOVE_FEEDBACK_MS"] = L"";
        options.environment[L"TEST_CHILD_SLEEP_MS"] = L"400";
        const auto watch = watch_launcher(launcher, options, temp.path());
        EXPECT_FALSE(watch.seen);
        EXPECT_TRUE(watch.run.report.valid);
        EXPECT_EQ(watch.run.result.standard_error, "");
        EXPECT_EQ(watch.run.result.exit_code, 0u);
        EXPECT_TRUE(watch.run.left_in_temp.empty()) << "no feedback file";

        // A child that looks for the file as one that asks whether a splash
        // is up: at once where the image plainly cannot be drawn (it is no
        // PNG, or has no header), a moment later where only decoding it tells.
        process_options looking;
        looking.environment[L"TEST_CHILD_REMOVE_FEEDBACK_MS"] = what == L"a PNG cut after its header" ? L"1500" : L"0";
        const auto run = run_launcher(launcher, {}, looking);
        ASSERT_TRUE(run.report.valid);
        EXPECT_EQ(run.report.feedback_removed, false) << "a feedback file without a splash";
    }
}

}  // namespace
