// Writing and reading the payload's record stream, and its resource framing
// (see payload_format.h). The tools use this; the launcher has its own reader,
// bound by its fixed buffers.
#pragma once

#include "frame_index.h"
#include "payload_format.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace payload_format {

inline void append_u64_le(std::string &out, std::uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

inline void append_code_unit(std::string &out, char16_t unit)
{
    out.push_back(static_cast<char>(unit & 0xFF));
    out.push_back(static_cast<char>(unit >> 8));
}

// A payload record's name and size; its data follows.
inline void append_record_header(std::string &out, const std::u16string &name, std::uint64_t size)
{
    for (char16_t unit : name)
        append_code_unit(out, unit);
    append_code_unit(out, 0);
    append_u64_le(out, size);
}

inline void append_end_record(std::string &out)
{
    append_code_unit(out, 0);
}

// Bytes in the stream of a record header with a name of `name_units`, and of the end record.
inline std::uint64_t record_header_size(std::size_t name_units)
{
    return 2 * (name_units + 1) + 8;
}
constexpr std::uint64_t end_record_size = 2;

inline std::uint64_t read_u64_le(const unsigned char *bytes)
{
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = value << 8 | bytes[i];
    return value;
}

enum class record_header_result {
    record,       // `name` and `size` hold the next record's; its data follows
    end_record,   // the end record: the stream is complete
    ended,        // the stream ended before the end record (at a name, or inside one)
    cut_in_size,  // the stream ended inside a record's size
    name_too_long,  // the name runs past max_name_units; `name` holds its first units
};

// Reads the next record's header through `read(destination, count)`, which
// returns false when the stream ends before `count` more bytes. A name stops
// at the launcher's limit, so that a damaged stream cannot grow it for ever.
template <typename Read>
record_header_result read_record_header(Read &&read, std::u16string &name, std::uint64_t &size)
{
    name.clear();
    for (;;) {
        unsigned char unit[2];
        if (!read(unit, 2))
            return record_header_result::ended;
        const char16_t value = static_cast<char16_t>(unit[0] | unit[1] << 8);
        if (value == 0)
            break;
        if (name.size() == max_name_units)
            return record_header_result::name_too_long;
        name.push_back(value);
    }
    if (name.empty())
        return record_header_result::end_record;
    unsigned char size_bytes[8];
    if (!read(size_bytes, 8))
        return record_header_result::cut_in_size;
    size = read_u64_le(size_bytes);
    return record_header_result::record;
}

// A record's place in the stream: its header's bytes and its data's, the
// end record last (a header of end_record_size, no data).
struct record_span {
    std::uint64_t header = 0;
    std::uint64_t data = 0;
};

// A frame's entry in the record index (see frame_index.h).
struct frame_records {
    std::uint64_t stream_offset = 0;
    std::uint64_t content_size = 0;
    std::uint32_t first_record = 0;
    std::uint32_t record_count = 0;
    std::uint64_t data_offset = 0;
};

// Where the packer cuts the stream: whole records grouped up to `group`
// bytes of content, a record larger than that cut into pieces (its header
// and the first piece filling one group, then a group at a time). A cut
// never falls inside a header nor between a header and its data, since a
// group is far larger than any header. Returns each frame's content size.
inline std::vector<std::uint64_t> group_records(const std::vector<record_span> &records, std::uint64_t group)
{
    std::vector<std::uint64_t> frames;
    std::uint64_t filled = 0;
    for (const record_span &record : records) {
        if (filled > 0 && filled + record.header + record.data > group) {
            frames.push_back(filled);
            filled = 0;
        }
        filled += record.header;
        for (std::uint64_t left = record.data; left > 0;) {
            if (filled >= group) {
                frames.push_back(filled);
                filled = 0;
            }
            const std::uint64_t take = left < group - filled ? left : group - filled;
            filled += take;
            left -= take;
        }
    }
    if (filled > 0)
        frames.push_back(filled);
    return frames;
}

// What the record index says of frames of these content sizes over these
// records, into `entries`. Empty when that is sound; otherwise what is not
// (a frame that starts inside a header or right after it, frames that end
// before or after the record stream does).
inline std::string frames_over_records(const std::vector<record_span> &records,
                                       const std::vector<std::uint64_t> &content_sizes,
                                       std::vector<frame_records> &entries)
{
    entries.clear();
    std::uint64_t stream_length = 0;
    for (const record_span &record : records)
        stream_length += record.header + record.data;
    std::size_t record = 0;        // the record that holds the frame's start
    std::uint64_t record_start = 0;  // where it starts in the stream
    std::uint64_t offset = 0;
    for (std::size_t k = 0; k < content_sizes.size(); ++k) {
        while (record < records.size() && record_start + records[record].header + records[record].data <= offset) {
            record_start += records[record].header + records[record].data;
            ++record;
        }
        if (record == records.size())
            return "frame " + std::to_string(k) + " starts after the record stream's end record";
        frame_records entry;
        entry.stream_offset = offset;
        entry.content_size = content_sizes[k];
        entry.first_record = static_cast<std::uint32_t>(record);
        if (offset > record_start) {
            if (offset <= record_start + records[record].header)
                return "frame " + std::to_string(k) + " starts inside record " + std::to_string(record) + "'s header";
            entry.data_offset = offset - record_start - records[record].header;
        }
        const std::uint64_t end = offset + content_sizes[k];
        std::uint64_t start = record_start;
        for (std::size_t r = record; r < records.size() && start < end; ++r) {
            if (start >= offset)
                ++entry.record_count;
            start += records[r].header + records[r].data;
        }
        entries.push_back(entry);
        offset = end;
    }
    if (offset != stream_length)
        return "the frames hold " + std::to_string(offset) + " bytes, the record stream " +
               std::to_string(stream_length);
    return {};
}

inline void append_u32_le(std::string &out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// The record index, then zstd's seek table (see frame_index.h).
inline std::string frame_index_bytes(const std::vector<frame_records> &entries,
                              const std::vector<std::uint64_t> &compressed_sizes)
{
    const auto frames = static_cast<std::uint32_t>(entries.size());
    std::string out;
    append_u32_le(out, record_index_magic);
    append_u32_le(out, static_cast<std::uint32_t>(record_index_bytes(frames) - skippable_header_size));
    out.append(record_index_tag, sizeof record_index_tag);
    append_u32_le(out, frames);
    for (const frame_records &entry : entries) {
        append_u64_le(out, entry.stream_offset);
        append_u32_le(out, entry.first_record);
        append_u32_le(out, entry.record_count);
        append_u64_le(out, entry.data_offset);
    }
    append_u32_le(out, seek_table_magic);
    append_u32_le(out, static_cast<std::uint32_t>(seek_table_bytes(frames) - skippable_header_size));
    for (std::size_t k = 0; k < entries.size(); ++k) {
        append_u32_le(out, static_cast<std::uint32_t>(compressed_sizes[k]));
        append_u32_le(out, static_cast<std::uint32_t>(entries[k].content_size));
    }
    append_u32_le(out, static_cast<std::uint32_t>(record_index_bytes(frames)));
    append_u32_le(out, 0);
    append_u32_le(out, frames + 1);
    out.push_back('\0');
    append_u32_le(out, seekable_magic);
    return out;
}

// The trailing bytes of a resource that is `resource_size` bytes long in all.
inline std::string trailer(std::uint64_t resource_size)
{
    std::string out(2, '\0');
    append_u64_le(out, resource_size - 8);
    return out;
}

}  // namespace payload_format
