#include "control/leftover_names.h"

#include "platform/directory_handles.h"
#include "platform/owned_handle.h"
#include "platform/user_security.h"

#include <windows.h>

#include <cwchar>

namespace {

constexpr wchar_t feedback_suffix[] = L"_splash_feedback.tmp";

}  // namespace

bool read_decimal(const wchar_t *&at, unsigned long long &value)
{
    const wchar_t *start = at;
    value = 0;
    for (; *at >= L'0' && *at <= L'9'; ++at) {
        const unsigned digit = static_cast<unsigned>(*at - L'0');
        if (value > (~0ull - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    return at != start;
}

leftover_kind parse_leftover_name(const wchar_t *name, unsigned long long &pid, unsigned long long &time)
{
    const std::size_t prefix = std::wcslen(leftover_prefix);
    if (std::wcsncmp(name, leftover_prefix, prefix) != 0)
        return leftover_kind::none;
    if (read_pid_and_time(name + prefix, pid, time))
        return leftover_kind::directory;
    const wchar_t *at = name + prefix;
    if (read_decimal(at, pid) && pid <= 0xFFFFFFFFull && std::wcscmp(at, feedback_suffix) == 0)
        return leftover_kind::feedback_file;
    return leftover_kind::none;
}

bool read_pid_and_time(const wchar_t *text, unsigned long long &pid, unsigned long long &time)
{
    const wchar_t *at = text;
    if (!read_decimal(at, pid) || pid > 0xFFFFFFFFull || *at != L'_')
        return false;
    ++at;
    return read_decimal(at, time) && *at == L'\0';
}

bool read_suffix_pid_and_time(const wchar_t *text, const wchar_t *suffix, unsigned long long &pid,
                              unsigned long long &time)
{
    const std::size_t length = std::wcslen(suffix);
    return std::wcsncmp(text, suffix, length) == 0 && read_pid_and_time(text + length, pid, time);
}

// A process that cannot be opened for another reason (another user's,
// protected) might be the launcher: the proof fails, and its leftovers stay.
// A name with this run's own process id is judged like any other: older
// than this process, it is another's (ids are reused: under Wine every
// first process of a wineserver has the same one); this run's own is not.
bool launcher_is_gone(unsigned long pid, unsigned long long created)
{
    const owned_handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid));
    if (!process.valid())
        return GetLastError() == ERROR_INVALID_PARAMETER;
    bool gone = WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0;
    FILETIME creation, exit, kernel, user;
    if (!gone && GetProcessTimes(process.get(), &creation, &exit, &kernel, &user))
        gone = filetime_ticks(creation) > created;
    return gone;
}

unsigned long long filetime_ticks(const FILETIME &time)
{
    return (static_cast<unsigned long long>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

bool folder_of_a_gone_launcher(const wchar_t *path)
{
    if (!can_prove_folder_descriptors())
        return false;
    const owned_handle entry = open_as_itself(path, nullptr, DELETE | READ_CONTROL);
    return entry.valid() && owned_by_current_user(entry.get()) && carries_launcher_descriptor(entry.get());
}
