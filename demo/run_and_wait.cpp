// run_and_wait [--set NAME=VALUE]... PROGRAM [ARGUMENTS...]: sets the
// variables, starts PROGRAM with the arguments, waits, and prints its whole
// 32-bit exit status (a Linux parent of Wine sees only the low 8 bits).
#include <windows.h>

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t **argv)
{
    int first = 1;
    for (; first + 1 < argc && std::wstring(argv[first]) == L"--set"; first += 2) {
        const std::wstring setting = argv[first + 1];
        const auto equals = setting.find(L'=');
        if (equals == std::wstring::npos || equals == 0) {
            std::fprintf(stderr, "run_and_wait: --set wants NAME=VALUE, not %ls\n", setting.c_str());
            return 64;
        }
        SetEnvironmentVariableW(setting.substr(0, equals).c_str(), setting.substr(equals + 1).c_str());
    }
    if (first >= argc) {
        std::fprintf(stderr, "usage: run_and_wait [--set NAME=VALUE]... PROGRAM [ARGUMENTS...]\n");
        return 64;
    }
    // Our own command line from the program's name on is the program's, as written.
    const wchar_t *line = GetCommandLineW();
    for (int skip = 0; skip < first; ++skip) {
        bool quoted = false;
        for (; *line && (quoted || (*line != L' ' && *line != L'\t')); ++line)
            quoted ^= *line == L'"';
        while (*line == L' ' || *line == L'\t')
            ++line;
    }
    std::wstring command_line = line;

    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(argv[first], command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
        std::fprintf(stderr, "run_and_wait: cannot start %ls (error %lu)\n", argv[first], GetLastError());
        return 65;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 0;
    GetExitCodeProcess(process.hProcess, &status);
    std::printf("exit status %lu (0x%08lX)\n", status, status);
    return 0;
}
