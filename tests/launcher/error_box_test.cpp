// A launcher that fails with nowhere to write its message (a double-click,
// a shortcut: no standard handles) shows it in a message box titled with
// the product's name and version, with one sentence under it that says
// what the person can do, and ends with status 2 when the box is closed or
// has closed itself.
#include "launcher_copy.h"
#include "payload_builder.h"
#include "scratch.h"
#include "windows_process.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

using namespace test_support;
namespace fs = std::filesystem;

namespace {

BOOL CALLBACK append_static_text(HWND child, LPARAM context)
{
    wchar_t window_class[16] = {};
    GetClassNameW(child, window_class, 16);
    if (std::wstring(window_class) == L"Static") {
        wchar_t text[8192] = {};
        GetWindowTextW(child, text, 8192);
        *reinterpret_cast<std::wstring *>(context) += text;
    }
    return TRUE;
}

std::string narrow(const std::wstring &text)
{
    return fs::path(text).u8string();
}

// The system's text for `code` as the launcher asks for it (US English),
// without the line break it ends in.
std::wstring system_text(DWORD code)
{
    wchar_t *text = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   code, 1033, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    std::wstring message = text ? text : L"";
    LocalFree(text);
    while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' || message.back() == L' '))
        message.pop_back();
    return message;
}

// The screen where `window` stands, with a margin, as a 24-bit BMP: the
// picture of the box that the README shows.
bool save_picture_of(HWND window, const fs::path &file)
{
    RECT rect = {};
    if (!GetWindowRect(window, &rect))
        return false;
    InflateRect(&rect, 12, 12);
    const int width = rect.right - rect.left, height = rect.bottom - rect.top;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    info.bmiHeader.biCompression = BI_RGB;
    void *bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ previous = SelectObject(memory, bitmap);
    const bool copied = bitmap && BitBlt(memory, 0, 0, width, height, screen, rect.left, rect.top, SRCCOPY);
    GdiFlush();
    const DWORD stride = (static_cast<DWORD>(width) * 3 + 3) & ~3u;
    const DWORD pixels = stride * static_cast<DWORD>(height);
    BITMAPFILEHEADER head = {};
    head.bfType = 0x4D42;  // "BM"
    head.bfOffBits = sizeof head + sizeof info.bmiHeader;
    head.bfSize = head.bfOffBits + pixels;
    bool written = false;
    if (copied) {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(&head), sizeof head);
        out.write(reinterpret_cast<const char *>(&info.bmiHeader), sizeof info.bmiHeader);
        out.write(static_cast<const char *>(bits), pixels);
        written = static_cast<bool>(out);
    }
    SelectObject(memory, previous);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return written;
}

// The launcher started as Explorer starts a program: no standard handles.
// A test build's box lasts `box_lifetime_ms_` (the product's, a minute).
class UnseenFailure : public ::testing::Test {
protected:
    void start(const fs::path &program, const std::wstring &arguments = L"", const std::wstring &temp = L"")
    {
        const std::wstring timings = L"message_box_lifetime=" + std::to_wstring(box_lifetime_ms_);
        SetEnvironmentVariableW(L"QUILLARK_TEST_TIMINGS", timings.c_str());
        STARTUPINFOW startup = {};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;  // all three none
        std::wstring line = L"\"" + program.wstring() + L"\"" + arguments;
        // The launcher's TEMP, not this process's: its own scratch files
        // (a resource update's) need one that works.
        const std::wstring temp_folder = temp.empty() ? temp_.str() : temp;
        wchar_t own_temp[MAX_PATH] = {};
        GetEnvironmentVariableW(L"TEMP", own_temp, MAX_PATH);
        SetEnvironmentVariableW(L"TMP", temp_folder.c_str());
        SetEnvironmentVariableW(L"TEMP", temp_folder.c_str());
        const BOOL started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                            cwd_.str().c_str(), &startup, &process_);
        SetEnvironmentVariableW(L"TMP", own_temp);
        SetEnvironmentVariableW(L"TEMP", own_temp);
        SetEnvironmentVariableW(L"QUILLARK_TEST_TIMINGS", nullptr);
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
    unsigned long box_lifetime_ms_ = 600000;  // longer than any test: the test closes the box
};

std::wstring box_title(HWND box)
{
    wchar_t title[256] = {};
    GetWindowTextW(box, title, 256);
    return title;
}

