// The pull reader over the compressed record stream.
#include "launcher_copy.h"
#include "launcher_run.h"
#include "payload_builder.h"
#include "payload/payload_digest.h"
#include "platform/forced_paths.h"
#include "payload_format.h"
#include "payload/payload_reader.h"
#include "scratch.h"
#include "windows_process.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

using namespace test_support;

namespace {

// The most that one decoder call is taken to deliver, 128 KiB. The call counts and the places
// where reads are split below rest on it, so it must agree with the size of the reader's output
// area.
constexpr std::size_t area = 131072;

// Borrows the string's bytes without copying them, so the string must stay alive and unchanged
// until the reader is closed.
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
    // The count is taken while the reader is still open, after the last read and before the close.
    if (decoder_calls)
        *decoder_calls = payload_decoder_calls();
    close_payload_reader();
    return out;
}

TEST(PayloadReader, ReadOfNothingCallsNoDecoder)
{
    const std::string frame = compress_frame("abc");
    // Starts at 99 so that the 0 checked below must have been written by the reader's count and
    // cannot be a leftover.
    std::uint64_t calls = 99;
    EXPECT_EQ(read_in_counts(frame, {0, 0}, &calls), "");
    EXPECT_EQ(calls, 0u);
    // A read of nothing must not fetch ahead: of the three reads just the middle one needs the
    // decoder, and the last finds its work done without another call.
    EXPECT_EQ(read_in_counts(frame, {0, 3, 0}, &calls), "abc");
    EXPECT_EQ(calls, 1u);
}

// With its decoding thread, and without (the system has no room for one:
// the main thread decodes).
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
    for (const bool without_threads : {false, true}) {
        SCOPED_TRACE(without_threads ? "on the main thread" : "with the decoding thread");
        forced_paths.no_worker_threads = without_threads;
        for (const auto &counts : splits) {
            std::uint64_t calls = 0;
            EXPECT_EQ(read_in_counts(frame, counts, &calls), content);
            EXPECT_GE(calls, 4u);
        }
        forced_paths.no_worker_threads = false;
    }
}

TEST(PayloadReader, AreaFilledExactlyIsFollowedByAnotherDecoderCall)
{
    const std::string content = noise(area + 10);
    const std::string frame = compress_frame(content);
    std::uint64_t calls = 0;
    // The first read empties the area to its last byte, so the second has to call the decoder
    // again for the remaining 10 bytes. The case after it shows that no such call is made before a
    // read asks for it.
    EXPECT_EQ(read_in_counts(frame, {area, 10}, &calls), content);
    EXPECT_EQ(calls, 2u);

    const std::string exact = noise(area);
    EXPECT_EQ(read_in_counts(compress_frame(exact), {area}, &calls), exact);
    EXPECT_EQ(calls, 1u);
}

TEST(PayloadReader, StopsAtTheEndRecordWithoutLookingAtTrailingBytes)
{
    const std::string content = noise(5000);
    std::string resource = payload_resource(compress_frame(content));
    // The reader starts at the frame, so the three bytes of magic that come before it in a
    // resource are removed; the trailing bytes stay.
    resource.erase(0, 3);
    EXPECT_EQ(read_in_counts(resource, {content.size()}), content);
}

// Failures end the process: they are watched from outside.
struct failing_read {
    const char *what;
    std::string bytes;
    std::vector<std::size_t> counts;
    // How many of the leading counts are delivered before the process ends; the read after them is
    // the one that fails.
    std::size_t reads_that_succeed;
};

TEST(PayloadReaderProcess, DecodeFailuresAreReported)
{
    const std::string blocks = noise(5 * area);
    // Noise does not compress, so cutting 1000 bytes from the end damages the last of the five
    // areas and leaves the first four readable.
    const std::string flushed = compress_frame(blocks, {1, false, 0, area});
    const std::string truncated = flushed.substr(0, flushed.size() - 1000);
    const std::string small = noise(100);
    std::string damaged = compress_frame(small, {3, true});
    // The checksum is the frame's last four bytes. All 100 bytes of content and the checksum are
    // taken in by the same decoder call, so even the first read fails and none counts as
    // delivered.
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
        // The probe reports each finished read on standard error, so this text shows how far it
        // came: the truncated frame must give "read 131072" four times and then stop.
        std::string expected_progress;
        for (std::size_t i = 0; i < c.reads_that_succeed; ++i)
            expected_progress += "read " + std::to_string(c.counts[i]) + "\r\n";
        EXPECT_EQ(result.standard_error, expected_progress);
        EXPECT_EQ(result.exit_code, 2u);
    }
}

