// What the test child reported, read back from its standard output.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

struct child_file {
    std::uint64_t size = 0;
    std::uint64_t hash = 0;
};

struct child_report {
    bool valid = false;
    unsigned long pid = 0;
    std::wstring command_line;
    std::vector<std::wstring> arguments;          // as CommandLineToArgvW splits its line
    std::vector<std::wstring> runtime_arguments;  // as its C runtime split it
    std::map<std::wstring, std::optional<std::wstring>> environment;  // nullopt: unset
    std::wstring current_directory, image_directory;
    std::string standard_input, standard_output, standard_error;
    std::map<std::wstring, child_file> files;
    std::optional<bool> feedback_removed;
    std::optional<bool> deep_tree;
    std::optional<std::uint64_t> broadcast_ms;  // how long its broadcast took
    std::optional<int> launcher_windows;        // its launcher's top-level windows it sent to
    std::optional<int> launcher_windows_unanswered;  // of them, those that did not answer in 5 s
    std::uint64_t start_time = 0;             // FILETIME ticks as it started
    std::uint64_t feedback_removed_time = 0;  // and when it removed the feedback file
    std::uint64_t end_time = 0;               // and just before it exited
    std::uint64_t window_time = 0;            // and when its own window was up, if it made one
    std::uint64_t window_start_time = 0;      // and when it began to make it (the first is slow)
};

child_report parse_child_report(const std::string &text);

// FNV-1a, as the child hashes files.
std::uint64_t fnv1a(const std::string &bytes);

// Quotes `arguments` the standard way for CommandLineToArgvW.
std::wstring join_command_line(const std::vector<std::wstring> &arguments);

// The current system time as FILETIME ticks.
std::uint64_t system_ticks();

}  // namespace test_support