std::wstring box_text(HWND box)
{
    std::wstring text;
    EnumChildWindows(box, append_static_text, reinterpret_cast<LPARAM>(&text));
    return text;
}

TEST_F(UnseenFailure, ShowsTheMessageTitledWithTheProductAndEndsWithTwoWhenClosed)
{
    const fs::path damaged = home_.path() / L"damaged.exe";
    stamp_launcher(damaged, 27, "QJX not a frame");
    start(damaged);
    HWND box = wait_for_box();
    ASSERT_NE(box, nullptr) << "no message box";
    // The splash is dismissed before the box comes up; its window goes
    // while the box waits for its reader.
    bool splash_shown = true;
    for (int i = 0; i < 400 && (splash_shown = window_of(process_.dwProcessId, "Splash", true) != nullptr); ++i)
        Sleep(25);
    EXPECT_FALSE(splash_shown) << "the splash stays behind the box";
    EXPECT_TRUE(IsWindow(box)) << "the box went by itself";
    EXPECT_EQ(box_title(box), L"Quillark 1.1.4");
    EXPECT_EQ(box_text(box).rfind(L"Error, couldn't decode attached data.\n\n", 0), 0u) << narrow(box_text(box));
    PostMessageW(box, WM_CLOSE, 0, 0);
    EXPECT_EQ(finish(20000), 2u);
    EXPECT_TRUE(temp_.entries().empty()) << "the failed run left something";
}

