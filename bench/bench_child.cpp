// The benchmark's main executable: notes the moment it started on standard
// output and exits at once.
#include <windows.h>

#include <cstdio>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    char line[64];
    const int length = std::snprintf(line, sizeof line, "start %llu\n",
                                     (static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, static_cast<DWORD>(length), &written, nullptr);
    return 0;
}
