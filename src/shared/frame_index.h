// A payload of independent frames and the index behind them, as the packer
// writes it and the launcher and the tools read it (see payload_format.h).
//
// By default the packer cuts the record stream into independent zstd
// frames, each of whole records grouped up to a chosen content size (a
// record larger than that is cut into pieces of it), so that frames decode
// side by side and an upgrade decodes only those it needs. A streaming
// reader goes from one frame into the next and skips skippable frames, so
// the frames read, one after the other, give the record stream exactly as
// one frame does; the index is for readers that want more.
//
// After the magic the payload is then zstd's seekable format:
//   frame 0 .. frame N-1     independent zstd frames; their contents, back
//                            to back, are the record stream
//   record index             a skippable frame of our own (below)
//   seek table               zstd's seek table (a skippable frame with
//                            magic seek_table_magic), whose footer ends the
//                            payload: no trailing bytes follow
// The seek table lists N + 1 frames (the record index is the last, with a
// content size of 0), 8 bytes each, without checksums (every data frame
// carries its own):
//   compressed size  u32 LE
//   content size     u32 LE
// and ends with its footer: the number of frames, N + 1 (u32 LE), a descriptor
// byte of 0, and seekable_magic (u32 LE).
//
// The record index says what the seek table cannot: where each frame lies
// in the record stream and which records it holds.
//   magic            u32 LE record_index_magic (a skippable frame)
//   size             u32 LE 8 + 24 N, the bytes that follow
//   tag              "QJXR"
//   frame count      u32 LE N
//   N entries of 24 bytes:
//     stream offset  u64 LE where the frame's content starts in the record stream
//     first record   u32 LE the record (counted from 0, the end record too)
//                    that the frame's first byte belongs to
//     record count   u32 LE records whose header starts in the frame
//     data offset    u64 LE bytes of the first record's data before the
//                    frame; 0 when the frame starts at that record's header
// A frame never starts or ends inside a record's header, nor between a
// header and its data; the last frame ends with the end record. The record
// stream stays the truth: readers check each frame's content against its
// entry, and any disagreement is a damaged payload.
#pragma once

#include <cstddef>
#include <cstdint>

