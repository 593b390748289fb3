// Linked into the test builds of the launcher (the test template and the
// probe) and never into the product's: before the launcher's entry runs,
// QUILLARK_TEST_TIMINGS, a list such as "child_grace=300,sweep_grace=60000",
// sets its timings, so that each test picks the waits it needs, and
// QUILLARK_TEST_FORCE, a list of no_sha_instructions, no_worker_threads and
// reparse_point=FOLDER, forces the paths this machine never takes.
#include "platform/forced_paths.h"
#include "platform/timings.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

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
    {L"stop_poll", &launcher_timings::stop_poll},
    {L"system_deadline", &launcher_timings::system_deadline},
    {L"removal_reserve", &launcher_timings::removal_reserve},
    {L"message_box_lifetime", &launcher_timings::message_box_lifetime},
    {L"refusal_retries", &launcher_timings::refusal_retries},
    {L"refusal_pause", &launcher_timings::refusal_pause},
    {L"lock_poll", &launcher_timings::lock_poll},
    {L"lock_refused_patience", &launcher_timings::lock_refused_patience},
    {L"lock_wait", &launcher_timings::lock_wait},
    {L"window_system_hold", &launcher_timings::window_system_hold},
};

[[noreturn]] void refuse(const wchar_t *variable, const std::wstring &what)
{
    std::fwprintf(stderr, L"%ls: %ls\n", variable, what.c_str());
    std::exit(3);
}

// Each comma-separated item of the environment variable, to `take`.
template <typename Take>
void for_each_item(const wchar_t *variable, Take take)
{
    wchar_t list[1024];
    const DWORD length = GetEnvironmentVariableW(variable, list, 1024);
    if (length == 0 || length >= 1024)
        return;
    const std::wstring items(list, length);
    for (std::size_t at = 0; at <= items.size();) {
        const std::size_t comma = std::min(items.find(L',', at), items.size());
        take(items.substr(at, comma - at));
        at = comma + 1;
    }
}

// A name the list does not know ends the program: a test that misspells
// one would otherwise run with the product's value and pass for the wrong
// reason.
void set_timing(const std::wstring &item)
{
    const std::size_t equals = item.find(L'=');
    wchar_t *end = nullptr;
    const unsigned long value = equals == std::wstring::npos ? 0 : std::wcstoul(item.c_str() + equals + 1, &end, 10);
    if (equals == std::wstring::npos || equals + 1 == item.size() || *end != L'\0')
        refuse(L"QUILLARK_TEST_TIMINGS", L"'" + item + L"' is not name=milliseconds");
    for (const auto &known : names)
        if (item.compare(0, equals, known.name) == 0) {
            timings.*known.field = value;
            return;
        }
    refuse(L"QUILLARK_TEST_TIMINGS", L"no timing is called '" + item.substr(0, equals) + L"'");
}

std::wstring reparse_point_folder;

void force_path(const std::wstring &item)
{
    const std::wstring reparse_point = L"reparse_point=";
    if (item == L"no_sha_instructions") {
        forced_paths.no_sha_instructions = true;
    } else if (item == L"no_worker_threads") {
        forced_paths.no_worker_threads = true;
    } else if (item.compare(0, reparse_point.size(), reparse_point) == 0 && item.size() > reparse_point.size()) {
        reparse_point_folder = item.substr(reparse_point.size());
        forced_paths.reparse_point_folder = reparse_point_folder.c_str();
    } else {
        refuse(L"QUILLARK_TEST_FORCE", L"no path is called '" + item + L"'");
    }
}

// Before the launcher's entry, which reads neither.
[[maybe_unused]] const bool read = [] {
    for_each_item(L"QUILLARK_TEST_TIMINGS", set_timing);
    for_each_item(L"QUILLARK_TEST_FORCE", force_path);
    return true;
}();

}  // namespace
