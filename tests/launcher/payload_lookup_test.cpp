// The launcher as a process, with resource 27 missing, replaced or just the magic.
#include "launcher_copy.h"
#include "launcher_run.h"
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

TEST(PayloadLookup, MissingOrEmptyResourceIsReported)
{
    for (const wchar_t *variant : {L"launcher_without_payload.exe", L"launcher_with_empty_payload.exe"}) {
        SCOPED_TRACE(testing::PrintToString(variant));
        expect_header_not_found(run_launcher(test_program(variant)));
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

}  // namespace
