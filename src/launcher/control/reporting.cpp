#include "control/reporting.h"

#include "control/launcher_identity.h"
#include "control/run_context.h"
#include "platform/stop_at_once.h"
#include "platform/timings.h"
#include "platform/wide_text.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <initializer_list>

namespace {

// A path message: its texts around a path of up to path_capacity units.
constexpr std::size_t message_capacity = path_capacity + 256;

// The box's text: the message, a blank line and one sentence of advice,
// which names a folder or a program of up to path_capacity units and the
// system's reason. The advice is cut short rather than overflow.
constexpr std::size_t box_capacity = message_capacity + path_capacity + 1024;

// The reports' own state, living as long as the process. The hook is
// written once by the main thread before anything can fail; the buffers
// are the reporting thread's (in practice the main thread, the only one
// that reports failures).
struct report_state {
    // The message writers are below the end of a run, which knows what the
    // run made (the child, the per-run directory, the open file, the
    // feedback file): they reach it through this hook instead of including
    // it, so that every module can report without reaching up.
    void (*failure_cleanup)() = nullptr;

    char utf8_message[3 * message_capacity];  // the wide writer's UTF-8
    wchar_t shown_message[message_capacity];  // a message widened for the box
    wchar_t box_text[box_capacity];
    wchar_t box_title[payload_format::max_company_and_product_units + payload_format::max_version_units + 2];
    wchar_t advice_path[path_capacity];  // the launcher's file, or the folder the advice names
};

report_state report;

// Started by a double-click or a shortcut, a GUI program has no standard
// output or error at all: a message written there would reach nobody.
bool message_reaches_nobody()
{
    for (const DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        const HANDLE handle = GetStdHandle(which);
        if (handle && handle != INVALID_HANDLE_VALUE)
            return false;
    }
    return true;
}

BOOL CALLBACK close_if_message_box(HWND window, LPARAM)
{
    wchar_t window_class[16];
    if (GetClassNameW(window, window_class, 16) && std::wcscmp(window_class, L"#32770") == 0)
        PostMessageW(window, WM_CLOSE, 0, 0);
    return TRUE;
}

// The box's own message loop runs the thread's timers.
VOID CALLBACK close_message_box(HWND, UINT, UINT_PTR, DWORD)
{
    EnumThreadWindows(GetCurrentThreadId(), close_if_message_box, 0);
}

// Its own file's name: the person knows the launcher by it.
void append_damaged_program_advice(wide_text_buffer &text)
{
    const DWORD length = GetModuleFileNameW(nullptr, report.advice_path, path_capacity);
    const wchar_t *name = length > 0 && length < path_capacity ? std::wcsrchr(report.advice_path, L'\\') : nullptr;
    if (name && name[1]) {
        wide_text_try_append_text(text, name + 1);
        wide_text_try_append_text(text, L" is damaged or incomplete: download it again.");
    } else {
        wide_text_try_append_text(text, L"This program file is damaged or incomplete: download it again.");
    }
}

// The folder that holds the launcher's own (a TEMP or the product's folder
// under the user's profile): the one a person can look at, whichever of the
// run's folders or files below it failed.
void append_unwritable_folder_advice(wide_text_buffer &text)
{
    wide_text_copy(report.advice_path, path_capacity, the_run.target_directory);
    wchar_t *cut = std::wcsrchr(report.advice_path, L'\\');
    if (!cut) {
        wide_text_try_append_text(text, L"Windows could not make or write the program's folder: "
                                        L"the disk may be full, or the folder not writable.");
        return;
    }
    *cut = L'\0';
    wide_text_try_append_text(text, L"Windows could not make or write a folder in ");
    wide_text_try_append_text(text, report.advice_path);
    if (cut > report.advice_path && cut[-1] == L':')
        wide_text_try_append(text, L'\\');
    wide_text_try_append_text(text, L": the disk may be full, or that folder not writable.");
}

// The system's reason, its "%1" (as in "%1 is not a valid Win32
// application.") read as the program's file name.
void append_unstartable_program_advice(wide_text_buffer &text, const char *reason)
{
    const wchar_t *name = std::wcsrchr(the_run.child_executable_path, L'\\');
    name = name ? name + 1 : the_run.child_executable_path;
    if (the_run.child_executable_path[0]) {
        wide_text_try_append_text(text, L"Windows could not start ");
        wide_text_try_append_text(text, the_run.child_executable_path);
    } else {
        wide_text_try_append_text(text, L"Windows could not start the program");
    }
    if (!reason || !reason[0]) {
        wide_text_try_append(text, L'.');
        return;
    }
    wide_text_try_append_text(text, L": ");
    for (const char *at = reason; *at; ++at) {
        if (at[0] == '%' && at[1] == '1') {
            wide_text_try_append_text(text, name[0] ? name : L"the program");
            ++at;
        } else {
            wide_text_try_append(text, widen_byte(*at));
        }
    }
    if (reason[std::strlen(reason) - 1] != '.')
        wide_text_try_append(text, L'.');
}

void append_advice(wide_text_buffer &text, failure_kind kind, const char *reason)
{
    switch (kind) {
    case failure_kind::damaged_program:
        append_damaged_program_advice(text);
        break;
    case failure_kind::unwritable_folder:
        append_unwritable_folder_advice(text);
        break;
    case failure_kind::unstartable_program:
        append_unstartable_program_advice(text, reason);
        break;
    case failure_kind::out_of_memory:
        wide_text_try_append_text(text, L"The computer ran out of memory: close other programs and try again.");
        break;
    }
}

// The product and its version, as the person knows what they started (the
// launcher's own word when the identity is not read).
const wchar_t *box_title_text()
{
    if (!identity.product_name[0])
        return L"Launcher";
    wide_text_buffer title = wide_text_over(report.box_title, sizeof report.box_title / sizeof report.box_title[0]);
    wide_text_try_append_text(title, identity.product_name);
    if (identity.product_version[0]) {
        wide_text_try_append(title, L' ');
        wide_text_try_append_text(title, identity.product_version);
    }
    return report.box_title;
}

// Where the message reaches nobody, it is shown in a box, with advice under it.
void show_if_unseen(const wchar_t *message, failure_kind kind, const char *reason)
{
    if (!message_reaches_nobody())
        return;
    wide_text_buffer text = wide_text_over(report.box_text, box_capacity);
    wide_text_try_append_text(text, message);
    wide_text_try_append_text(text, L"\n\n");
    append_advice(text, kind, reason);
    const UINT_PTR timer = SetTimer(nullptr, 0, timings.message_box_lifetime, close_message_box);
    MessageBoxW(nullptr, report.box_text, box_title_text(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND | MB_TOPMOST);
    if (timer)
        KillTimer(nullptr, timer);
}

// A reported failure leaves nothing of the run behind.
[[noreturn]] void end_with_reported_failure(const wchar_t *message, failure_kind kind, const char *reason = nullptr)
{
    std::fflush(stdout);
    std::fflush(stderr);
    // What the run made goes first, the splash too: a box that waits for
    // its reader leaves nothing behind it meanwhile.
    if (report.failure_cleanup)
        report.failure_cleanup();
    show_if_unseen(message, kind, reason);
    std::exit(reported_failure_status);
}

const wchar_t *widened(const char *text)
{
    wide_text_buffer shown = wide_text_over(report.shown_message, message_capacity);
    wide_text_append_widened(shown, text);
    return report.shown_message;
}

// The system's texts end in CR LF (and sometimes a space), which would
// break the report's one line in two.
void trim_line_end(char *text)
{
    std::size_t length = std::strlen(text);
    while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' || text[length - 1] == ' '))
        text[--length] = '\0';
}

// A failure for want of memory is one, whatever step it stopped.
bool is_memory_error(unsigned long code)
{
    return code == ERROR_NOT_ENOUGH_MEMORY || code == ERROR_OUTOFMEMORY;
}

}  // namespace

void set_failure_cleanup(void (*cleanup_after_failure)())
{
    report.failure_cleanup = cleanup_after_failure;
}

// Standard output is in text mode, so the line break reaches the caller as CR LF.
void fail_with_message(failure_kind kind, const char *text)
{
    std::printf("%s\n", text);
    end_with_reported_failure(widened(text), kind);
}

// The system's text for code, in US English, after the launcher's own text.
void fail_with_system_error(failure_kind kind, const char *text, unsigned long code)
{
    char *message = nullptr;
    FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr,                            // lpSource
                   code,                               // dwMessageId
                   1033,                               // dwLanguageId: US English
                   reinterpret_cast<LPSTR>(&message),  // lpBuffer, allocated by the system
                   0,                                  // nSize
                   nullptr);                           // Arguments
    if (message)
        trim_line_end(message);
    std::fprintf(stderr, "%s ([Error %ld] %s)\n", text, static_cast<long>(code), message ? message : "");
    wide_text_buffer shown = wide_text_over(report.shown_message, message_capacity);
    wide_text_append_widened(shown, text);
    wide_text_append_widened(shown, " ([Error ");
    wide_text_append_decimal(shown, code);
    wide_text_append_widened(shown, "] ");
    wide_text_append_widened(shown, message ? message : "");
    wide_text_append_widened(shown, ")");
    end_with_reported_failure(report.shown_message, is_memory_error(code) ? failure_kind::out_of_memory : kind,
                              message);
}

