// Running a Windows program from a test and collecting what it did.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace test_support {

struct process_result {
    std::uint32_t exit_code = 0;
    unsigned long pid = 0;
    std::string standard_output;
    std::string standard_error;
    bool timed_out = false;
};

struct process_options {
    std::wstring current_directory;                    // empty: the test's own
    std::map<std::wstring, std::wstring> environment;  // set or replace these variables
    std::vector<std::wstring> unset_environment;       // and drop these
    unsigned timeout_ms = 60000;
};

// Starts `program` with the given raw command line and waits for it.
process_result run_process(const std::wstring &program, const std::wstring &command_line,
                           const process_options &options);

// A command line of one quoted program path and the given (simple) arguments.
std::wstring quoted(const std::wstring &text);

}  // namespace test_support