// Whether `advice` is `head`, then the run's time (digits) where a per-run
// folder's name holds it, then `tail`; exactly `head` when there is no tail.
bool advice_matches(const std::wstring &advice, const std::wstring &head, const std::wstring &tail)
{
    if (tail.empty())
        return advice == head;
    if (advice.size() <= head.size() + tail.size() || advice.compare(0, head.size(), head) != 0 ||
        advice.compare(advice.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    const std::wstring time = advice.substr(head.size(), advice.size() - head.size() - tail.size());
    return time.find_first_not_of(L"0123456789") == std::wstring::npos;
}

// One row per kind of failure: what is started (and with which TEMP), the
// box's title, the message as standard output or error has it, and the
// advice under it.
struct failure_case {
    const wchar_t *kind;  // also the name of its picture
    std::wstring title;
    std::function<void(fs::path &program, std::wstring &arguments, std::wstring &temp)> prepare;
    std::wstring message;
    std::wstring advice_head, advice_tail;
};

TEST_F(UnseenFailure, EachKindSaysUnderTheMessageWhatThePersonCanDo)
{
    const std::wstring not_valid = system_text(ERROR_BAD_EXE_FORMAT);
    std::wstring start_reason = not_valid;
    for (std::size_t at; (at = start_reason.find(L"%1")) != std::wstring::npos;)
        start_reason.replace(at, 2, L"app.exe");
    if (start_reason.empty() || start_reason.back() != L'.')
        start_reason += L'.';
    const std::wstring not_a_folder = temp_.str() + L"\\not a folder";
    const std::wstring pid_placeholder = L"{PID}";
    const std::wstring quillark = L"Quillark 1.1.4";
    const std::vector<failure_case> cases = {
        {L"damaged", quillark,
         [&](fs::path &program, std::wstring &, std::wstring &) {
             program = home_.path() / L"Quillark Setup.exe";
             stamp_launcher(program, 27, "QJX not a frame");
         },
         L"Error, couldn't decode attached data.",
         L"Quillark Setup.exe is damaged or incomplete: download it again.", L""},
        // Without an identity the box has only the launcher's own word for a title.
        {L"template", L"Launcher",
         [&](fs::path &program, std::wstring &, std::wstring &) {
             program = home_.path() / L"template.exe";
             fs::copy_file(launcher_template(), program);
         },
         L"Error, couldn't find the launcher's identity: this is a launcher template, which payload-packer build "
         L"makes into a launcher.",
         L"template.exe is damaged or incomplete: download it again.", L""},
        {L"folder", quillark,
         [&](fs::path &program, std::wstring &, std::wstring &temp) {
             program = home_.path() / L"quillark copy.exe";
             fs::copy_file(built_launcher(), program);
             // TEMP names a file: no folder can be made below it.
             write_file(not_a_folder, "a file");
             temp = not_a_folder;
         },
         L"Error, couldn't create target directory. ([Error 3] " + system_text(ERROR_PATH_NOT_FOUND) + L")",
         L"Windows could not make or write a folder in " + not_a_folder +
             L": the disk may be full, or that folder not writable.",
         L""},
        // Drive Q: is a 1 MiB disk that the test set-up maps (when it can):
        // the per-run folder at its root fills it.
        {L"full-disk", quillark,
         [&](fs::path &program, std::wstring &, std::wstring &temp) {
             if (GetFileAttributesW(L"Q:\\") == INVALID_FILE_ATTRIBUTES)
                 return;
             program = home_.path() / L"quillark full.exe";
             stamp_launcher(program, 27, payload_resource(compress_frame(record_stream({{u"app.exe", noise(2 << 20)}}))));
             temp = L"Q:\\";
         },
         L"Error, couldn't unpack file to target path. ([Error 112] " + system_text(ERROR_DISK_FULL) + L")",
         L"Windows could not make or write a folder in Q:\\: the disk may be full, or that folder not writable.", L""},
        {L"program", quillark,
         [&](fs::path &program, std::wstring &, std::wstring &) {
             program = home_.path() / L"Quillark.exe";
             stamp_launcher(program, 27,
                            payload_resource(compress_frame(record_stream({{u"app.exe", "not a program"}}))));
         },
         L"Error, couldn't launch child ([Error 193] " + not_valid + L")",
         L"Windows could not start " + temp_.str() + L"\\onefile_" + pid_placeholder + L"_",
         L"\\app.exe: " + start_reason},
        // No test can make the system refuse the launcher its few blocks of
        // memory: the probe reports as the reader does when it is refused.
        {L"memory", quillark,
         [&](fs::path &program, std::wstring &arguments, std::wstring &) {
             program = test_program(L"launcher_probe.exe");
             arguments = L" out-of-memory";
         },
         L"Error, couldn't allocate memory.",
         L"The computer ran out of memory: close other programs and try again.", L""},
    };
    const fs::path artifacts = build_path(ARTIFACTS_UNIX_PATH);
    fs::create_directories(artifacts);
    for (const auto &c : cases) {
        SCOPED_TRACE(narrow(c.kind));
        fs::path program;
        std::wstring arguments, temp;
        c.prepare(program, arguments, temp);
        if (program.empty()) {
            std::printf("no small disk mapped as Q:; the full-disk row is not run\n");
            continue;
        }
        start(program, arguments, temp);
        HWND box = wait_for_box();
        ASSERT_NE(box, nullptr) << "no message box";
        EXPECT_EQ(box_title(box), c.title);
        const std::wstring text = box_text(box);
        const std::wstring message = c.message + L"\n\n";
        ASSERT_EQ(text.rfind(message, 0), 0u) << narrow(text);
        std::wstring head = c.advice_head;
        const std::size_t pid_at = head.find(pid_placeholder);
        if (pid_at != std::wstring::npos)
            head.replace(pid_at, pid_placeholder.size(), std::to_wstring(process_.dwProcessId));
        EXPECT_TRUE(advice_matches(text.substr(message.size()), head, c.advice_tail)) << narrow(text);
        // The picture, once the box has had its time to draw itself.
        Sleep(300);
        EXPECT_TRUE(save_picture_of(box, artifacts / (L"error-box-" + std::wstring(c.kind) + L".bmp")));
        PostMessageW(box, WM_CLOSE, 0, 0);
        EXPECT_EQ(finish(20000), 2u);
    }
}

// Nobody there: the box goes by itself after its lifetime, and the run
// ends. The launcher of the tests, whose lifetime the test sets, damaged.
TEST_F(UnseenFailure, TheBoxClosesItselfAfterItsLifetime)
{
    box_lifetime_ms_ = 3000;
    const fs::path damaged = home_.path() / L"damaged.exe";
    stamp_launcher(damaged, 27, "QJX not a frame", test_program(L"launcher_with_child.exe"));
    start(damaged);
    ASSERT_NE(wait_for_box(), nullptr);
    const ULONGLONG shown = GetTickCount64();
    EXPECT_EQ(finish(box_lifetime_ms_ + 30000), 2u);
    const ULONGLONG lasted = GetTickCount64() - shown;
    // The box was found up to a poll after it came up.
    EXPECT_GE(lasted, box_lifetime_ms_ - 500) << "the box went before its lifetime";
}

}  // namespace
