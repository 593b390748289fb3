#include "reporting.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>

// Standard output is in text mode, so the line break reaches the caller as CR LF.
void fail_with_message(const char *text)
{
    std::printf("%s\n", text);
    std::exit(reported_failure_status);
}

// The system's text for code, in US English, after the launcher's own text.
void fail_with_system_error(const char *text, unsigned long code)
{
    char *message = nullptr;
    FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr,                            // lpSource
                   code,                               // dwMessageId
                   1033,                               // dwLanguageId: US English
                   reinterpret_cast<LPSTR>(&message),  // lpBuffer, allocated by the system
                   0,                                  // nSize
                   nullptr);                           // Arguments
    std::fprintf(stderr, "%s ([Error %ld] %s)\n", text, static_cast<long>(code), message ? message : "");
    std::exit(reported_failure_status);
}

void fail_to_expand_path_template(const wchar_t *path_template)
{
    std::fprintf(stderr, "Error, couldn't runtime expand spec '%ls'.\n", path_template);
    std::fflush(stderr);
    stop_at_once();
}

// No flush, no exit handlers, no cleanup: the process ends where it stands.
void stop_at_once()
{
    TerminateProcess(GetCurrentProcess(), stop_at_once_status);
    ExitProcess(stop_at_once_status);
}