// A payload must decode to the end of its frame before the child starts:
// stored blocks decode without complaint when a bit flips, and only the
// checksum or the frame's end tells.
struct frame_block {
    std::size_t content_offset;
    // For type 1 this is the length after decoding; the frame itself holds a single byte for it.
    std::size_t size;
    int type;  // 0 stored, 1 one byte repeated, 2 compressed
};

// The blocks of a frame written by compress_frame (no dictionary, no content size).
std::vector<frame_block> blocks_of(const std::string &frame)
{
    // Uses at(), so a frame that ends too soon throws and does not read past its end.
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(frame.at(at)); };
    const unsigned descriptor = byte(4);
    // Without the single-segment bit the first block header is at offset 6: four bytes of magic,
    // one of descriptor and one of window.
    std::size_t at = 4 + 1 + ((descriptor & 0x20) ? 0 : 1);  // magic, descriptor, window unless single segment
    std::vector<frame_block> blocks;
    for (bool last = false; !last;) {
        // The three bytes are little-endian: bit 0 marks the last block, bits 1 and 2 give the
        // type, the rest the size. Bytes 25 00 00 in hex are 37, which is the last block, type 2,
        // size 4.
        const unsigned header = byte(at) | byte(at + 1) << 8 | byte(at + 2) << 16;
        last = header & 1;
        const int type = static_cast<int>((header >> 1) & 3);
        const std::size_t size = header >> 3;
        blocks.push_back({at + 3, size, type});
        at += 3 + (type == 1 ? 1 : size);
    }
    return blocks;
}

// Works on its own copy and flips one bit in the middle of the first block of that type. Meant for
// types 0 and 2, whose size is the number of bytes present in the frame.
std::string flip_in_block(std::string frame, int type)
{
    for (const auto &block : blocks_of(frame)) {
        if (block.type == type) {
            frame[block.content_offset + block.size / 2] ^= 0x10;
            return frame;
        }
    }
    // A frame without such a block must fail the test loudly; handing it back unchanged would test
    // an undamaged payload.
    throw std::runtime_error("no block of type " + std::to_string(type));
}

std::string magic_and(const std::string &frame, const std::string &after = {})
{
    return std::string(payload_format::magic, payload_format::magic_size) + frame + after;
}

class PayloadIntegrity : public ::testing::Test {
protected:
    // The test child first, then data that zstd stores as it is, then text it compresses.
    static std::string records(const std::string &after_end_record = {})
    {
        // Lines that repeat after 97 numbers compress well, which gives the frame a block of type
        // 2 beside the stored ones from the noise.
        std::string text;
        for (int i = 0; i < 4000; ++i)
            text += "line " + std::to_string(i % 97) + " of a chapter\n";
        return record_stream({{u"child.exe", read_file(test_program(L"test_child.exe"))},
                              {u"stored.png", noise(300000, 9)},
                              {u"chapter.txt", text}}) +
               after_end_record;
    }
    static std::string frame(bool checksum, const std::string &after_end_record = {})
    {
        return compress_frame(records(after_end_record), {3, checksum});
    }
    static launcher_run run(const std::string &resource)
    {
        scratch_directory home(L"integrity");
        const auto launcher = home.path() / L"quillark.exe";
        stamp_launcher(launcher, 27, resource);
        return run_launcher(launcher);
    }
};

