// Running a launcher as its users do, in throwaway temporary and current directories.
#pragma once

#include "child_report.h"
#include "windows_process.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace test_support {

struct launcher_run {
    process_result result;
    child_report report;                            // what the test child reported, if it ran
    std::vector<std::filesystem::path> left_in_temp;
};

// Runs `launcher` with `command_line` (default: its quoted path). TMP and TEMP
// point to a fresh folder; the test child removes the splash feedback file at
// once unless `options` says otherwise. With `while_suspended`, the launcher
// is started suspended, that runs, and then the launcher goes on.
launcher_run run_launcher(const std::filesystem::path &launcher, const std::wstring &command_line = {},
                          process_options options = {}, const std::function<void()> &while_suspended = {});

// A cached-mode run's options: TMP and TEMP at `temp` (where its cache
// lives), the current folder `cwd`, and a child that removes the feedback
// file at once and sleeps `sleep_ms`.
process_options cached_run_options(const std::wstring &temp, const std::wstring &cwd, const wchar_t *sleep_ms);

// "onefile_<pid>_splash_feedback.tmp", the feedback file of the launcher with that process id.
std::filesystem::path feedback_file_name(unsigned long pid);

}  // namespace test_support
