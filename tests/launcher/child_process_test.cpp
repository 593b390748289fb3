// The launcher end to end with the test child: statuses, command line, environment, launch failures.
#include "child/child_command_line.h"
#include "control/launcher_identity.h"
#include "control/run_context.h"
#include "child_report.h"
#include "launcher_copy.h"
#include "launcher_run.h"
#include "payload_builder.h"
#include "platform/stop_at_once.h"
#include "scratch.h"
#include "windows_process.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <shellapi.h>

#include <random>
#include <string>
#include <vector>

using namespace test_support;
namespace fs = std::filesystem;

namespace {

fs::path child_launcher()
{
    return test_program(L"launcher_with_child.exe");
}

TEST(ChildProcess, ExitStatusPassesThroughWholeAfterTheDirectoryIsGone)
{
    // The values span the whole 32 bits, so a status that was narrowed on the way would show. 259
    // cut to a byte would arrive as 3, and the last three have the top bit set, which a clamp to a
    // positive signed number would lose.
    for (std::uint32_t status : {0u, 1u, 3u, 259u, 0xC0000005u, 0x80000001u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(status);
        process_options options;
        // The child is told its status as decimal text in an environment variable. The options are
        // built anew in each round, so no value carries over to the next.
        options.environment[L"TEST_CHILD_EXIT"] = std::to_wstring(status);
        const auto run = run_launcher(child_launcher(), {}, options);
        EXPECT_TRUE(run.report.valid);
        EXPECT_EQ(run.result.exit_code, status);
        EXPECT_EQ(run.result.standard_error, "");
        EXPECT_TRUE(run.left_in_temp.empty());
    }
}

TEST(ChildProcess, InheritsHandlesCurrentDirectoryAndStartsFromTheUnpackedFile)
{
    // The child gets a fresh directory that differs from the test's own, so a match in the report
    // can only come from inheritance through the launcher.
    scratch_directory cwd(L"own_cwd");
    process_options options;
    options.current_directory = cwd.str();
    const auto run = run_launcher(child_launcher(), {}, options);
    ASSERT_TRUE(run.report.valid);
    EXPECT_EQ(run.report.current_directory, cwd.str());
    // Input is expected to be another kind of handle than the two outputs, so a launcher that
    // swapped input with either of them would fail here.
    EXPECT_EQ(run.report.standard_input, "char");
    EXPECT_EQ(run.report.standard_output, "pipe");
    EXPECT_EQ(run.report.standard_error, "pipe");
    const std::wstring image_folder = fs::path(run.report.image_directory).filename().wstring();
    // rfind with position 0 looks only at the start, so it serves as a "begins with" test. The
    // underscore after the process id matters: without it, id 12 would also accept a folder made
    // for id 123.
    EXPECT_EQ(image_folder.rfind(L"onefile_" + std::to_wstring(run.result.pid) + L"_", 0), 0u) << image_folder;
}

// The tail includes the space that separates it from argument 0, which is why a case without
// arguments expects an empty tail and not a single space.
struct quoting_case {
    std::vector<std::wstring> arguments;  // after argument 0
    std::wstring expected_tail;           // the child's command line after argument 0
};

// The quoting rule the launcher's own path gets as element 0 (and a vector
// of arguments gets): quotes exactly where they are needed.
TEST(ChildCommandLine, QuotesExactlyWhatNeedsIt)
{
    const std::vector<quoting_case> cases = {
        {{L"plain", L"C:\\x\\y\\"}, L" plain C:\\x\\y\\"},
        {{L"C:\\x y\\"}, L" \"C:\\x y\\\\\""},
        {{L"a\"b"}, L" \"a\\\"b\""},
        {{L"\\\""}, L" \"\\\\\\\"\""},
        {{L"", L"x", L""}, L" \"\" x \"\""},
        {{L"\t"}, L" \"\t\""},
        {{L"line\nfeed", L"vertical\vtab"}, L" \"line\nfeed\" \"vertical\vtab\""},
        {{L"carriage\rreturn", L"form\ffeed"}, L" carriage\rreturn form\ffeed"},
        {{L"a\\\\b", L"trailing\\\\"}, L" a\\\\b trailing\\\\"},
        {{}, L""},
    };
    for (const auto &c : cases) {
        // Element 0 of the vector is only a placeholder: the expected line starts with the path
        // given as the first parameter, so "ignored" must not turn up in it.
        std::vector<wchar_t *> vector = {const_cast<wchar_t *>(L"ignored")};
        // The vector needs pointers to writable text, which the const case cannot give. The copies
        // must outlive the call and must not be resized once their pointers are taken.
        std::vector<std::wstring> copies = c.arguments;
        for (auto &argument : copies)
            vector.push_back(argument.data());
        SCOPED_TRACE(testing::PrintToString(c.expected_tail));
        // Turning the result into a std::wstring makes this a comparison of text; two bare
        // pointers would be compared by address.
        EXPECT_EQ(std::wstring(compose_child_command_line(L"p", vector.data(), static_cast<int>(vector.size()))),
                  L"p" + c.expected_tail);
    }
    // Here only element 0 is exchanged: x.exe gives way to the quoted path, while the two spaces
    // and the quotes around "as" stay as the caller wrote them.
    EXPECT_EQ(std::wstring(compose_child_command_line_as_written(L"C:\\with space\\a.exe", L"x.exe  rest \"as\"")),
              L"\"C:\\with space\\a.exe\"  rest \"as\"");
}

// The team's fixed arguments stand between element 0 and the caller's line
// as written, each quoted by the same rule once {APP_DIR} is expanded, and
// always when it holds {APP_DIR}, whatever the folder's name holds.
TEST(ChildCommandLine, FixedArgumentsComeBetweenElementZeroAndTheCallersLine)
{
    const std::string options = identity_resource({L"arg={APP_DIR}\\x.js", L"env=IGNORED=here", L"arg=a\"b", L"arg=",
                                                   L"arg=tail\\", L"arg={app_dir}"});
    identity.options = {reinterpret_cast<const unsigned char *>(options.data()), options.size()};
    wcscpy_s(the_run.child_folder, path_capacity, L"C:\\a&b^c");
    const std::wstring plain_folder = compose_child_command_line_as_written(L"p", L"x.exe");
    wcscpy_s(the_run.child_folder, path_capacity, L"C:\\with space\\app");
    const std::wstring line = compose_child_command_line_as_written(L"p", L"x.exe  rest \"as\"");
    identity.options = {};
    EXPECT_EQ(plain_folder, L"p \"C:\\a&b^c\\x.js\" \"a\\\"b\" \"\" tail\\ \"C:\\a&b^c\"");
    EXPECT_EQ(line, L"p \"C:\\with space\\app\\x.js\" \"a\\\"b\" \"\" tail\\ \"C:\\with space\\app\"  rest \"as\"");
    int count = 0;
    wchar_t **split = CommandLineToArgvW(line.c_str(), &count);
    ASSERT_NE(split, nullptr);
    EXPECT_EQ(std::vector<std::wstring>(split, split + count),
              (std::vector<std::wstring>{L"p", L"C:\\with space\\app\\x.js", L"a\"b", L"", L"tail\\",
                                         L"C:\\with space\\app", L"rest", L"as"}));
    LocalFree(split);
}

// The rest of the caller's line reaches the child as it was written, runs
// of spaces and "" inside quotes included: a child splitting it with its own
// runtime gets the arguments it gets started directly.
TEST(ChildProcess, TheRestOfTheLineReachesTheChildAsWritten)
{
    // Both the folder and the file name hold a space, so the launcher's path splits wrongly unless
    // it is quoted again for the child.
    scratch_directory home(L"with space");
    const fs::path launcher = home.path() / L"my launcher.exe";
    fs::copy_file(child_launcher(), launcher);
    const std::wstring bare = test_program(L"test_child.exe").wstring();
    // The tails include an unclosed quote, doubled quotes inside a quoted part, trailing spaces
    // and nothing at all. Splitting and rebuilding the line would change some of these, for
    // instance the three leading spaces of the first.
    for (const std::wstring tail : {L"   one\t\ttwo  ", L" \"say \"\"hi\"\" now\" next", L" \"a  b\"    c", L" x\"", L""}) {
        SCOPED_TRACE(testing::PrintToString(tail));
        const auto packed = run_launcher(launcher, quoted(launcher.wstring()) + tail);
        ASSERT_TRUE(packed.report.valid);
        EXPECT_EQ(packed.report.command_line, L"\"" + launcher.wstring() + L"\"" + tail);
        // The same child started without the launcher serves as the reference, so the test needs
        // no splitting rules of its own.
        const auto direct = parse_child_report(run_process(bare, quoted(bare) + tail, {}).standard_output);
        ASSERT_TRUE(direct.valid);
        ASSERT_FALSE(packed.report.runtime_arguments.empty());
        EXPECT_EQ(packed.report.runtime_arguments[0], launcher.wstring());
        // Element 0 is left out because it differs by design: the launcher's path in one run, the
        // test child's in the other.
        EXPECT_EQ(std::vector<std::wstring>(packed.report.runtime_arguments.begin() + 1, packed.report.runtime_arguments.end()),
                  std::vector<std::wstring>(direct.runtime_arguments.begin() + 1, direct.runtime_arguments.end()));
    }
}

// Random argument vectors survive the launcher's quoting and the platform's split.
std::vector<std::wstring> random_arguments(std::mt19937 &random)
{
    // Repeated characters raise their odds: 3 of the 16 are backslashes and 2 are quotes, so runs
    // of backslashes before a quote, the hardest case for quoting, come up often.
    static const std::wstring alphabet = L"  \t\n\v\"\"\\\\\\ab\u00e9\u65e5\r=";
    // Both ends of each range can be drawn, hence the size minus 1. A count of 0 gives an empty
    // vector and a length of 0 an empty argument, which must survive as "".
    std::uniform_int_distribution<int> count(0, 6), length(0, 10), pick(0, static_cast<int>(alphabet.size()) - 1);
    std::vector<std::wstring> arguments;
    for (int n = count(random); n > 0; --n) {
        std::wstring argument;
        for (int k = length(random); k > 0; --k)
            argument += alphabet[pick(random)];
        arguments.push_back(argument);
    }
    return arguments;
}

TEST(ChildCommandLine, RandomVectorsSplitBackExactly)
{
    // A fixed seed makes a failing round come back on the next run with the same standard library.
    std::mt19937 random(20261220);
    const wchar_t *program = L"C:\\Program Files\\Quillark\\quillark.exe";
    for (int round = 0; round < 5000; ++round) {
        std::vector<std::wstring> arguments = random_arguments(random);
        std::vector<wchar_t *> vector = {const_cast<wchar_t *>(L"ignored argument 0")};
        for (auto &argument : arguments)
            vector.push_back(argument.data());
        const wchar_t *line = compose_child_command_line(program, vector.data(), static_cast<int>(vector.size()));
        int count = 0;
        wchar_t **split = CommandLineToArgvW(line, &count);
        ASSERT_NE(split, nullptr);
        // CommandLineToArgvW returns the pointers and their strings in one block, so the arguments
        // are copied out and element 0 is compared before LocalFree releases it.
        std::vector<std::wstring> back(split + 1, split + count);
        ASSERT_EQ(std::wstring(split[0]), program);
        LocalFree(split);
        ASSERT_EQ(back, arguments) << "line " << testing::PrintToString(std::wstring(line));
    }
}

TEST(ChildProcess, RandomVectorsReachTheChildExactly)
{
    std::mt19937 random(7);
    const std::wstring launcher = child_launcher().wstring();
    for (int round = 0; round < 40; ++round) {
        // The launcher's own path goes first because the child is expected to report it as its
        // argument 0; the whole vector can then be compared at once.
        std::vector<std::wstring> all = {launcher};
        for (auto &argument : random_arguments(random))
            all.push_back(argument);
        const std::wstring line = join_command_line(all);
        const auto run = run_launcher(launcher, line);
        ASSERT_TRUE(run.report.valid);
        ASSERT_EQ(run.report.arguments, all) << testing::PrintToString(line);
        ASSERT_EQ(std::wstring(after_element_zero(run.report.command_line.c_str())),
                  std::wstring(after_element_zero(line.c_str())));
    }
    // Raw lines, as a caller may write them: the rest reaches the child as it stands.
    for (int round = 0; round < 20; ++round) {
        // The pieces are joined without quoting or separators, so quotes may be left open and no
        // particular split is expected. Only the raw text is compared. The leading space ends
        // element 0.
        std::wstring tail = L" ";
        for (const auto &piece : random_arguments(random))
            tail += piece;
        const auto run = run_launcher(launcher, quoted(launcher) + tail);
        ASSERT_TRUE(run.report.valid);
        ASSERT_EQ(std::wstring(after_element_zero(run.report.command_line.c_str())), tail) << testing::PrintToString(tail);
    }
}

// CreateProcessW takes 32767 units with the line's terminator.
TEST(ChildCommandLineProcess, LineOf32766CharactersFitsOneMoreIsTooLong)
{
    scratch_directory cwd(L"compose");
    process_options options;
    options.current_directory = cwd.str();
    const auto probe = test_program(L"launcher_probe.exe").wstring();
    const auto fits = run_process(probe, quoted(probe) + L" compose 32766", options);
    EXPECT_EQ(fits.standard_output, "length:32766");
    EXPECT_EQ(fits.exit_code, 0u);
    const auto over = run_process(probe, quoted(probe) + L" compose 32767", options);
    EXPECT_EQ(over.standard_output, "too long");
    EXPECT_EQ(over.exit_code, 1u);
}

// A caller's line too long for the child is told, before anything is
// unpacked: nothing is left in TEMP. The caller's line fits; the child's,
// with the launcher's whole path as element 0, would not.
TEST(ChildCommandLineProcess, ACallersLineTooLongIsReportedBeforeUnpacking)
{
    const auto run = run_launcher(child_launcher(), L"x " + std::wstring(32766 - 2, L'b'));
    EXPECT_FALSE(run.report.valid);
    EXPECT_EQ(run.result.exit_code, 2u);
    // Where the message goes is the reporting's concern; that it is said is this test's.
    const std::string said = run.result.standard_output + run.result.standard_error;
    EXPECT_NE(said.find("Error, the command line is too long."), std::string::npos) << said;
    EXPECT_TRUE(run.left_in_temp.empty()) << testing::PrintToString(run.left_in_temp);
}

// A name the child did not report gives nullopt, which differs from a variable that is present but
// empty, so a comparison with any text fails.
std::optional<std::wstring> variable(const child_report &report, const wchar_t *name)
{
    const auto found = report.environment.find(name);
    return found == report.environment.end() ? std::nullopt : found->second;
}

TEST(ChildEnvironment, ParentDirectoryAndArgumentZeroAsWritten)
{
    scratch_directory home(L"env");
    const fs::path launcher = home.path() / L"run.exe";
    fs::copy_file(child_launcher(), launcher);
    process_options options;
    // The launcher itself may be started by a process that carries this variable. The value
    // planted here must be replaced by the launcher's own process id.
    options.environment[L"OSTRAL_ONEFILE_PARENT"] = L"inherited and stale";
    options.current_directory = home.str();

    // Started by a relative name from its own folder.
    const auto run = run_launcher(launcher, L"run.exe first", options);
    ASSERT_TRUE(run.report.valid);
    EXPECT_EQ(variable(run.report, L"OSTRAL_ONEFILE_PARENT"), std::to_wstring(run.result.pid));
    EXPECT_EQ(variable(run.report, L"OSTRAL_ONEFILE_DIRECTORY"), home.str());
    // The child's argument 0 becomes the full launcher path, so this variable is where the name as
    // typed, run.exe, can still be found.
    EXPECT_EQ(variable(run.report, L"OSTRAL_ORIGINAL_ARGV0"), L"run.exe");
    EXPECT_EQ(run.report.arguments, (std::vector<std::wstring>{launcher.wstring(), L"first"}));

    // With a quoted argument 0 the variable holds the path without its quotes.
    const auto quoted_run = run_launcher(launcher, L"\"" + launcher.wstring() + L"\"", options);
    EXPECT_EQ(variable(quoted_run.report, L"OSTRAL_ORIGINAL_ARGV0"), launcher.wstring());
}

TEST(ChildEnvironment, LauncherAtADriveRootGivesTheDriveAlone)
{
    if (GetFileAttributesW(L"R:\\") == INVALID_FILE_ATTRIBUTES)
        GTEST_SKIP() << "no test drive R:";
    // The drive root is shared, so the process id keeps test programs running at the same time
    // from using one file name.
    const fs::path launcher = L"R:\\root_" + std::to_wstring(GetCurrentProcessId()) + L".exe";
    fs::copy_file(child_launcher(), launcher);
    const auto run = run_launcher(launcher);
    // The copy is removed before the first ASSERT, which would leave the test early and the file
    // on the drive.
    fs::remove(launcher);
    ASSERT_TRUE(run.report.valid);
    EXPECT_EQ(variable(run.report, L"OSTRAL_ONEFILE_DIRECTORY"), L"R:");
    EXPECT_EQ(run.report.arguments.front(), launcher.wstring());
}

// A first file that cannot be started: reported, and nothing of the run is left.
TEST(ChildLaunchFailure, IsReportedWithTheSystemsCodeAndNothingIsLeft)
{
    scratch_directory home(L"bad_child");
    const fs::path launcher = home.path() / L"quillark.exe";
    // The first record is the one to be started. Its content is plain text, so the system refuses
    // it with error 193, after the files have been unpacked and a folder is there to be removed.
    stamp_launcher(launcher, 27,
                   payload_resource(compress_frame(record_stream({{u"app.exe", "not a program"}, {u"b.txt", "b"}}))));
    const auto run = run_launcher(launcher);
    // The system's text ends in CR LF, which the report drops: one line, exactly.
    char *text = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the function stores the address of a buffer it
    // allocates, hence the cast of the pointer's own address. The buffer is released with
    // LocalFree once it has been copied.
    FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   193, 1033, reinterpret_cast<LPSTR>(&text), 0, nullptr);
    ASSERT_NE(text, nullptr);
    std::string message = text;
    LocalFree(text);
    ASSERT_GE(message.size(), 2u);
    ASSERT_EQ(message.substr(message.size() - 2), "\r\n") << "the system's text no longer ends in CR LF";
    message.resize(message.size() - 2);
    while (!message.empty() && message.back() == ' ')
        message.pop_back();
    EXPECT_EQ(run.result.standard_error, "Error, couldn't launch child ([Error 193] " + message + ")\r\n");
    EXPECT_EQ(run.result.exit_code, 2u);
    EXPECT_TRUE(run.left_in_temp.empty()) << testing::PrintToString(run.left_in_temp);
}

TEST(ChildLaunchFailure, PayloadWithoutRecordsHasNoChildToStart)
{
    scratch_directory home(L"no_child");
    const fs::path launcher = home.path() / L"quillark.exe";
    stamp_launcher(launcher, 27, payload_resource(compress_frame(record_stream({}))));
    const auto run = run_launcher(launcher);
    EXPECT_EQ(run.result.standard_error.rfind("Error, couldn't launch child ([Error ", 0), 0u)
        << run.result.standard_error << "/" << run.result.standard_output.substr(0, 300);
    EXPECT_EQ(run.result.exit_code, 2u);
    EXPECT_TRUE(run.left_in_temp.empty()) << "not even the splash feedback file";
}

}  // namespace
