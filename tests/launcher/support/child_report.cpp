#include "child_report.h"

#include <windows.h>

#include <sstream>

namespace test_support {
namespace {

// Four hex digits make one UTF-16 unit: "00410020" gives "A" and a space. An empty string travels
// as "-", since an empty field would vanish in the split; a tail shorter than four digits is
// dropped.
std::wstring unhex(const std::string &text)
{
    std::wstring out;
    if (text == "-")
        return out;
    for (std::size_t i = 0; i + 4 <= text.size(); i += 4)
        out.push_back(static_cast<wchar_t>(std::stoul(text.substr(i, 4), nullptr, 16)));
    return out;
}

}  // namespace

child_report parse_child_report(const std::string &text)
{
    child_report report;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string key, a, b, c;
        fields >> key >> a >> b >> c;
        if (key == "pid") report.pid = std::stoul(a);
        else if (key == "cmdline") report.command_line = unhex(a);
        else if (key == "arg") report.arguments.push_back(unhex(a));
        else if (key == "rtarg") report.runtime_arguments.push_back(unhex(a));
        else if (key == "env") report.environment[unhex(a)] = b == "unset" ? std::nullopt : std::optional(unhex(b));
        else if (key == "cwd") report.current_directory = unhex(a);
        else if (key == "image_dir") report.image_directory = unhex(a);
        else if (key == "stdin") report.standard_input = a;
        else if (key == "stdout") report.standard_output = a;
        else if (key == "stderr") report.standard_error = a;
        else if (key == "file") report.files[unhex(a)] = {std::stoull(b), std::stoull(c, nullptr, 16)};
        else if (key == "feedback_removed") report.feedback_removed = a == "yes";
        else if (key == "deep_tree") report.deep_tree = a == "yes";
        else if (key == "broadcast_ms") report.broadcast_ms = std::stoull(a);
        else if (key == "launcher_windows") report.launcher_windows = std::stoi(a);
        else if (key == "launcher_windows_unanswered") report.launcher_windows_unanswered = std::stoi(a);
        else if (key == "feedback_removed_at") report.feedback_removed_time = std::stoull(a);
        else if (key == "start") report.start_time = std::stoull(a);
        else if (key == "window_at") report.window_time = std::stoull(a);
        else if (key == "window_from") report.window_start_time = std::stoull(a);
        else if (key == "end") {
            report.end_time = std::stoull(a);
            report.valid = true;
        }
    }
    return report;
}

std::uint64_t fnv1a(const std::string &bytes)
{
    std::uint64_t hash = 1469598103934665603ull;
    // Unsigned, so that bytes from 0x80 up are not sign-extended into the high bits; the product
    // wraps modulo 2^64.
    for (unsigned char b : bytes)
        hash = (hash ^ b) * 1099511628211ull;
    return hash;
}

std::wstring join_command_line(const std::vector<std::wstring> &arguments)
{
    std::wstring line;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (i > 0)
            line += L' ';
        const std::wstring &argument = arguments[i];
        if (i == 0) {
            line += L'"' + argument + L'"';  // argument 0 takes no escapes
            continue;
        }
        line += L'"';
        std::size_t backslashes = 0;
        for (wchar_t c : argument) {
            if (c == L'\\') {
                ++backslashes;
                continue;
            }
            // Backslashes are special only before a quote: a\b keeps its one, while a\"b gets 2 *
            // 1 + 1 = 3, which read back as one backslash and a literal quote.
            line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
            backslashes = 0;
            line += c;
        }
        line.append(2 * backslashes, L'\\');
        line += L'"';
    }
    return line;
}

std::uint64_t system_ticks()
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

}  // namespace test_support
