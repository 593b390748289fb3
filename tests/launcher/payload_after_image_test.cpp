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

// A run of the built launcher, then of copies cut short or damaged.
void expect_runs_and_refuses_damage();

// As the launcher reads: the file, its digest and the frame each on a thread
// of its own with the processor's SHA instructions; and, forced, all on the
// main thread through the system's cryptography, as where no thread can
// start on a processor without the instructions.
TEST(PayloadAfterImage, RunsItsChildAndIsRefusedCutShortOrDamaged)
{
    for (const wchar_t *forced : {L"", L"no_worker_threads,no_sha_instructions"}) {
        SCOPED_TRACE(fs::path(forced).u8string());
        SetEnvironmentVariableW(L"QUILLARK_TEST_FORCE", *forced ? forced : nullptr);
        expect_runs_and_refuses_damage();
        SetEnvironmentVariableW(L"QUILLARK_TEST_FORCE", nullptr);
    }
}

void expect_runs_and_refuses_damage()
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

std::uint64_t u64_at(const std::string &bytes, std::size_t at)
{
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// A running launcher's file may be renamed and another put at its path: the
// launcher reads its payload through its own file's handle, opened when it
// starts, so a file planted at its path while it is suspended (the same
// image, another payload at the locator's offset) must never supply a child.
TEST(PayloadAfterImage, AFilePlantedAtItsPathBeforeItReadsIsRefused)
{
    const std::string bytes = read_file(test_program(L"launcher_with_child_after_image.exe"));
    const std::string tag = std::string("QJX") + "OVERLAY2";
    const std::size_t locator = bytes.find(tag);
    ASSERT_NE(locator, std::string::npos) << "the packer wrote no locator that names a digest";
    const std::uint64_t offset = u64_at(bytes, locator + tag.size());
    const std::uint64_t length = u64_at(bytes, locator + tag.size() + 8);
    ASSERT_LE(offset + length, bytes.size());

    // Another payload, as the launcher would take it: the test child alone.
    std::string other = payload_resource(compress_frame(
        record_stream({{u"child.exe", read_file(test_program(L"test_child.exe"))}}), frame_options{3, true}));
    ASSERT_LE(other.size(), length);
    other.resize(static_cast<std::size_t>(length), '\0');
    std::string planted = bytes;
    planted.replace(static_cast<std::size_t>(offset), static_cast<std::size_t>(length), other);

    scratch_directory home(L"planted");
    const fs::path launcher = home.path() / L"app.exe";
    const fs::path aside = home.path() / L"app-renamed.exe";
    struct case_ {
        const char *label;
        bool plant;
        std::uint32_t status;
    };
    for (const case_ c : {case_{"another payload at its path", true, 2}, case_{"its own file put back", false, 0}}) {
        SCOPED_TRACE(c.label);
        fs::remove(aside);
        write_file(launcher, bytes);
        const auto run = run_launcher(launcher, {}, exiting_with(L"0"), [&] {
            ASSERT_TRUE(MoveFileW(launcher.c_str(), aside.c_str()));
            if (c.plant)
                write_file(launcher, planted);
            else
                ASSERT_TRUE(MoveFileW(aside.c_str(), launcher.c_str()));
        });
        EXPECT_EQ(run.result.exit_code, c.status) << run.result.standard_output << run.result.standard_error;
        if (c.plant) {
            EXPECT_EQ(run.result.standard_output, "Error, couldn't decode attached data.\r\n");
            EXPECT_FALSE(run.report.valid) << "the planted payload's child ran";
        } else {
            EXPECT_TRUE(run.report.valid);
        }
        EXPECT_TRUE(run.left_in_temp.empty()) << testing::PrintToString(run.left_in_temp);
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
    const fs::path packer = windows_packer();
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
