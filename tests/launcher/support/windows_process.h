// Running a Windows program from a test and collecting what it did.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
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
    bool suspended = false;                            // started suspended, until resume()
};

// A program started with pipes on its standard output and error; ended (it
// alone, by its handle) if the test lets go of it while it still runs.
class started_process {
public:
    started_process(const std::wstring &program, const std::wstring &command_line, const process_options &options);
    ~started_process();
    started_process(const started_process &) = delete;
    started_process &operator=(const started_process &) = delete;

    unsigned long pid() const;
    bool running() const;
    void resume();
    // Ends it by its handle, as a user's task manager would.
    void kill(std::uint32_t status);
    // Waits for the end (at most the timeout) and returns what it did.
    process_result finish();

private:
    struct state;
    std::unique_ptr<state> state_;
};

// Starts `program` with the given raw command line and waits for it.
process_result run_process(const std::wstring &program, const std::wstring &command_line,
                           const process_options &options);

std::wstring quoted(const std::wstring &text);

// A top-level window of class `window_class` that process `pid` owns (a
// visible one only, if asked), or none.
void *window_of(unsigned long pid, const char *window_class, bool visible_only);

}  // namespace test_support