TEST_F(PayloadIntegrity, DamagedOrCutFramesNeverReachTheChild)
{
    const std::string checked = frame(true), unchecked = frame(false);
    // The checksum may add bytes after the last block but must not change how the content is
    // divided, so the two sets of cases damage comparable frames.
    ASSERT_EQ(blocks_of(checked).size(), blocks_of(unchecked).size());
    // With a checksum, a cut of 1 byte leaves part of it, 4 bytes remove exactly all of it, and 8
    // reach into the last block. Without one, every cut reaches the last block.
    const std::vector<std::pair<const char *, std::string>> cases = {
        {"a bit flipped in a stored block, with a checksum", magic_and(flip_in_block(checked, 0))},
        {"a bit flipped in a compressed block, with a checksum", magic_and(flip_in_block(checked, 2))},
        {"cut by 1 byte, with a checksum", magic_and(checked.substr(0, checked.size() - 1))},
        {"cut by 4 bytes, with a checksum", magic_and(checked.substr(0, checked.size() - 4))},
        {"cut by 8 bytes, with a checksum", magic_and(checked.substr(0, checked.size() - 8))},
        {"cut by 1 byte, without a checksum", magic_and(unchecked.substr(0, unchecked.size() - 1))},
        {"cut by 4 bytes, without a checksum", magic_and(unchecked.substr(0, unchecked.size() - 4))},
        {"cut by 8 bytes, without a checksum", magic_and(unchecked.substr(0, unchecked.size() - 8))},
    };
    for (const auto &[what, resource] : cases) {
        SCOPED_TRACE(what);
        const auto result = run(resource);
        EXPECT_EQ(result.result.standard_output, "Error, couldn't decode attached data.\r\n");
        EXPECT_EQ(result.result.exit_code, 2u);
        // The child's record comes first and may be whole before the damage is met, so the
        // launcher has to hold back the start until the frame's end has been decoded.
        EXPECT_FALSE(result.report.valid) << "the child ran";
        EXPECT_TRUE(result.left_in_temp.empty()) << testing::PrintToString(result.left_in_temp);
    }
}

TEST_F(PayloadIntegrity, CompleteFramesRunWhateverFollowsTheEndRecordOrTheFrame)
{
    // The 200000 bytes after the end record are more than one decoder area, so reaching the
    // frame's end takes further decoding after the last record. What follows the frame is not
    // decoded, whether it is text or another valid frame.
    const std::vector<std::pair<const char *, std::string>> cases = {
        {"a frame without a checksum", magic_and(frame(false))},
        {"bytes inside the frame after the end record", magic_and(frame(true, noise(200000, 3)))},
        {"the packer's trailing bytes", payload_resource(frame(true))},
        {"other bytes after the frame", magic_and(frame(true), "not a frame at all")},
        {"a second frame after the frame", magic_and(frame(true), compress_frame("more"))},
    };
    for (const auto &[what, resource] : cases) {
        SCOPED_TRACE(what);
        const auto result = run(resource);
        EXPECT_EQ(result.result.exit_code, 0u) << result.result.standard_output;
        EXPECT_TRUE(result.report.valid) << "the child did not run";
    }
}

// The digest of a payload after the image, against the system's own
// SHA-256, for lengths around every block and padding boundary, fed in
// pieces of uneven sizes; on the processor's instructions and, as on a
// processor without them, through the system's cryptography.
TEST(PayloadDigest, IsTheSystemsSha256WhateverThePiecesOnEitherPath)
{
    const std::string bytes = noise(3 * 65536 + 129, 11);
    for (const bool system_path : {false, true})
    for (const std::size_t length : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u, 3u * 65536 + 129}) {
        SCOPED_TRACE(length);
        SCOPED_TRACE(system_path ? "the system's cryptography" : "the processor's instructions");
        forced_paths.no_sha_instructions = system_path;
        unsigned char expected[32] = {};
        BCRYPT_ALG_HANDLE algorithm = nullptr;
        BCRYPT_HASH_HANDLE hash = nullptr;
        ASSERT_GE(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0), 0);
        ASSERT_GE(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0), 0);
        ASSERT_GE(BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char *>(bytes.data())),
                                 static_cast<ULONG>(length), 0),
                  0);
        ASSERT_GE(BCryptFinishHash(hash, expected, sizeof expected, 0), 0);
        BCryptDestroyHash(hash);
        BCryptCloseAlgorithmProvider(algorithm, 0);
        for (const std::size_t piece : {1u, 7u, 64u, 100u, 65536u}) {
            ASSERT_TRUE(begin_payload_digest());
            for (std::size_t at = 0; at < length; at += piece)
                add_to_payload_digest(bytes.data() + at, std::min(piece, length - at));
            EXPECT_TRUE(payload_digest_is(expected)) << "in pieces of " << piece;
        }
        unsigned char other[32];
        std::memcpy(other, expected, sizeof other);
        other[31] ^= 1;
        ASSERT_TRUE(begin_payload_digest());
        add_to_payload_digest(bytes.data(), length);
        EXPECT_FALSE(payload_digest_is(other));
        forced_paths.no_sha_instructions = false;
    }
}

}  // namespace