void fail_with_path_message(failure_kind kind, const char *before, const wchar_t *path, const char *after)
{
    wchar_t units[message_capacity];
    wide_text_buffer text = wide_text_over(units, message_capacity);
    wide_text_append_widened(text, before);
    wide_text_append_text(text, path);
    wide_text_append_widened(text, after);
    const std::size_t message_end = text.length;
    wide_text_append_widened(text, "\r\n");
    write_wide_to_standard_error(units);
    units[message_end] = L'\0';
    end_with_reported_failure(units, kind);
}

// The "C" locale's conversion would cut a path at its first character
// outside ASCII ("C:\Users\" for a Cyrillic user name).
void write_wide_to_standard_error(const wchar_t *text)
{
    std::fflush(stderr);
    HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    if (!error || error == INVALID_HANDLE_VALUE)
        return;
    const int length = static_cast<int>(std::wcslen(text));
    DWORD written = 0;
    DWORD mode = 0;
    if (GetConsoleMode(error, &mode)) {
        WriteConsoleW(error, text, static_cast<DWORD>(length), &written, nullptr);
        return;
    }
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, length, report.utf8_message, sizeof report.utf8_message,
                                          nullptr, nullptr);
    if (bytes > 0)
        WriteFile(error, report.utf8_message, static_cast<DWORD>(bytes), &written, nullptr);
}

void fail_to_expand_path_template(const wchar_t *path_template)
{
    std::fprintf(stderr, "Error, couldn't runtime expand spec '%ls'.\n", path_template);
    std::fflush(stderr);
    stop_at_once();
}
