#include "launcher_copy.h"
#include "control/run_context.h"
#include "control/path_template.h"
#include "platform/stop_at_once.h"
#include "scratch.h"
#include "windows_process.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <shlobj.h>

#include <optional>
#include <string>
#include <vector>

using test_support::process_options;
using test_support::run_process;

namespace {

constexpr wchar_t test_temp[] = L"C:\\qtemp\\sub\\";

// nullopt: the expansion must fail.
std::optional<std::wstring> expand(const std::wstring &path_template, std::size_t capacity = 4096)
{
    // The buffer starts full of '#', not zeros, so the terminator has to come from the expansion
    // itself; without one the text read back would run on into the filler.
    std::vector<wchar_t> output(capacity, L'#');
    if (!expand_path_template(output.data(), path_template.c_str(), capacity))
        return std::nullopt;
    return std::wstring(output.data());
}

std::wstring pid_text()
{
    // The ID goes through a signed 32-bit long, so one above 2147483647 is expected with a minus
    // sign.
    return std::to_wstring(static_cast<long>(GetCurrentProcessId()));
}

std::wstring known_folder(int csidl)
{
    wchar_t path[MAX_PATH];
    EXPECT_EQ(SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path), S_OK);
    std::wstring text = path;
    // The expansion drops trailing backslashes from its output, so the expected folder must lose
    // them too.
    while (!text.empty() && text.back() == L'\\')
        text.pop_back();
    return text;
}

