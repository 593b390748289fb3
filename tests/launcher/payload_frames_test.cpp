// A payload of independent frames, unpacked per run on several threads: the
// same files as one frame gives, and every disagreement with its index ends
// the run before the child, with nothing left behind.
#include "frames_payload.h"
#include "launcher_copy.h"
#include "launcher_run.h"
#include "extraction/frame_extraction.h"
#include "payload/payload_reader.h"
#include "payload_builder.h"
#include "scratch.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <cwchar>

using namespace test_support;

namespace {

// Frames small enough that the test child is cut across many of them.
constexpr std::uint64_t group = 65536;

struct expected_file {
    std::u16string name;
    std::string data;
};

std::vector<payload_file> app_files()
{
    std::string text;
    for (int i = 0; i < 3000; ++i)
        text += "line " + std::to_string(i % 89) + " of a chapter\n";
    return {{u"child.exe", read_file(test_program(L"test_child.exe"))},
            {u"lib\\small.dll", noise(700, 2)},
            {u"lib\\deep\\er\\large.dll", noise(200000, 3)},
            {u"chapter.txt", text},
            {u"empty.txt", ""},
            {u"ui\\main.ui", noise(group - 100, 4)}};
}

launcher_run run_with(const std::string &resource, bool dump_tree = false)
{
    scratch_directory home(L"frames");
    const auto launcher = home.path() / L"quillark.exe";
    stamp_launcher(launcher, 27, resource);
    process_options options;
    if (dump_tree)
        options.environment[L"TEST_CHILD_DUMP_TREE"] = L"1";
    return run_launcher(launcher, {}, options);
}

std::wstring windows_name(const std::u16string &name)
{
    return std::wstring(name.begin(), name.end());
}

TEST(PayloadFrames, TheChildFindsTheSameFilesAsFromOneFrame)
{
    const auto files = app_files();
    const std::string stream = record_stream(files);
    const auto frames = frames_test::grouped_payload(stream, group);
    ASSERT_GE(frames.frame_count(), 8u);
    const std::vector<std::pair<const char *, std::string>> payloads = {
        {"frames", frames.bytes},
        {"one frame", payload_resource(compress_frame(stream, {3, true}))},
    };
    for (const auto &[what, resource] : payloads) {
        SCOPED_TRACE(what);
        const auto run = run_with(resource, true);
        ASSERT_EQ(run.result.exit_code, 0u) << run.result.standard_output;
        ASSERT_TRUE(run.report.valid);
        ASSERT_EQ(run.report.files.size(), files.size());
        for (const auto &file : files) {
            SCOPED_TRACE(testing::PrintToString(windows_name(file.name)));
            const auto found = run.report.files.find(windows_name(file.name));
            ASSERT_NE(found, run.report.files.end());
            EXPECT_EQ(found->second.size, file.data.size());
            EXPECT_EQ(found->second.hash, fnv1a(file.data));
        }
        EXPECT_TRUE(run.left_in_temp.empty()) << testing::PrintToString(run.left_in_temp);
    }
}

TEST(PayloadFrames, EveryDisagreementWithTheIndexEndsTheRunWithNothingLeft)
{
    for (const auto &damage : frames_test::damaged_payloads(record_stream(app_files()), group)) {
        SCOPED_TRACE(damage.what);
        const auto run = run_with(damage.payload);
        EXPECT_EQ(run.result.standard_output, "Error, couldn't decode attached data.\r\n");
        EXPECT_EQ(run.result.exit_code, 2u);
        EXPECT_FALSE(run.report.valid) << "the child ran";
        EXPECT_TRUE(run.left_in_temp.empty()) << testing::PrintToString(run.left_in_temp);
    }
}

// A name given twice ends as its later record, as when the stream is read
// in order, however the frames that hold the two fall among the workers.
TEST(PayloadFrames, ANameGivenTwiceEndsAsItsLaterRecord)
{
    for (const auto &layout : frames_test::names_given_twice(read_file(test_program(L"test_child.exe")))) {
        SCOPED_TRACE(layout.what);
        const auto run = run_with(layout.payload().bytes, true);
        ASSERT_EQ(run.result.exit_code, 0u) << run.result.standard_output;
        ASSERT_TRUE(run.report.valid);
        std::vector<std::wstring> names;
        for (const auto &[name, file] : run.report.files) {
            if (_wcsicmp(name.c_str(), windows_name(layout.later().name).c_str()) == 0)
                names.push_back(name);
        }
        ASSERT_EQ(names.size(), 1u) << testing::PrintToString(names);
        const auto &found = run.report.files.at(names.front());
        EXPECT_EQ(found.size, layout.later().data.size());
        EXPECT_EQ(found.hash, fnv1a(layout.later().data)) << "not the later record's bytes";
        EXPECT_EQ(run.report.files.size(), layout.records.size() - 1);
        EXPECT_TRUE(run.left_in_temp.empty()) << testing::PrintToString(run.left_in_temp);
    }
}

// The reader an upgrade uses: stopped at the start of a frame, it resumes
// at a later one and never decodes those between (here damaged, and
// counted), the stream then going on exactly from there.
TEST(PayloadFramesReader, ResumesAtALaterFrameWithoutDecodingThoseBetween)
{
    const std::string stream = record_stream(app_files());
    auto payload = frames_test::grouped_payload(stream, group);
    std::uint32_t from = 1;
    while (from < payload.frame_count() && payload.entries[from].data_offset != 0)
        ++from;
    const std::uint32_t to = payload.frame_count() - 1;
    ASSERT_GE(to, from + 2) << "the payload needs frames to skip";
    std::size_t offset = payload_format::magic_size;
    for (std::uint32_t k = 0; k < to; ++k) {
        if (k >= from)
            payload.bytes[offset + payload.frames[k].size() / 2] ^= 0x5A;
        offset += payload.frames[k].size();
    }
    const payload_range range = {reinterpret_cast<const unsigned char *>(payload.bytes.data()) + 3,
                                 payload.bytes.size() - 3};
    read_payload_frames(range);
    ASSERT_NE(payload_frames(), nullptr);
    open_payload_reader(range);
    payload_pause_at_frame_ends();
    std::string head(static_cast<std::size_t>(payload.entries[from].stream_offset), '\0');
    payload_read(head.data(), head.size());
    EXPECT_EQ(head, stream.substr(0, head.size()));
    ASSERT_TRUE(payload_stop_at_frame(from));
    payload_resume_at_frame(from, to);
    EXPECT_EQ(payload_stream_position(), payload.entries[to].stream_offset);
    std::string rest(stream.size() - static_cast<std::size_t>(payload.entries[to].stream_offset), '\0');
    payload_read(rest.data(), rest.size());
    EXPECT_EQ(rest, stream.substr(stream.size() - rest.size()));
    finish_payload_frame();  // the last frame ends as its index says, or the process ends here
    EXPECT_EQ(payload_frames_skipped(), to - from);
    close_payload_reader();
}

// The threads that decode frames at once hold their windows together:
// frames whose headers ask for large windows are decoded by fewer threads,
// one at least, as many as fit the launcher's memory.
TEST(PayloadFramesMemory, FramesOfLargeWindowsAreDecodedByFewerThreadsAtOnce)
{
    enum class threads { all, fewer, one };
    struct window_case {
        const char *what;
        int window_log;              // every frame's
        int large_frame;             // this frame's is 2^27 (-1: none)
        bool sized;                  // the headers give the content's size
        threads expected;
    };
    const std::vector<window_case> cases = {
        {"the packer's default window, 4 MiB", 22, -1, false, threads::all},
        {"8 MiB windows", 23, -1, false, threads::fewer},
        {"128 MiB windows, as zstd writes them from a pipe", 27, -1, false, threads::one},
        {"one frame of a 128 MiB window among 4 MiB ones", 22, 3, false, threads::one},
        {"128 MiB windows over frames whose headers give their small sizes", 27, -1, true, threads::all},
    };
    const std::string stream = record_stream(app_files());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const auto payload = frames_test::grouped_payload(stream, group, [&](std::uint32_t k, const std::string &content) {
            return frames_test::windowed_frame(content, static_cast<int>(k) == c.large_frame ? 27 : c.window_log,
                                               c.sized);
        });
        ASSERT_GT(payload.frame_count(), 3u);
        const payload_range range = {reinterpret_cast<const unsigned char *>(payload.bytes.data()) + 3,
                                     payload.bytes.size() - 3};
        read_payload_frames(range);
        ASSERT_NE(payload_frames(), nullptr);
        open_payload_reader(range);
        const int workers = frame_workers_within_memory(max_frame_workers, false);
        // A splash holds its picture beside the workers: never more of them.
        const int beside_splash = frame_workers_within_memory(max_frame_workers, true);
        close_payload_reader();
        EXPECT_LE(beside_splash, workers);
        if (c.window_log == 23)
            EXPECT_LT(beside_splash, workers);
        if (c.expected == threads::all)
            EXPECT_EQ(workers, max_frame_workers);
        else if (c.expected == threads::one)
            EXPECT_EQ(workers, 1);
        else
            EXPECT_TRUE(workers > 1 && workers < max_frame_workers) << workers;
    }
}

}  // namespace
