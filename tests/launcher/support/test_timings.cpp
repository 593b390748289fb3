// Linked into the test builds of the launcher (the test template and the
// probe) and never into the product's: before the launcher's entry runs,
// QUILLARK_TEST_TIMINGS, a list such as "child_grace=300,sweep_grace=60000",
// sets its timings, so that each test picks the waits it needs, and
// QUILLARK_TEST_FORCE, a list of no_sha_instructions, no_worker_threads and
// reparse_point=FOLDER, forces the paths this machine never takes.
#include "platform/forced_paths.h"
#include "platform/timings.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace {

struct timing_name {
    const wchar_t *name;
    unsigned long launcher_timings::*field;
};

constexpr timing_name names[] = {
    {L"sweep_delay", &launcher_timings::sweep_delay},
    {L"sweep_grace", &launcher_timings::sweep_grace},
    {L"child_grace", &launcher_timings::child_grace},
    {L"unpacking_stop_wait", &launcher_timings::unpacking_stop_wait},
    {L"system_deadline", &launcher_timings::system_deadline},
    {L"removal_reserve", &launcher_timings::removal_reserve},
    {L"message_box_lifetime", &launcher_timings::message_box_lifetime},
    {L"refusal_retries", &launcher_timings::refusal_retries},
    {L"refusal_pause", &launcher_timings::refusal_pause},
    {L"lock_poll", &launcher_timings::lock_poll},
    {L"lock_refused_patience", &launcher_timings::lock_refused_patience},
    {L"lock_wait", &launcher_timings::lock_wait},
};

// A name the list does not know ends the program: a test that misspells
// one would otherwise run with the product's timing and pass for the
// wrong reason.
void set_timing(const wchar_t *name, std::size_t length, unsigned long value)
{
    for (const auto &known : names)
        if (std::wcslen(known.name) == length && std::wcsncmp(known.name, name, length) == 0) {
            timings.*known.field = value;
            return;
        }
    std::fwprintf(stderr, L"QUILLARK_TEST_TIMINGS: no timing is called '%.*ls'\n", static_cast<int>(length), name);
    std::exit(3);
}

bool read_test_timings()
{
    wchar_t list[1024];
    const DWORD length = GetEnvironmentVariableW(L"QUILLARK_TEST_TIMINGS", list, 1024);
    if (length == 0 || length >= 1024)
        return false;
    for (const wchar_t *at = list; *at;) {
        const wchar_t *equals = std::wcschr(at, L'=');
        if (!equals) {
            std::fwprintf(stderr, L"QUILLARK_TEST_TIMINGS: '%ls' is not name=milliseconds,...\n", list);
            std::exit(3);
        }
        wchar_t *end = nullptr;
        const unsigned long value = std::wcstoul(equals + 1, &end, 10);
        set_timing(at, static_cast<std::size_t>(equals - at), value);
        at = *end == L',' ? end + 1 : end;
        if (*end && *end != L',') {
            std::fwprintf(stderr, L"QUILLARK_TEST_TIMINGS: '%ls' is not name=milliseconds,...\n", list);
            std::exit(3);
        }
    }
    return true;
}

wchar_t reparse_point_folder[1024];

void force_path(const wchar_t *name, std::size_t length)
{
    const auto is = [&](const wchar_t *known) {
        return std::wcslen(known) == length && std::wcsncmp(known, name, length) == 0;
    };
    constexpr wchar_t reparse_point[] = L"reparse_point=";
    if (is(L"no_sha_instructions")) {
        forced_paths.no_sha_instructions = true;
    } else if (is(L"no_worker_threads")) {
        forced_paths.no_worker_threads = true;
    } else if (length > 14 && std::wcsncmp(name, reparse_point, 14) == 0) {
        std::wmemcpy(reparse_point_folder, name + 14, length - 14);
        reparse_point_folder[length - 14] = L'\0';
        forced_paths.reparse_point_folder = reparse_point_folder;
    } else {
        std::fwprintf(stderr, L"QUILLARK_TEST_FORCE: no path is called '%.*ls'\n", static_cast<int>(length), name);
        std::exit(3);
    }
}

bool read_forced_paths()
{
    wchar_t list[1024];
    const DWORD length = GetEnvironmentVariableW(L"QUILLARK_TEST_FORCE", list, 1024);
    if (length == 0 || length >= 1024)
        return false;
    for (const wchar_t *at = list; *at;) {
        const wchar_t *comma = std::wcschr(at, L',');
        const std::size_t name_length = comma ? static_cast<std::size_t>(comma - at) : std::wcslen(at);
        force_path(at, name_length);
        at += name_length + (comma ? 1 : 0);
    }
    return true;
}

[[maybe_unused]] const bool timings_read = read_test_timings();
[[maybe_unused]] const bool paths_read = read_forced_paths();

}  // namespace
