// A launcher that fails with nowhere to write its message (a double-click,
// a shortcut: no standard handles) shows it in a message box titled with
// the product's name, and ends with status 2 when the box is closed or has
// closed itself.
#include "launcher_copy.h"
#include "scratch.h"
#include "windows_process.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

using namespace test_support;
namespace fs = std::filesystem;

namespace {

BOOL CALLBACK append_static_text(HWND child, LPARAM context)
{
    wchar_t window_class[16] = {};
    GetClassNameW(child, window_class, 16);
    if (std::wstring(window_class) == L"Static") {
        wchar_t text[1024] = {};
        GetWindowTextW(child, text, 1024);
        *reinterpret_cast<std::wstring *>(context) += text;
    }
    return TRUE;
}

// The launcher started as Explorer starts a program: no standard handles.
// Its box lasts `box_lifetime_ms` (the product's lasts a minute).
class UnseenFailure : public ::testing::Test {
protected:
    void start(const fs::path &launcher, unsigned long box_lifetime_ms)
    {
        const std::wstring timings = L"message_box_lifetime=" + std::to_wstring(box_lifetime_ms);
        SetEnvironmentVariableW(L"QUILLARK_TEST_TIMINGS", timings.c_str());
        STARTUPINFOW startup = {};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;  // all three none
        std::wstring line = L"\"" + launcher.wstring() + L"\"";
        const std::wstring temp = temp_.str();
        SetEnvironmentVariableW(L"TMP", temp.c_str());
        SetEnvironmentVariableW(L"TEMP", temp.c_str());
        ASSERT_TRUE(CreateProcessW(launcher.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                   cwd_.str().c_str(), &startup, &process_));
        CloseHandle(process_.hThread);
    }
    HWND wait_for_box(DWORD ms = 20000)
    {
        HWND box = nullptr;
        for (DWORD waited = 0; !box && waited < ms; waited += 50) {
            box = static_cast<HWND>(window_of(process_.dwProcessId, "#32770", true));
            if (!box)
                Sleep(50);
        }
        return box;
    }
    DWORD finish(DWORD ms)
    {
        DWORD status = STILL_ACTIVE;
        if (WaitForSingleObject(process_.hProcess, ms) == WAIT_OBJECT_0)
            GetExitCodeProcess(process_.hProcess, &status);
        else
            TerminateProcess(process_.hProcess, 1);
        CloseHandle(process_.hProcess);
        process_.hProcess = nullptr;
        return status;
    }
    // The launcher of the tests, whose timings a test sets, damaged.
    fs::path damaged_launcher() const
    {
        const fs::path damaged = home_.path() / L"damaged.exe";
        stamp_launcher(damaged, 27, "QJX not a frame", test_program(L"launcher_with_child.exe"));
        return damaged;
    }
    void TearDown() override
    {
        SetEnvironmentVariableW(L"QUILLARK_TEST_TIMINGS", nullptr);
        if (process_.hProcess)
            finish(0);
    }

    scratch_directory temp_{L"temp"}, cwd_{L"cwd"}, home_{L"damaged"};
    PROCESS_INFORMATION process_ = {};
};

TEST_F(UnseenFailure, ShowsTheMessageTitledWithTheProductAndEndsWithTwoWhenClosed)
{
    start(damaged_launcher(), 600000);
    HWND box = wait_for_box();
    ASSERT_NE(box, nullptr) << "no message box";
    // The splash is dismissed before the box comes up; its window goes
    // while the box waits for its reader.
    bool splash_shown = true;
    for (int i = 0; i < 400 && (splash_shown = window_of(process_.dwProcessId, "Splash", true) != nullptr); ++i)
        Sleep(25);
    EXPECT_FALSE(splash_shown) << "the splash stays behind the box";
    EXPECT_TRUE(IsWindow(box)) << "the box went by itself";
    wchar_t title[256] = {};
    GetWindowTextW(box, title, 256);
    EXPECT_EQ(std::wstring(title), L"Quillark");
    std::wstring text;
    EnumChildWindows(box, append_static_text, reinterpret_cast<LPARAM>(&text));
    EXPECT_NE(text.find(L"Error, couldn't decode attached data."), std::wstring::npos) << fs::path(text).u8string();
    PostMessageW(box, WM_CLOSE, 0, 0);
    EXPECT_EQ(finish(20000), 2u);
    EXPECT_TRUE(temp_.entries().empty()) << "the failed run left something";
}

// Nobody there: the box goes by itself after its lifetime, and the run ends.
TEST_F(UnseenFailure, TheBoxClosesItselfAfterItsLifetime)
{
    constexpr unsigned long lifetime_ms = 3000;
    start(damaged_launcher(), lifetime_ms);
    ASSERT_NE(wait_for_box(), nullptr);
    const ULONGLONG shown = GetTickCount64();
    EXPECT_EQ(finish(lifetime_ms + 30000), 2u);
    const ULONGLONG lasted = GetTickCount64() - shown;
    // The box was found up to a poll after it came up.
    EXPECT_GE(lasted, lifetime_ms - 500) << "the box went before its lifetime";
}

}  // namespace
