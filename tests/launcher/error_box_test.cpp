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
class UnseenFailure : public ::testing::Test {
protected:
    void start(const fs::path &launcher)
    {
        STARTUPINFOW startup = {};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;  // all three none
        std::wstring line = L"\"" + launcher.wstring() + L"\"";
        const std::wstring temp = temp_.str();
        // This process's own TEMP again once the launcher has its copy: the next test's scratch goes there.
        wchar_t own_tmp[MAX_PATH + 1] = {}, own_temp[MAX_PATH + 1] = {};
        const bool had_tmp = GetEnvironmentVariableW(L"TMP", own_tmp, MAX_PATH + 1) != 0;
        const bool had_temp = GetEnvironmentVariableW(L"TEMP", own_temp, MAX_PATH + 1) != 0;
        SetEnvironmentVariableW(L"TMP", temp.c_str());
        SetEnvironmentVariableW(L"TEMP", temp.c_str());
        const BOOL started = CreateProcessW(launcher.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                            cwd_.str().c_str(), &startup, &process_);
        SetEnvironmentVariableW(L"TMP", had_tmp ? own_tmp : nullptr);
        SetEnvironmentVariableW(L"TEMP", had_temp ? own_temp : nullptr);
        ASSERT_TRUE(started);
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
    void TearDown() override
    {
        if (process_.hProcess)
            finish(0);
    }

    scratch_directory temp_{L"temp"}, cwd_{L"cwd"}, home_{L"damaged"};
    PROCESS_INFORMATION process_ = {};
};

TEST_F(UnseenFailure, ShowsTheMessageTitledWithTheProductAndEndsWithTwoWhenClosed)
{
    const fs::path damaged = home_.path() / L"damaged.exe";
    stamp_launcher(damaged, 27, "QJX not a frame");
    start(damaged);
    HWND box = wait_for_box();
    ASSERT_NE(box, nullptr) << "no message box";
    Sleep(200);
    EXPECT_EQ(window_of(process_.dwProcessId, "Splash", true), nullptr) << "the splash stays behind the box";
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

// Nobody there: the box goes by itself within a minute, and the run ends.
TEST_F(UnseenFailure, TheBoxClosesItselfWithinAMinute)
{
    const fs::path damaged = home_.path() / L"damaged.exe";
    stamp_launcher(damaged, 27, "QJX not a frame");
    start(damaged);
    ASSERT_NE(wait_for_box(), nullptr);
    const ULONGLONG shown = GetTickCount64();
    EXPECT_EQ(finish(75000), 2u);
    const ULONGLONG lasted = GetTickCount64() - shown;
    EXPECT_LE(lasted, 65000u);
    EXPECT_GE(lasted, 50000u) << "the box went before anyone could read it";
}

}  // namespace