namespace payload_format {

constexpr std::uint32_t skippable_magic_low = 0x184D2A50;  // zstd's skippable frames: 0x184D2A50..5F
constexpr std::uint32_t seek_table_magic = 0x184D2A5E;
constexpr std::uint32_t seekable_magic = 0x8F92EAB1;
constexpr std::uint32_t record_index_magic = 0x184D2A5A;
constexpr char record_index_tag[4] = {'Q', 'J', 'X', 'R'};

constexpr std::size_t skippable_header_size = 8;
constexpr std::size_t seek_entry_size = 8;
constexpr std::size_t seek_footer_size = 9;
constexpr std::size_t record_entry_size = 24;

// More frames than this is no payload of ours (5 GB in 8 MiB frames is 600);
// the launcher holds the index of a payload after its image in memory.
constexpr std::uint32_t max_frames = 1u << 16;

// The packer's default group: as fast as smaller frames on eight cores, and
// on a product-sized folder within 10 % of one frame's size (4 MiB: 13 %,
// 16 MiB: 7 %; the README has the curve).
constexpr std::uint64_t default_frame_content = 8ull << 20;
constexpr std::uint64_t min_frame_content = 64ull << 10;
constexpr std::uint64_t max_frame_content = 1ull << 30;

// Bytes in the stream of a record header with a name of `name_units`.
constexpr std::uint64_t record_header_bytes(std::uint64_t name_units)
{
    return 2 * (name_units + 1) + 8;
}

// Bytes of the record index and the seek table for N frames, which end the payload.
constexpr std::uint64_t record_index_bytes(std::uint64_t frames)
{
    return skippable_header_size + 8 + record_entry_size * frames;
}
constexpr std::uint64_t seek_table_bytes(std::uint64_t frames)
{
    return skippable_header_size + seek_entry_size * (frames + 1) + seek_footer_size;
}
constexpr std::uint64_t index_bytes(std::uint64_t frames)
{
    return record_index_bytes(frames) + seek_table_bytes(frames);
}

inline std::uint32_t index_u32(const unsigned char *bytes)
{
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

inline std::uint64_t index_u64(const unsigned char *bytes)
{
    return static_cast<std::uint64_t>(index_u32(bytes)) | static_cast<std::uint64_t>(index_u32(bytes + 4)) << 32;
}

// One frame, as the index describes it.
struct frame_entry {
    std::uint64_t compressed_offset;  // within the compressed data (after the magic)
    std::uint32_t compressed_size;
    std::uint32_t content_size;
    std::uint64_t stream_offset;
    std::uint32_t first_record;
    std::uint32_t record_count;
    std::uint64_t data_offset;
};

// The index, read in place: `bytes` holds its last index_bytes(frame_count)
// bytes (the record index, then the seek table).
struct frame_index {
    const unsigned char *bytes = nullptr;
    std::uint32_t frame_count = 0;
    std::uint64_t frames_bytes = 0;  // the data frames' compressed bytes: where the record index starts
    std::uint64_t stream_bytes = 0;  // the record stream's length
};

enum class index_found {
    none,     // no seek table ends the data: one frame, read as it always was
    frames,   // an index whose every part agrees with the others
    damaged,  // a seek table ends the data, but the index does not hold together
};

// From the last seek_footer_size bytes of the compressed data: how many
// data frames the seek table claims (it lists the record index too), or 0
// when no seek table ends the data or it lists no data frame.
inline std::uint32_t frames_claimed(const unsigned char *footer)
{
    const std::uint32_t listed = index_u32(footer);
    if (index_u32(footer + 5) != seekable_magic || listed < 2)
        return 0;
    return listed - 1;
}

inline const unsigned char *record_entry_at(const frame_index &index, std::uint32_t frame)
{
    return index.bytes + skippable_header_size + 8 + std::size_t{record_entry_size} * frame;
}

inline const unsigned char *seek_entry_at(const frame_index &index, std::uint32_t frame)
{
    return index.bytes + record_index_bytes(index.frame_count) + skippable_header_size +
           std::size_t{seek_entry_size} * frame;
}

// The entry of `frame`, its compressed offset summed from the frames before
// it; `compressed_offset` is the caller's running sum, so a walk in order
// costs nothing more.
inline frame_entry frame_at(const frame_index &index, std::uint32_t frame, std::uint64_t compressed_offset)
{
    const unsigned char *seek = seek_entry_at(index, frame);
    const unsigned char *record = record_entry_at(index, frame);
    return frame_entry{compressed_offset,       index_u32(seek),        index_u32(seek + 4),
                       index_u64(record),       index_u32(record + 8),  index_u32(record + 12),
                       index_u64(record + 16)};
}

// The last record that `frame` touches: the last whose header it holds, or
// the one it continues when it holds no header.
inline std::uint64_t last_record_of(const frame_entry &frame)
{
    const std::uint64_t first_header = frame.first_record + (frame.data_offset > 0 ? 1u : 0u);
    return frame.record_count > 0 ? first_header + frame.record_count - 1 : frame.first_record;
}

// Checks the index that ends `data_length` bytes of compressed data, given
// its last `tail_length` bytes at `tail` (at least index_bytes of the
// claimed frames). Everything the index says of itself must agree: the
// frames' compressed sizes add up to where the index starts, their stream
// offsets follow from their content sizes, and the records they hold follow
// from one frame to the next. Whether the frames decode to what it says is
// for the reader to check as it decodes.
inline index_found read_frame_index(const unsigned char *tail, std::uint64_t tail_length, std::uint64_t data_length,
                                    frame_index &index)
{
    index = frame_index{};
    if (tail_length < seek_footer_size || data_length < tail_length)
        return index_found::none;
    const unsigned char *footer = tail + tail_length - seek_footer_size;
    const std::uint32_t frames = frames_claimed(footer);
    if (index_u32(footer + 5) != seekable_magic)
        return index_found::none;
    if (frames == 0 || frames > max_frames || footer[4] != 0)
        return index_found::damaged;
    const std::uint64_t bytes = index_bytes(frames);
    if (bytes > tail_length)
        return index_found::damaged;
    index.bytes = tail + tail_length - bytes;
    index.frame_count = frames;
    index.frames_bytes = data_length - bytes;

    const unsigned char *seek_table = index.bytes + record_index_bytes(frames);
    if (index_u32(seek_table) != seek_table_magic ||
        index_u32(seek_table + 4) != seek_table_bytes(frames) - skippable_header_size)
        return index_found::damaged;
    if (index_u32(index.bytes) != record_index_magic ||
        index_u32(index.bytes + 4) != record_index_bytes(frames) - skippable_header_size ||
        index.bytes[8] != record_index_tag[0] || index.bytes[9] != record_index_tag[1] ||
        index.bytes[10] != record_index_tag[2] || index.bytes[11] != record_index_tag[3] ||
        index_u32(index.bytes + 12) != frames)
        return index_found::damaged;
    const unsigned char *own = seek_entry_at(index, frames);
    if (index_u32(own) != record_index_bytes(frames) || index_u32(own + 4) != 0)
        return index_found::damaged;

    std::uint64_t compressed = 0, stream = 0;
    frame_entry previous = {};
    for (std::uint32_t k = 0; k < frames; ++k) {
        const frame_entry frame = frame_at(index, k, compressed);
        if (frame.compressed_size == 0 || frame.content_size == 0 || frame.stream_offset != stream)
            return index_found::damaged;
        if (frame.record_count == 0 && frame.data_offset == 0)
            return index_found::damaged;  // a frame at a header holds that header
        if (k == 0) {
            if (frame.first_record != 0 || frame.data_offset != 0)
                return index_found::damaged;
        } else {
            const std::uint64_t last = last_record_of(previous);
            const bool continues = frame.data_offset > 0;
            if (frame.first_record != (continues ? last : last + 1))
                return index_found::damaged;
            // A frame within one record's data is followed by the rest of it.
            if (continues && previous.record_count == 0 &&
                frame.data_offset != previous.data_offset + previous.content_size)
                return index_found::damaged;
        }
        compressed += frame.compressed_size;
        stream += frame.content_size;
        previous = frame;
    }
    if (compressed != index.frames_bytes)
        return index_found::damaged;
    index.stream_bytes = stream;
    return index_found::frames;
}

}  // namespace payload_format
