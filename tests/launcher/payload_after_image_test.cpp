// The payload after the image (the file's overlay): a launcher built so
// runs its child and leaves nothing; cut short by a byte or with a byte
// flipped it is refused before the child runs; and one whose payload is
// past the threshold, made by the packer for Windows, does the same.
#include "child_report.h"
#include "launcher_copy.h"
#include "launcher_run.h"
#include "payload_builder.h"
#include "scratch.h"
#include "windows_process.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace test_support;
namespace fs = std::filesystem;

namespace {

process_options exiting_with(const wchar_t *status)
{
    process_options options;
    options.environment[L"TEST_CHILD_EXIT"] = status;
    options.timeout_ms = 300000;
    return options;
}

TEST(PayloadAfterImage, RunsItsChildAndIsRefusedCutShortOrDamaged)
{
    const fs::path built = test_program(L"launcher_with_child_after_image.exe");
    const std::string bytes = read_file(built);
    const auto run = run_launcher(built, {}, exiting_with(L"42"));
    EXPECT_EQ(run.result.exit_code, 42u) << run.result.standard_output << run.result.standard_error;
    EXPECT_TRUE(run.report.valid);
    EXPECT_TRUE(run.left_in_temp.empty()) << testing::PrintToString(run.left_in_temp);

    scratch_directory home(L"damaged");
    std::string flipped = bytes;
    flipped[flipped.size() - 4000] = static_cast<char>(flipped[flipped.size() - 4000] ^ 0x10);
    struct damage {
        const char *label;
        std::string bytes;
    };
    const std::vector<damage> damages = {
        {"cut short by one byte", bytes.substr(0, bytes.size() - 1)},
        {"one byte of the payload flipped", flipped},
    };
    for (const auto &d : damages) {
        SCOPED_TRACE(d.label);
        const fs::path launcher = home.path() / L"damaged.exe";
        write_file(launcher, d.bytes);
        const auto refused = run_launcher(launcher, {}, exiting_with(L"42"));
        EXPECT_EQ(refused.result.exit_code, 2u);
        EXPECT_EQ(refused.result.standard_output, "Error, couldn't decode attached data.\r\n");
        EXPECT_FALSE(refused.report.valid) << "the child ran";
        EXPECT_TRUE(refused.left_in_temp.empty()) << testing::PrintToString(refused.left_in_temp);
    }
}

// Past the threshold (256 MiB), the packer puts any payload after the
// image: 300 MB that does not compress, packed by the packer for Windows.
TEST(PayloadAfterImage, APayloadPastTheThresholdRunsAndLeavesNothing)
{
    scratch_directory home(L"large");
    const fs::path app = home.path() / L"app";
    fs::create_directories(app / L"models");
    fs::copy_file(test_program(L"test_child.exe"), app / L"child.exe");
    std::string block(1 << 20, '\0');
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (int file = 0; file < 6; ++file) {
        HANDLE out = CreateFileW((app / L"models" / (L"part" + std::to_wstring(file) + L".bin")).c_str(), GENERIC_WRITE,
                                 0, nullptr, CREATE_NEW, 0, nullptr);
        ASSERT_NE(out, INVALID_HANDLE_VALUE);
        for (int mib = 0; mib < 50; ++mib) {
            for (std::size_t i = 0; i < block.size(); i += 8) {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                std::memcpy(&block[i], &state, 8);
            }
            DWORD written = 0;
            ASSERT_TRUE(WriteFile(out, block.data(), static_cast<DWORD>(block.size()), &written, nullptr));
        }
        CloseHandle(out);
    }
    const fs::path launcher = home.path() / L"large.exe";
    const fs::path packer = fs::path(test_program(L"test_child.exe")).parent_path().parent_path().parent_path() /
                            L"payload-packer.exe";
    process_options packing;
    packing.timeout_ms = 600000;
    const auto packed = run_process(packer.wstring(),
                                    quoted(packer.wstring()) + L" build " + quoted(app.wstring()) + L" child.exe -o " +
                                        quoted(launcher.wstring()) + L" --level 1 -q",
                                    packing);
    ASSERT_EQ(packed.exit_code, 0u) << packed.standard_error;
    ASSERT_GT(fs::file_size(launcher), 300ull << 20);
    fs::remove_all(app);

    const auto run = run_launcher(launcher, {}, exiting_with(L"7"));
    EXPECT_EQ(run.result.exit_code, 7u) << run.result.standard_output << run.result.standard_error;
    EXPECT_TRUE(run.report.valid);
    EXPECT_TRUE(run.left_in_temp.empty()) << testing::PrintToString(run.left_in_temp);
}

}  // namespace
