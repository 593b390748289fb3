// The pull reader over the compressed record stream.
#include "launcher_copy.h"
#include "payload_builder.h"
#include "payload_reader.h"
#include "scratch.h"
#include "windows_process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace test_support;

namespace {

constexpr std::size_t area = 131072;

payload_range range_of(const std::string &bytes)
{
    return payload_range{reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size()};
}

// Opens the reader on `frame`, reads `counts` in turn and returns what came out.
std::string read_in_counts(const std::string &frame, const std::vector<std::size_t> &counts,
                           std::uint64_t *decoder_calls = nullptr)
{
    open_payload_reader(range_of(frame));
    std::string out;
    for (std::size_t count : counts) {
        std::string piece(count, '\0');
        payload_read(piece.data(), count);
        out += piece;
    }
    if (decoder_calls)
        *decoder_calls = payload_decoder_calls();
    close_payload_reader();
    return out;
}

TEST(PayloadReader, ReadOfNothingCallsNoDecoder)
{
    const std::string frame = compress_frame("abc");
    std::uint64_t calls = 99;
    EXPECT_EQ(read_in_counts(frame, {0, 0}, &calls), "");
    EXPECT_EQ(calls, 0u);
    EXPECT_EQ(read_in_counts(frame, {0, 3, 0}, &calls), "abc");
    EXPECT_EQ(calls, 1u);
}

TEST(PayloadReader, DeliversTheStreamInOrderWhateverTheReadSizes)
{
    const std::string content = noise(3 * area + 12345);
    const std::string frame = compress_frame(content);
    const std::vector<std::vector<std::size_t>> splits = {
        {area - 1000, 2000, content.size() - area - 1000},  // spans two decoder outputs
        {content.size()},                                    // one read over several outputs
        {1, 7, area, 2 * area - 8, 12345},
        {2, 8, 2, 2, content.size() - 14},
    };
    for (const auto &counts : splits) {
        std::uint64_t calls = 0;
        EXPECT_EQ(read_in_counts(frame, counts, &calls), content);
        EXPECT_GE(calls, 4u);
    }
}

TEST(PayloadReader, AreaFilledExactlyIsFollowedByAnotherDecoderCall)
{
    const std::string content = noise(area + 10);
    const std::string frame = compress_frame(content);
    std::uint64_t calls = 0;
    EXPECT_EQ(read_in_counts(frame, {area, 10}, &calls), content);
    EXPECT_EQ(calls, 2u);

    const std::string exact = noise(area);
    EXPECT_EQ(read_in_counts(compress_frame(exact), {area}, &calls), exact);
    EXPECT_EQ(calls, 1u);
}

TEST(PayloadReader, StopsAsksAtTheEndRecordWithoutLookingAtTrailingBytes)
{
    const std::string content = noise(5000);
    std::string resource = payload_resource(compress_frame(content));
    resource.erase(0, 3);
    EXPECT_EQ(read_in_counts(resource, {content.size()}), content);
}

// Failures end the process: they are watched from outside.
struct failing_read {
    const char *what;
    std::string bytes;
    std::vector<std::size_t> counts;
    std::size_t reads_that_succeed;
};

TEST(PayloadReaderProcess, DecodeFailuresAreReported)
{
    const std::string blocks = noise(5 * area);
    const std::string flushed = compress_frame(blocks, {1, false, 0, area});
    const std::string truncated = flushed.substr(0, flushed.size() - 1000);
    const std::string small = noise(100);
    std::string damaged = compress_frame(small, {3, true});
    damaged[damaged.size() - 2] ^= 0x20;  // inside the content checksum
    std::string with_trailer = payload_resource(compress_frame(small));
    with_trailer.erase(0, 3);

    const std::vector<failing_read> cases = {
        {"truncated frame", truncated, {area, area, area, area, area}, 4},
        {"past the frame, nothing after it", compress_frame(small), {100, 1}, 1},
        {"past the frame, trailing bytes after it", with_trailer, {100, 1}, 1},
        {"past an area filled exactly", compress_frame(noise(area)), {area, 1}, 1},
        {"empty range", "", {1}, 0},
        {"not a frame", "this is not zstd", {1}, 0},
        {"window above 128 MiB", compress_frame(blocks, {1, false, 28, area}), {1}, 0},
        {"damaged frame with a checksum", damaged, {100}, 0},
    };
    scratch_directory files(L"frames");
    process_options options;
    options.current_directory = files.str();
    const auto probe = test_program(L"launcher_probe.exe").wstring();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(files.path() / L"frame.bin", c.bytes);
        std::wstring line = quoted(probe) + L" read frame.bin";
        for (std::size_t count : c.counts)
            line += L" " + std::to_wstring(count);
        const auto result = run_process(probe, line, options);
        EXPECT_EQ(result.standard_output, "Error, couldn't decode attached data.\r\n");
        std::string expected_progress;
        for (std::size_t i = 0; i < c.reads_that_succeed; ++i)
            expected_progress += "read " + std::to_string(c.counts[i]) + "\r\n";
        EXPECT_EQ(result.standard_error, expected_progress);
        EXPECT_EQ(result.exit_code, 2u);
    }
}

}  // namespace
