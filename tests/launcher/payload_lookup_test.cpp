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

launcher_run run_with_payload(const std::string &payload)
{
    scratch_directory home(L"exe");
    const auto launcher = home.path() / L"quillark.exe";
    stamp_launcher(launcher, 27, payload);
    return run_launcher(launcher);
}

void expect_header_not_found(const launcher_run &run)
{
    EXPECT_EQ(run.result.standard_output, "Error, couldn't find attached data header.\r\n");
    EXPECT_EQ(run.result.standard_error, "");
    EXPECT_EQ(run.result.exit_code, 2u);
    EXPECT_TRUE(run.left_in_temp.empty());
}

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
    stamp_launcher(without_payload, 30, identity_resource(quillark_identity), launcher_template());
    for (const auto &variant : {without_payload, test_program(L"launcher_with_empty_payload.exe")}) {
        SCOPED_TRACE(testing::PrintToString(variant));
        expect_header_not_found(run_launcher(variant));
    }
}

// A template is no launcher: it says so, and guesses no identity.
TEST(LauncherIdentity, TemplateWithoutOrWithADamagedIdentityStopsBeforeAnything)
{
    const std::string missing = "Error, couldn't find the launcher's identity: this is a launcher template, which "
                                "payload-packer build makes into a launcher.\r\n";
    const std::string damaged = "Error, the launcher's identity is damaged.\r\n";
    auto three_texts = quillark_identity;
    three_texts.pop_back();
    auto empty_product = quillark_identity;
    empty_product[1].clear();
    struct variant {
        const char *label;
        std::string resource;  // empty: the template as it is
        const std::string &message;
    };
    const std::vector<variant> variants = {
        {"the template as built", "", missing},
        {"an odd number of bytes", identity_resource(quillark_identity) + "x", damaged},
        {"three texts", identity_resource(three_texts), damaged},
        {"an empty product", identity_resource(empty_product), damaged},
        {"a text without its end", identity_resource(quillark_identity).substr(0, 20), damaged},
        {"a company too long for the record", identity_resource({std::wstring(513, L'K'), L"Q", L"1", L"{TEMP}\\x"}),
         damaged},
    };
    scratch_directory home(L"exe");
    for (const auto &v : variants) {
        SCOPED_TRACE(v.label);
        auto launcher = launcher_template();
        if (!v.resource.empty()) {
            launcher = home.path() / L"stamped.exe";
            stamp_launcher(launcher, 30, v.resource, launcher_template());
        }
        const auto run = run_launcher(launcher);
        EXPECT_EQ(run.result.standard_output, v.message);
        EXPECT_EQ(run.result.exit_code, 2u);
        EXPECT_TRUE(run.left_in_temp.empty()) << testing::PrintToString(run.left_in_temp);
    }
}

TEST(PayloadLookup, ShortOrWrongMagicIsReportedBeforeAnythingIsWritten)
{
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
    const std::string other_identity = identity_resource({L"Other", L"Other", L"9", L"{TEMP}\\other_{PID}_{TIME}"});
    struct variant {
        const char *label;
        void (*damage)(const std::filesystem::path &, const std::string &);
        std::uint32_t status;
        const char *verify_says;  // in the packer's verify output
        std::uint32_t verify_status;
    };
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
        std::filesystem::copy_file(original, launcher, std::filesystem::copy_options::overwrite_existing);
        v.damage(launcher, other_identity);
        process_options options;
        options.environment[L"TEST_CHILD_EXIT"] = L"7";
        const auto run = run_launcher(launcher, {}, options);
        EXPECT_EQ(run.result.exit_code, v.status) << run.result.standard_output << run.result.standard_error;
        if (v.status == 2) {
            EXPECT_EQ(run.result.standard_output, "Error, couldn't decode attached data.\r\n");
            EXPECT_FALSE(run.report.valid) << "the child ran";
        } else {
            ASSERT_TRUE(run.report.valid);
            EXPECT_EQ(run.report.feedback_removed, false) << "a feedback file without a splash";
        }
        EXPECT_TRUE(run.left_in_temp.empty()) << testing::PrintToString(run.left_in_temp);

        const auto verified = run_process(windows_packer().wstring(),
                                          quoted(windows_packer().wstring()) + L" verify " + quoted(launcher.wstring()),
                                          {});
        EXPECT_EQ(verified.exit_code, v.verify_status) << verified.standard_output << verified.standard_error;
        EXPECT_NE((verified.standard_output + verified.standard_error).find(v.verify_says), std::string::npos)
            << verified.standard_output << verified.standard_error;
    }
}

}  // namespace
