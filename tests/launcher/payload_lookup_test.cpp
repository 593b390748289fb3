// The launcher as a process, with resource 27 missing, replaced or just the
// magic, and the template with no identity or a damaged one.
#include "launcher_copy.h"
#include "launcher_run.h"
#include "platform/own_resources.h"
#include "scratch.h"
#include "windows_process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace test_support;

namespace {

// Stamps the bytes as resource 27 into a launcher in a scratch folder of its own and runs it
// there. The bytes go in as given, magic included, so a test can pass a wrong or shortened one.
launcher_run run_with_payload(const std::string &payload)
{
    scratch_directory home(L"exe");
    const auto launcher = home.path() / L"quillark.exe";
    stamp_launcher(launcher, 27, payload);
    return run_launcher(launcher);
}

// The one outcome shared by a missing, empty, short or wrong header: the message on standard
// output, nothing on standard error, status 2 and an untouched temp folder.
void expect_header_not_found(const launcher_run &run)
{
    EXPECT_EQ(run.result.standard_output, "Error, couldn't find attached data header.\r\n");
    EXPECT_EQ(run.result.standard_error, "");
    EXPECT_EQ(run.result.exit_code, 2u);
    EXPECT_TRUE(run.left_in_temp.empty());
}

// The order is fixed: company, product, version, then the template of the target folder. The
// damaged identities below are made from copies by position, so index 1 is the product.
const std::vector<std::wstring> quillark_identity = {L"Korvanta", L"Quillark", L"1.1.4",
                                                      L"{TEMP}\\onefile_{PID}_{TIME}"};

// The launcher's own path (the child's element 0, its folder, the payload
// after the image) is read whole or not at all: a buffer too short for it,
// which the system fills to the end with a terminator since Vista, is
// refused; one that holds it gives it whole.
TEST(OwnPath, IsReadWholeOrNotAtAll)
{
    wchar_t expected[4096] = {};
    const DWORD length = GetModuleFileNameW(nullptr, expected, 4096);
    ASSERT_GT(length, 2u);
    ASSERT_LT(length, 4096u);
    std::vector<wchar_t> path(length + 1, L'x');
    EXPECT_TRUE(read_own_path(path.data(), length + 1));
    EXPECT_EQ(std::wstring(path.data()), std::wstring(expected));
    for (const unsigned long capacity : {static_cast<unsigned long>(length), static_cast<unsigned long>(length) - 1, 1ul}) {
        SCOPED_TRACE(capacity);
        EXPECT_FALSE(read_own_path(path.data(), capacity));
    }
}

TEST(PayloadLookup, MissingOrEmptyResourceIsReported)
{
    scratch_directory home(L"exe");
    const auto without_payload = home.path() / L"without_payload.exe";
    // The template gets an identity but no payload. Without the identity the run would stop
    // earlier with another message and would not reach the payload lookup.
    stamp_launcher(without_payload, 30, identity_resource(quillark_identity), launcher_template());
    for (const auto &variant : {without_payload, test_program(L"launcher_with_empty_payload.exe")}) {
        SCOPED_TRACE(testing::PrintToString(variant));
        expect_header_not_found(run_launcher(variant));
    }
}

// A template is no launcher: it says so, and guesses no identity.
TEST(LauncherIdentity, TemplateWithoutAnIdentityStopsBeforeAnything)
{
    const auto run = run_launcher(launcher_template());
    EXPECT_EQ(run.result.standard_output, "Error, couldn't find the launcher's identity: this is a launcher template, "
                                          "which payload-packer build makes into a launcher.\r\n");
    EXPECT_EQ(run.result.exit_code, 2u);
    EXPECT_TRUE(run.left_in_temp.empty()) << testing::PrintToString(run.left_in_temp);
}

// What a launcher says of itself (resources 30, 29 and 31) is read by one
// reader in the launcher and in the packer: a launcher that refuses to
// start (status 2, or its stop at a template) is refused by verify, list
// and identity in the launcher's own words, and what the launcher takes,
// they take.
std::string utf16_text(const std::wstring &text)
{
    return identity_resource({text}).substr(0, 2 * text.size());
}

// The launcher's words: its message without "Error, " and the final ".".
std::string words_of(const std::string &message)
{
    std::string words = message.substr(0, message.find_first_of("\r\n"));
    if (words.rfind("Error, ", 0) == 0)
        words.erase(0, 7);
    if (!words.empty() && words.back() == '.')
        words.pop_back();
    return words;
}

TEST(LauncherIdentity, TheLauncherAndVerifyRefuseAndTakeTheSameIdentitiesInTheSameWords)
{
    // A command line's 32767 units less the launcher's longest path,
    // quoted (4098), a space and the argument's own quotes.
    constexpr std::size_t longest_fixed_argument = 32767 - 4098 - 1 - 2;
    auto three_texts = quillark_identity;
    three_texts.pop_back();
    auto empty_product = quillark_identity;
    empty_product[1].clear();
    const auto with = [](std::vector<std::wstring> texts, std::size_t at, const std::wstring &text) {
        texts[at] = text;
        return identity_resource(texts);
    };
    const auto with_options = [](std::vector<std::wstring> texts, const std::vector<std::wstring> &options) {
        texts.insert(texts.end(), options.begin(), options.end());
        return identity_resource(texts);
    };
    const std::vector<std::wstring> cached_identity = {L"Korvanta", L"Quillark", L"3.1",
                                                       L"{TEMP}\\cache\\{COMPANY}\\{PRODUCT}\\{VERSION}"};
    const auto per_run = test_program(L"launcher_with_child.exe");
    const auto cached = test_program(L"cached_launcher.exe");
    struct variant {
        const char *label;
        std::filesystem::path base;
        int resource;
        std::string bytes;
        bool taken;
    };
    const std::vector<variant> variants = {
        {"an odd number of bytes", per_run, 30, identity_resource(quillark_identity) + "x", false},
        {"three texts", per_run, 30, identity_resource(three_texts), false},
        {"an empty product", per_run, 30, identity_resource(empty_product), false},
        {"a text without its end", per_run, 30, identity_resource(quillark_identity).substr(0, 20), false},
        {"a company too long for the record", per_run, 30,
         identity_resource({std::wstring(513, L'K'), L"Q", L"1", L"{TEMP}\\x"}), false},
        {"a company holding a backslash", per_run, 30, with(quillark_identity, 0, L"Kor\\vanta"), false},
        {"a product that is a device name", per_run, 30, with(quillark_identity, 1, L"con.txt"), false},
        {"a version that climbs", cached, 30, with(cached_identity, 2, L"..\\..\\.."), false},
        {"a version of five numbers", per_run, 30, with(quillark_identity, 2, L"1.2.3.4.5"), false},
        {"an unknown variable", per_run, 30, with(quillark_identity, 3, L"{TEMP}\\{NOPE}"), false},
        {"a template that climbs", per_run, 30, with(quillark_identity, 3, L"{TEMP}\\..\\x_{PID}_{TIME}"), false},
        {"a template without a folder variable", per_run, 30, with(quillark_identity, 3, L"C:\\x_{PID}"), false},
        {"an unknown option", per_run, 30, with_options(quillark_identity, {L"splash-progresz=1"}), false},
        {"a total that is no number", per_run, 30, with_options(quillark_identity, {L"splash-progress=x"}), false},
        {"a total past 64 bits", per_run, 30, with_options(quillark_identity, {L"splash-progress=18446744073709551616"}),
         false},
        {"two totals", per_run, 30,
         with_options(quillark_identity, {L"splash-progress=1", L"splash-progress=2"}), false},
        {"an argument with another variable", per_run, 30, with_options(quillark_identity, {L"arg={TEMP}\\x"}), false},
        {"an argument with a stray brace", per_run, 30, with_options(quillark_identity, {L"arg=a}b"}), false},
        {"arguments too long together", per_run, 30,
         with_options(quillark_identity, {L"arg={APP_DIR}{APP_DIR}{APP_DIR}{APP_DIR}{APP_DIR}{APP_DIR}{APP_DIR}{APP_DIR}"}), false},
        {"a fixed argument one unit past a command line", per_run, 30,
         with_options(quillark_identity, {L"arg=" + std::wstring(longest_fixed_argument + 1, L'a')}), false},
        {"a variable one unit past Windows' limit", per_run, 30,
         with_options(quillark_identity, {L"env=N=" + std::wstring(32766, L'v')}), false},
        {"a variable without a value", per_run, 30, with_options(quillark_identity, {L"env=NAME"}), false},
        {"a variable the launcher sets", per_run, 30,
         with_options(quillark_identity, {L"env=ostral_onefile_parent=1"}), false},
        {"a variable with another variable", per_run, 30, with_options(quillark_identity, {L"env=A={PID}"}), false},
        {"a payload identity cut to 63 digits", cached, 29, std::string(63, 'a'), false},
        {"a payload identity in capitals", cached, 29, std::string(64, 'A'), false},
        {"a file list cut inside an entry", cached, 31, std::string(39, 'x'), false},
        // Taken by both.
        {"a total of the largest 64-bit number", per_run, 30,
         with_options(quillark_identity, {L"splash-progress=18446744073709551615"}), true},
        {"a total with leading zeros", per_run, 30,
         with_options(quillark_identity, {L"splash-progress=0000000000000000000000000000007"}), true},
        {"a company with a dot and a space inside", per_run, 30, with(quillark_identity, 0, L"Korvanta Labs.Inc"), true},
        {"a one-number version", per_run, 30, with(quillark_identity, 2, L"7"), true},
        {"a fixed argument as long as a command line allows", per_run, 30,
         with_options(quillark_identity, {L"arg=" + std::wstring(longest_fixed_argument, L'a')}), true},
        {"a variable as long as Windows allows", per_run, 30,
         with_options(quillark_identity, {L"env=N=" + std::wstring(32765, L'v')}), true},
        {"fixed arguments and a variable", per_run, 30,
         with_options(quillark_identity, {L"arg={app_dir}\\main.js", L"arg=", L"env=TEST_CHILD_FIXED={APP_DIR}"}), true},
    };
    scratch_directory home(L"exe");
    for (const auto &v : variants) {
        SCOPED_TRACE(v.label);
        const auto launcher = home.path() / L"stamped.exe";
        stamp_launcher(launcher, v.resource, v.bytes, v.base);
        process_options options;
        options.environment[L"TEST_CHILD_EXIT"] = L"7";
        const auto run = run_launcher(launcher, {}, options);
        const std::string message = run.result.standard_output + run.result.standard_error;
        if (v.taken) {
            EXPECT_EQ(run.result.exit_code, 7u) << message;
            EXPECT_TRUE(run.report.valid) << "the child did not run";
        } else {
            EXPECT_TRUE(run.result.exit_code == 2u || run.result.exit_code == 0xC0000409u) << run.result.exit_code;
            EXPECT_FALSE(run.report.valid) << "the child ran";
        }
        const std::string words = words_of(message);
        for (const wchar_t *command : {L" verify ", L" list ", L" identity "}) {
            SCOPED_TRACE(testing::PrintToString(std::wstring(command)));
            const auto checked = run_process(windows_packer().wstring(),
                                             quoted(windows_packer().wstring()) + command + quoted(launcher.wstring()), {});
            const std::string said = checked.standard_output + checked.standard_error;
            EXPECT_EQ(checked.exit_code, v.taken ? 0u : 1u) << said;
            if (v.taken)
                continue;
            ASSERT_FALSE(words.empty()) << "the launcher said nothing";
            EXPECT_NE(said.find(words), std::string::npos) << "the launcher said: " << message << "the packer said: " << said;
        }
    }
}

// The child's fixed arguments follow its element 0 and come before the
// caller's line as written; {APP_DIR} is the folder it runs from, per run
// and cached alike, and an argument that holds it is quoted once expanded.
TEST(LauncherIdentity, FixedArgumentsAndVariablesReachTheChildWithTheFolderItRunsFrom)
{
    const std::vector<std::wstring> options = {L"arg={APP_DIR}\\main.js", L"arg=--flag", L"arg=",
                                               L"arg=say \"{App_Dir}\"\\", L"env=TEST_CHILD_FIXED=[{APP_DIR}]"};
    struct variant {
        const char *label;
        std::filesystem::path base;
        std::vector<std::wstring> identity;
    };
    const std::vector<variant> variants = {
        {"per run", test_program(L"launcher_with_child.exe"), quillark_identity},
        {"cached", test_program(L"cached_launcher.exe"),
         {L"Korvanta", L"Quillark", L"3.1", L"{TEMP}\\cache\\{COMPANY}\\{PRODUCT}\\{VERSION}"}},
    };
    scratch_directory home(L"fixed arguments");
    for (const auto &v : variants) {
        SCOPED_TRACE(v.label);
        auto texts = v.identity;
        texts.insert(texts.end(), options.begin(), options.end());
        const auto launcher = home.path() / L"fixed.exe";
        stamp_launcher(launcher, 30, identity_resource(texts), v.base);
        const auto run = run_launcher(launcher, quoted(launcher.wstring()) + L" caller  \"two words\"");
        ASSERT_EQ(run.result.exit_code, 0u) << run.result.standard_output << run.result.standard_error;
        ASSERT_TRUE(run.report.valid);
        const std::wstring folder = run.report.image_directory;
        EXPECT_EQ(run.report.arguments, (std::vector<std::wstring>{launcher.wstring(), folder + L"\\main.js", L"--flag",
                                                                   L"", L"say \"" + folder + L"\"\\", L"caller",
                                                                   L"two words"}));
        EXPECT_NE(run.report.command_line.find(L" caller  \"two words\""), std::wstring::npos)
            << "the caller's line is not as written after the fixed arguments";
        EXPECT_EQ(run.report.environment.at(L"TEST_CHILD_FIXED"), L"[" + folder + L"]");
        EXPECT_NE(folder.back(), L'\\');
    }
}

TEST(PayloadLookup, ShortOrWrongMagicIsReportedBeforeAnythingIsWritten)
{
    // The magic must stand at the very start, in order and in capitals: "XJXQJX" holds it too late
    // and "qjx" in the wrong case. The row that begins with a zero byte needs its explicit length
    // 3, since a plain literal would end at that zero.
    const std::vector<std::string> payloads = {
        "Q", "QJ", "xJX", "QxX", "QJx", "qjx", std::string("\0JX", 3), "XJXQJX", "JXQ",
    };
    for (const auto &payload : payloads) {
        SCOPED_TRACE("payload " + testing::PrintToString(payload));
        expect_header_not_found(run_with_payload(payload));
    }
}

// The magic alone is found; the first read from its empty range then fails,
// and the feedback file that the splash made goes with the launcher.
TEST(PayloadLookup, ExactlyTheMagicIsFound)
{
    const auto run = run_with_payload("QJX");
    // This message differs from the one for a missing header, which shows that three bytes pass
    // the magic check and the failure comes from the decoder.
    EXPECT_EQ(run.result.standard_output, "Error, couldn't decode attached data.\r\n");
    EXPECT_EQ(run.result.exit_code, 2u);
    EXPECT_TRUE(run.left_in_temp.empty()) << testing::PrintToString(run.left_in_temp);
}

// The loader picks among several language entries by the user's locale, and
// hands out a data address outside the image as it stands: the launcher takes
// a payload or identity only in the one form the packer's tools read, and
// shows no splash from an ambiguous image; verify says the same.
TEST(PayloadLookup, ResourcesInAnyOtherFormThanThePackersAreRefused)
{
    const auto original = test_program(L"launcher_with_child.exe");
    // Names texts unlike those of the stamped launcher, for the row that adds a second identity
    // entry.
    const std::string other_identity = identity_resource({L"Other", L"Other", L"9", L"{TEMP}\\other_{PID}_{TIME}"});
    struct variant {
        const char *label;
        // A plain function pointer, so the lambdas in the table can capture nothing; the other
        // identity reaches them as the second argument instead.
        void (*damage)(const std::filesystem::path &, const std::string &);
        // The launcher's exit code: 2 when it refuses the image, 7 when the child ran and its own
        // status came through.
        std::uint32_t status;
        const char *verify_says;  // in the packer's verify output
        std::uint32_t verify_status;
    };
    // A doubled payload or identity stops the launcher, while a doubled splash image costs just
    // the splash: the child still runs and verify still exits with 0.
    const std::vector<variant> variants = {
        {"a second language entry for the payload",
         [](const std::filesystem::path &f, const std::string &) {
             add_resource_language(f, 27, read_file(test_program(L"launcher_with_child_in_jobs.exe")).substr(0, 4096));
         },
         2, "resource 27 has 2 language entries", 1},
        {"a second language entry for the identity",
         [](const std::filesystem::path &f, const std::string &identity) { add_resource_language(f, 30, identity); }, 2,
         "resource 30 has 2 language entries", 1},
        {"a second language entry for the splash image",
         [](const std::filesystem::path &f, const std::string &) { add_resource_language(f, 28, "\x89PNG"); }, 7,
         "the launcher shows no splash", 0},
        {"the payload's data outside the image",
         [](const std::filesystem::path &f, const std::string &) { point_resource_outside_image(f, 27); }, 2, "", 1},
    };
    scratch_directory home(L"exe");
    for (const auto &v : variants) {
        SCOPED_TRACE(v.label);
        const auto launcher = home.path() / L"damaged.exe";
        // Each row starts again from the undamaged launcher; without the overwrite the second
        // round would fail on the existing file.
        std::filesystem::copy_file(original, launcher, std::filesystem::copy_options::overwrite_existing);
        v.damage(launcher, other_identity);
        process_options options;
        // The child is told to exit with 7 so that its status cannot be mistaken for the
        // launcher's own 2.
        options.environment[L"TEST_CHILD_EXIT"] = L"7";
        const auto run = run_launcher(launcher, {}, options);
        EXPECT_EQ(run.result.exit_code, v.status) << run.result.standard_output << run.result.standard_error;
        if (v.status == 2) {
            EXPECT_EQ(run.result.standard_output, "Error, couldn't decode attached data.\r\n");
            EXPECT_FALSE(run.report.valid) << "the child ran";
        } else {
            ASSERT_TRUE(run.report.valid);
            // No splash means no feedback file for the child to remove, so the report must say
            // false; a true here would mean that a splash had been set up.
            EXPECT_EQ(run.report.feedback_removed, false) << "a feedback file without a splash";
        }
        EXPECT_TRUE(run.left_in_temp.empty()) << testing::PrintToString(run.left_in_temp);

        const auto verified = run_process(windows_packer().wstring(),
                                          quoted(windows_packer().wstring()) + L" verify " + quoted(launcher.wstring()),
                                          {});
        EXPECT_EQ(verified.exit_code, v.verify_status) << verified.standard_output << verified.standard_error;
        // Both streams are joined, so it does not matter which one verify writes to. A row with no
        // text to look for matches anywhere, and its exit status alone decides.
        EXPECT_NE((verified.standard_output + verified.standard_error).find(v.verify_says), std::string::npos)
            << verified.standard_output << verified.standard_error;
    }
}

}  // namespace
