// Payloads of independent frames made by tests, whole or damaged in one
// place, for the packer's tests and the launcher's alike.
#pragma once

#include "frame_index.h"
#include "record_stream.h"

#include <zstd.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace frames_test {

// The spans of a well-formed record stream's records, the end record last.
inline std::vector<payload_format::record_span> spans_of(const std::string &stream)
{
    std::vector<payload_format::record_span> spans;
    std::size_t at = 0;
    for (;;) {
        std::size_t units = 0;
        while (stream[at + 2 * units] != 0 || stream[at + 2 * units + 1] != 0)
            ++units;
        if (units == 0) {
            spans.push_back({payload_format::end_record_size, 0});
            return spans;
        }
        const std::uint64_t header = payload_format::record_header_size(units);
        const std::uint64_t size =
            payload_format::read_u64_le(reinterpret_cast<const unsigned char *>(stream.data()) + at + 2 * (units + 1));
        spans.push_back({header, size});
        at += static_cast<std::size_t>(header + size);
    }
}

inline std::string compressed(const std::string &content, bool checksum = true)
{
    ZSTD_CCtx *context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 3);
    ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, checksum ? 1 : 0);
    std::string frame(ZSTD_compressBound(content.size()), '\0');
    const std::size_t size = ZSTD_compress2(context, frame.data(), frame.size(), content.data(), content.size());
    ZSTD_freeCCtx(context);
    if (ZSTD_isError(size))
        throw std::runtime_error(ZSTD_getErrorName(size));
    frame.resize(size);
    return frame;
}

// A payload as the packer lays it out: "QJX", `stream` cut into frames of
// `content_sizes`, and an index that says what `entries` say (the true
// entries when none are given).
struct frames_payload {
    std::string bytes;
    std::vector<payload_format::frame_records> entries;
    std::vector<std::string> frames;  // each frame's compressed bytes

    std::uint32_t frame_count() const { return static_cast<std::uint32_t>(entries.size()); }

    // Where the fields of frame k's entries stand in `bytes`.
    std::size_t seek_entry(std::uint32_t k) const
    {
        return bytes.size() - payload_format::seek_footer_size - payload_format::seek_entry_size * (frame_count() + 1) +
               payload_format::seek_entry_size * k;
    }
    std::size_t record_entry(std::uint32_t k) const
    {
        return bytes.size() - payload_format::index_bytes(frame_count()) + payload_format::skippable_header_size + 8 +
               payload_format::record_entry_size * k;
    }
    void put_u32(std::size_t at, std::uint32_t value)
    {
        for (int i = 0; i < 4; ++i)
            bytes[at + i] = static_cast<char>(value >> (8 * i) & 0xFF);
    }
    void put_u64(std::size_t at, std::uint64_t value)
    {
        put_u32(at, static_cast<std::uint32_t>(value));
        put_u32(at + 4, static_cast<std::uint32_t>(value >> 32));
    }
};

inline frames_payload make_frames_payload(const std::string &stream, const std::vector<std::uint64_t> &content_sizes,
                                          const std::vector<payload_format::frame_records> *claimed = nullptr)
{
    frames_payload payload;
    if (claimed) {
        payload.entries = *claimed;
    } else {
        const std::string fault = payload_format::frames_over_records(spans_of(stream), content_sizes, payload.entries);
        if (!fault.empty())
            throw std::runtime_error(fault);
    }
    payload.bytes.assign(payload_format::magic, payload_format::magic_size);
    std::vector<std::uint64_t> sizes;
    std::uint64_t at = 0;
    for (const std::uint64_t size : content_sizes) {
        payload.frames.push_back(compressed(stream.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(size))));
        payload.bytes += payload.frames.back();
        sizes.push_back(payload.frames.back().size());
        at += size;
    }
    payload.bytes += payload_format::frame_index_bytes(payload.entries, sizes);
    return payload;
}

// The packer's own grouping of `stream` into frames of `group` bytes.
inline frames_payload grouped_payload(const std::string &stream, std::uint64_t group)
{
    return make_frames_payload(stream, payload_format::group_records(spans_of(stream), group));
}

}  // namespace frames_test