long long system_time()
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    // The high half is widened before the shift, or its bits would be lost: high 1 and low 5 give
    // 4294967301 ticks of 100 nanoseconds.
    return static_cast<long long>((static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
}

class PathTemplate : public ::testing::Test {
protected:
    void SetUp() override
    {
        set_temp(test_temp);
        set_program(L"run.EXE");
    }
    // The null pointer deletes the variable, so a TMP that was not set before the test is not left
    // behind as a set one.
    void TearDown() override { SetEnvironmentVariableW(L"TMP", saved_tmp_.empty() ? nullptr : saved_tmp_.c_str()); }

    void set_temp(const std::wstring &value) { SetEnvironmentVariableW(L"TMP", value.c_str()); }
    void set_program(const std::wstring &argument0)
    {
        program_ = argument0;
        arguments_[0] = program_.data();
        the_run.argument_count = 1;
        the_run.arguments = arguments_;
    }

private:
    // Read while the fixture is constructed, before SetUp replaces the value.
    // GetEnvironmentVariableW returns the length without the terminator, or 0 for a variable that
    // is not set.
    std::wstring saved_tmp_ = [] {
        wchar_t value[32768];
        const DWORD n = GetEnvironmentVariableW(L"TMP", value, 32768);
        return std::wstring(value, n);
    }();
    std::wstring program_;
    // The second entry stays null, so the list ends the way argv does.
    wchar_t *arguments_[2] = {nullptr, nullptr};
};

struct expansion_case {
    const wchar_t *path_template;
    std::optional<std::wstring> expected;
};

TEST_F(PathTemplate, ExpandsEachVariableInAnyLetterCase)
{
    const std::wstring home = known_folder(CSIDL_PROFILE);
    const std::wstring cache = known_folder(CSIDL_LOCAL_APPDATA);
    // Two kinds of malformed text are told apart. A name that is cut off is dropped quietly: in
    // "{TE{PID}" the second brace starts a new name, and "onefile_{PID" keeps just its literal
    // part. An unknown name, a space inside a name or a closing brace without an opening one fails
    // the whole expansion.
    const std::vector<expansion_case> cases = {
        {L"{TEMP}", L"C:\\qtemp\\sub"},
        {L"{temp}\\x", L"C:\\qtemp\\sub\\x"},
        {L"{Temp}\\onefile_", L"C:\\qtemp\\sub\\onefile_"},
        {L"{PROGRAM}", L"run.EXE"},
        {L"{program_base}", L"run"},
        {L"{PID}", pid_text()},
        {L"<{pId}>", L"<" + pid_text() + L">"},
        {L"{HOME}", home},
        {L"{home}\\a", home + L"\\a"},
        {L"{CACHE_DIR}", cache},
        {L"{COMPANY}\\{PRODUCT}\\{VERSION}", L"Korvanta\\Quillark\\1.1.4"},
        {L"{company}{Product}{version}", L"KorvantaQuillark1.1.4"},
        {L"", L""},
        {L"plain text", L"plain text"},
        {L"{TE{PID}", pid_text()},
        {L"onefile_{PID", L"onefile_"},
        {L"{FOO}", std::nullopt},
        {L"{TEMPDIR}", std::nullopt},
        {L"{TEM}", std::nullopt},
        {L"{}", std::nullopt},
        {L"{PID }", std::nullopt},
        {L"a}b", std::nullopt},
        {L"{PID}}", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(expand(c.path_template), c.expected) << "template " << testing::PrintToString(c.path_template);
}

TEST_F(PathTemplate, HomeAndCacheHaveNoTrailingBackslash)
{
    for (const wchar_t *t : {L"{HOME}", L"{CACHE_DIR}"}) {
        const auto value = expand(t);
        ASSERT_TRUE(value);
        ASSERT_FALSE(value->empty());
        EXPECT_NE(value->back(), L'\\');
        EXPECT_NE(GetFileAttributesW(value->c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);
    }
}

TEST_F(PathTemplate, ProgramBaseCutsOneFinalExeInAnyCase)
{
    // One suffix goes, and just at the very end: "run.exe.exe" keeps its first ".exe",
    // "run.exe.bak" stays whole, and "exe" without a dot is no suffix. The folder part is kept.
    const std::vector<std::pair<std::wstring, std::wstring>> cases = {
        {L"run.EXE", L"run"},        {L"run", L"run"},
        {L"C:\\tools\\run.exe", L"C:\\tools\\run"},
        {L"run.exe.bak", L"run.exe.bak"}, {L".exe", L""},
        {L"run.ExE", L"run"},        {L"exe", L"exe"},
        {L"run.exe.exe", L"run.exe"}, {L"C:\\my tools\\run", L"C:\\my tools\\run"},
    };
    for (const auto &[argument0, expected] : cases) {
        set_program(argument0);
        EXPECT_EQ(expand(L"{PROGRAM_BASE}"), expected) << "argument 0 " << testing::PrintToString(argument0);
        EXPECT_EQ(expand(L"[{PROGRAM}]"), L"[" + argument0 + L"]");
    }
}

TEST_F(PathTemplate, TargetTemplateGivesOneSeparatorPidAndCurrentTime)
{
    // The clock is read on both sides of the expansion, so the tick count in the name must lie
    // between the two readings, ends included.
    const long long before = system_time();
    const auto value = expand(L"{TEMP}\\onefile_{PID}_{TIME}");
    const long long after = system_time();
    ASSERT_TRUE(value);
    const std::wstring prefix = L"C:\\qtemp\\sub\\onefile_" + pid_text() + L"_";
    ASSERT_EQ(value->substr(0, prefix.size()), prefix);
    const std::wstring time = value->substr(prefix.size());
    ASSERT_FALSE(time.empty());
    // stoll stops quietly at the first character that is no digit, so the digits are checked
    // before the conversion.
    EXPECT_EQ(time.find_first_not_of(L"0123456789"), std::wstring::npos);
    const long long ticks = std::stoll(time);
    EXPECT_LE(before, ticks);
    EXPECT_LE(ticks, after);
}

TEST_F(PathTemplate, TrailingBackslashesGoFromTheOutputNotJustTheValue)
{
    set_temp(L"C:\\");
    EXPECT_EQ(expand(L"{TEMP}"), L"C:");
    EXPECT_EQ(expand(L"{TEMP}\\onefile_"), L"C:\\onefile_");

    // TEMP does not fit: it contributes nothing, and the literal backslashes before it go.
    set_temp(test_temp);
    // "X\\" takes 3 of the 8 units and leaves 5, too few for the 13 of the temp folder, so the
    // trimming that follows the variable eats the literal backslashes.
    EXPECT_EQ(expand(L"X\\\\{TEMP}", 8), L"X");
    EXPECT_EQ(expand(L"\\{TEMP}", 4), L"");
    // The trimming happens where the variable stands, so the backslash after it survives: "X" is
    // left, then "\y" is added.
    EXPECT_EQ(expand(L"X\\{TEMP}\\y", 6), L"X\\y");
    // Exactly fits: the 13 units of "C:\qtemp\sub\" and the terminator.
    EXPECT_EQ(expand(L"{TEMP}", 14), L"C:\\qtemp\\sub");
    EXPECT_EQ(expand(L"{TEMP}", 13), L"");

    // GetTempPathW fails on a TMP longer than a path may be: again nothing.
    set_temp(L"C:\\" + std::wstring(300, L'a'));
    EXPECT_EQ(expand(L"X\\{TEMP}"), L"X");
    EXPECT_EQ(expand(L"{TEMP}\\onefile_"), L"\\onefile_");
}

// A drive's root is a folder like any other: "C:" alone would be that
// drive's current directory, not its root.
TEST_F(PathTemplate, TargetTemplatesAtADrivesRootStayThere)
{
    wchar_t saved[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, saved);
    // With the current directory away from the root, a bare "C:" prefix would lead into
    // C:\windows, so a lost backslash would matter here.
    ASSERT_TRUE(SetCurrentDirectoryW(L"C:\\windows"));
    set_temp(L"C:\\");
    set_program(L"C:\\app.exe");
    const struct {
        const wchar_t *path_template;
        std::wstring prefix;
    } cases[] = {
        {L"{TEMP}\\onefile_{PID}_{TIME}", L"C:\\onefile_" + pid_text() + L"_"},
        {L"{PROGRAM_BASE}_run_{PID}_{TIME}", L"C:\\app_run_" + pid_text() + L"_"},
        {L"{PROGRAM_BASE}_cache\\v1", L"C:\\app_cache\\v1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.path_template)));
        wchar_t output[4096];
        ASSERT_TRUE(expand_target_template(output, c.path_template, 4096));
        // The prefix alone is compared, because the time at the end of a name changes from run to
        // run.
        EXPECT_EQ(std::wstring(output).substr(0, c.prefix.size()), c.prefix);
    }
    SetCurrentDirectoryW(saved);
}

TEST_F(PathTemplate, NamesAndLiteralTextAtTheirCapacities)
{
    const std::wstring longest_name(1023, L'x');
    const std::wstring too_long_name(1024, L'x');
    // The new brace discards the 1023 units collected so far. One unit more fails at once, even
    // though the name would have been discarded as well.
    EXPECT_EQ(expand(L"{" + longest_name + L"{PID}"), pid_text());
    EXPECT_EQ(expand(L"{" + too_long_name + L"{PID}"), std::nullopt);
    EXPECT_EQ(expand(L"a{" + longest_name), L"a");
    EXPECT_EQ(expand(L"a{" + too_long_name), std::nullopt);
    EXPECT_EQ(expand(L"{" + longest_name + L"}"), std::nullopt);  // unknown, not too long

    // One unit of the capacity belongs to the terminator, so capacity 10 takes 9 letters and
    // refuses 10. Literal text that does not fit fails the expansion, unlike a temp folder, which
    // is left out.
    for (std::size_t capacity : {1u, 2u, 10u, 4096u}) {
        const std::wstring fits(capacity - 1, L'a');
        EXPECT_EQ(expand(fits, capacity), fits) << "capacity " << capacity;
        EXPECT_EQ(expand(fits + L"a", capacity), std::nullopt) << "capacity " << capacity;
    }
    EXPECT_EQ(expand(L"{COMPANY}", 9), L"Korvanta");
}

// Run in a process of its own, since a value that does not fit stops it.
struct probe_case {
    const wchar_t *capacity;
    const wchar_t *path_template;
    std::string output;  // empty: stopped at once
};

TEST(PathTemplateProcess, ValueThatDoesNotFitStopsAtOnceWithoutOutput)
{
    const auto probe = test_support::test_program(L"launcher_probe.exe").wstring();
    // Three outcomes are told apart: a value that does not fit stops the process, literal text
    // that does not fit prints "failed", and a temp folder that does not fit still counts as
    // expanded. "Korvanta" has 8 units, so it needs capacity 9.
    const std::vector<probe_case> cases = {
        {L"8", L"{COMPANY}", ""},
        {L"9", L"{COMPANY}", "expanded:Korvanta"},
        {L"5", L"{VERSION}", ""},
        {L"8", L"{PRODUCT}", ""},
        {L"1", L"{PID}", ""},
        {L"10", L"{TIME}", ""},
        {L"4", L"{PROGRAM}", ""},
        {L"4", L"{PROGRAM_BASE}", ""},
        {L"3", L"{HOME}", ""},
        {L"3", L"{CACHE_DIR}", ""},
        {L"3", L"abc", "failed"},
        {L"3", L"{TEMP}", "expanded:"},
    };
    test_support::scratch_directory cwd(L"probe");
    process_options options;
    options.current_directory = cwd.str();
    for (const auto &c : cases) {
        // The quoted probe path is argument 0 of the new process and so the value of {PROGRAM}
        // there. The templates in the table hold no spaces and go unquoted.
        const std::wstring line = test_support::quoted(probe) + L" expand " + c.capacity + L" " + c.path_template;
        const auto result = run_process(probe, line, options);
        SCOPED_TRACE(testing::PrintToString(c.path_template));
        EXPECT_EQ(result.standard_output, c.output);
        EXPECT_EQ(result.standard_error, "");
        // A failed expansion still exits with 0; the stop status belongs to the rows where the
        // process ended before it could print.
        EXPECT_EQ(result.exit_code, c.output.empty() ? stop_at_once_status : 0u);
    }
}

}  // namespace
