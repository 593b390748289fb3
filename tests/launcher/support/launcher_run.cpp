#include "launcher_run.h"

#include "scratch.h"

namespace test_support {

launcher_run run_launcher(const std::filesystem::path &launcher, const std::wstring &command_line,
                          process_options options, const std::function<void()> &while_suspended)
{
    scratch_directory temp(L"temp"), cwd(L"cwd");
    if (options.current_directory.empty())
        options.current_directory = cwd.str();
    // Assignment overrides a caller's TMP and TEMP, while emplace below keeps a feedback delay
    // that the caller has already set.
    options.environment[L"TMP"] = temp.str();
    options.environment[L"TEMP"] = temp.str();
    options.environment.emplace(L"TEST_CHILD_REMOVE_FEEDBACK_MS", L"0");
    launcher_run run;
    const std::wstring line = command_line.empty() ? quoted(launcher.wstring()) : command_line;
    if (while_suspended) {
        options.suspended = true;
        started_process process(launcher.wstring(), line, options);
        // The process exists but has run none of its code yet, so whatever this prepares is in
        // place before the launcher's first instruction.
        while_suspended();
        process.resume();
        run.result = process.finish();
    } else {
        run.result = run_process(launcher.wstring(), line, options);
    }
    run.report = parse_child_report(run.result.standard_output);
    run.left_in_temp = temp.entries();
    return run;
}

std::filesystem::path feedback_file_name(unsigned long pid)
{
    return L"onefile_" + std::to_wstring(pid) + L"_splash_feedback.tmp";
}

process_options cached_run_options(const std::wstring &temp, const std::wstring &cwd, const wchar_t *sleep_ms)
{
    process_options o;
    o.current_directory = cwd;
    o.environment[L"TMP"] = temp;
    o.environment[L"TEMP"] = temp;
    o.environment[L"TEST_CHILD_REMOVE_FEEDBACK_MS"] = L"0";
    o.environment[L"TEST_CHILD_SLEEP_MS"] = sleep_ms;
    // The sweep starts with the child and runs to its end after the child's,
    // however loaded the machine: a run's end is then the sweep's too.
    o.environment[L"QUILLARK_TEST_TIMINGS"] = L"sweep_delay=0,sweep_grace=600000";
    return o;
}

}  // namespace test_support
