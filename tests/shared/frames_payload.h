// Payloads of independent frames made by tests, whole or damaged in one
// place, for the packer's tests and the launcher's alike.
#pragma once

#include "frame_index.h"
#include "record_stream.h"

#include <zstd.h>

#include <functional>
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

// `size` bytes that do not compress away, the same for the same seed.
inline std::string filler(std::size_t size, std::uint32_t seed)
{
    std::string bytes(size, '\0');
    std::uint32_t state = seed * 2654435761u + 1;
    for (char &byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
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

// `compress` makes frame k of its content, when given.
inline frames_payload make_frames_payload(
    const std::string &stream, const std::vector<std::uint64_t> &content_sizes,
    const std::vector<payload_format::frame_records> *claimed = nullptr,
    const std::function<std::string(std::uint32_t k, const std::string &content)> &compress = {})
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
        const std::string content = stream.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(size));
        const auto k = static_cast<std::uint32_t>(payload.frames.size());
        payload.frames.push_back(compress ? compress(k, content) : compressed(content));
        payload.bytes += payload.frames.back();
        sizes.push_back(payload.frames.back().size());
        at += size;
    }
    payload.bytes += payload_format::frame_index_bytes(payload.entries, sizes);
    return payload;
}

// The packer's own grouping of `stream` into frames of `group` bytes.
inline frames_payload grouped_payload(
    const std::string &stream, std::uint64_t group,
    const std::function<std::string(std::uint32_t k, const std::string &content)> &compress = {})
{
    return make_frames_payload(stream, payload_format::group_records(spans_of(stream), group), nullptr, compress);
}

// A frame whose header asks for a window of 2^window_log: without its
// content size, as zstd writes from a pipe, the decoder holds the whole
// window; with it (`sized`), only the content.
inline std::string windowed_frame(const std::string &content, int window_log, bool sized)
{
    ZSTD_CCtx *context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 1);
    ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, window_log);
    ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
    std::string frame(ZSTD_compressBound(content.size()) + 64, '\0');
    ZSTD_outBuffer out = {frame.data(), frame.size(), 0};
    ZSTD_inBuffer in = {content.data(), content.size(), 0};
    if (sized)
        ZSTD_CCtx_setPledgedSrcSize(context, content.size());
    // Given in two calls, the content's size stays unknown unless pledged.
    std::size_t left = ZSTD_compressStream2(context, &out, &in, ZSTD_e_continue);
    ZSTD_inBuffer none = {nullptr, 0, 0};
    while (!ZSTD_isError(left) && (left = ZSTD_compressStream2(context, &out, &none, ZSTD_e_end)) > 0 &&
           !ZSTD_isError(left)) {
    }
    ZSTD_freeCCtx(context);
    if (ZSTD_isError(left))
        throw std::runtime_error(ZSTD_getErrorName(left));
    frame.resize(out.pos);
    return frame;
}

struct frames_damage {
    const char *what;
    std::string payload;
    std::string fault;
};

// Each damage that an index or its frames can carry, one at a time, to a
// payload of `stream` in frames of `group` bytes: `fault` is what verify
// says of it. The stream needs a record larger than a group, and a third
// record.
inline std::vector<frames_damage> damaged_payloads(const std::string &stream, std::uint64_t group)
{
    const frames_payload good = grouped_payload(stream, group);
    std::vector<frames_damage> cases;
    const auto edited = [&](const char *what, const char *fault, auto edit) {
        frames_payload damaged = good;
        edit(damaged);
        cases.push_back({what, damaged.bytes, fault});
    };
    edited("a frame's compressed size", "does not hold together",
           [](frames_payload &p) { p.put_u32(p.seek_entry(1), static_cast<std::uint32_t>(p.frames[1].size() + 1)); });
    edited("a frame's offset in the record stream", "does not hold together",
           [](frames_payload &p) { p.put_u64(p.record_entry(2), p.entries[2].stream_offset + 1); });
    edited("a record count", "does not hold together",
           [](frames_payload &p) { p.put_u32(p.record_entry(0) + 12, p.entries[0].record_count + 1); });
    edited("the record index's tag", "does not hold together",
           [](frames_payload &p) { p.bytes[p.record_entry(0) - 8] = 'X'; });

    // A frame that decodes to more, or less, than its index says, the index
    // holding together otherwise: the boundary moves by a byte within the
    // large record's data.
    std::vector<std::uint64_t> sizes = payload_format::group_records(spans_of(stream), group);
    std::size_t inside = 0;
    while (good.entries[inside + 1].data_offset == 0)
        ++inside;
    for (const int by : {-1, +1}) {
        std::vector<std::uint64_t> claimed_sizes = sizes;
        claimed_sizes[inside] += by;
        claimed_sizes[inside + 1] -= by;
        std::vector<payload_format::frame_records> claimed;
        if (!payload_format::frames_over_records(spans_of(stream), claimed_sizes, claimed).empty())
            throw std::runtime_error("the moved boundary must stay inside the record's data");
        cases.push_back({by < 0 ? "a frame that decodes to more than its index says"
                                : "a frame that decodes to less than its index says",
                         make_frames_payload(stream, sizes, &claimed).bytes,
                         "frame " + std::to_string(inside) + " is"});
    }

    // A boundary inside the third record's header, which the index says is
    // inside its data.
    const auto spans = spans_of(stream);
    const std::uint64_t header_start = spans[0].header + spans[0].data + spans[1].header + spans[1].data;
    std::vector<std::uint64_t> in_header = {header_start + 5, stream.size() - header_start - 5};
    std::vector<payload_format::frame_records> claimed(2);
    const auto after_third = static_cast<std::uint32_t>(spans.size() - 3);
    claimed[0] = {0, in_header[0], 0, 3, 0};
    claimed[1] = {in_header[0], in_header[1], 2, after_third, 7};
    cases.push_back({"a frame boundary inside a record header",
                     make_frames_payload(stream, in_header, &claimed).bytes, "header"});

    // The last frame cut short, the index saying so.
    frames_payload cut = good;
    const std::uint32_t last = cut.frame_count() - 1;
    const std::size_t last_end = cut.bytes.size() - payload_format::index_bytes(cut.frame_count());
    cut.bytes.erase(last_end - 6, 6);
    cut.put_u32(cut.seek_entry(last), static_cast<std::uint32_t>(cut.frames[last].size() - 6));
    cases.push_back({"a truncated last frame", cut.bytes, "cut short"});

    // An index that holds together by its own rules but misplaces the
    // records: frame 0 claims a header more than it holds, and every later
    // frame's first record moves up by one to match.
    frames_payload shifted = good;
    shifted.put_u32(shifted.record_entry(0) + 12, good.entries[0].record_count + 1);
    for (std::uint32_t k = 1; k < shifted.frame_count(); ++k)
        shifted.put_u32(shifted.record_entry(k) + 8, good.entries[k].first_record + 1);
    cases.push_back({"an index that holds together but misplaces the records", shifted.bytes, "frame 0 holds records"});

    // The streams below keep the first record (the child) and put their own after it.
    const std::string first = stream.substr(0, static_cast<std::size_t>(spans[0].header + spans[0].data));

    // A record that says it is far larger than the stream, cut after a
    // large piece of it; the index says the next frame continues it just
    // before that claimed end, past what any file system holds, and not
    // where the piece ends. Nothing is written there before the lie shows.
    {
        constexpr std::uint64_t claimed = 1ull << 60;
        std::string huge;
        payload_format::append_record_header(huge, u"huge.bin", claimed);
        huge += filler(4 << 20, 3);
        std::string tail(64, 'T');
        payload_format::append_end_record(tail);
        std::vector<payload_format::frame_records> entries = {
            {0, first.size(), 0, 1, 0},
            {first.size(), huge.size(), 1, 1, 0},
            {first.size() + huge.size(), tail.size(), 1, 1, claimed - 64}};
        cases.push_back({"a continuing frame's data offset made up by the index",
                         make_frames_payload(first + huge + tail, {first.size(), huge.size(), tail.size()}, &entries)
                             .bytes,
                         "the stream ends inside the file's data"});
    }

    // The index puts frame 1's start at a record's header where it starts
    // inside the data of the record before, data that reads as a record and
    // then as a name past the launcher's buffer.
    {
        std::string data;
        payload_format::append_record_header(data, u"x.txt", group);
        data += filler(static_cast<std::size_t>(group), 4);
        data += std::string(2 * (payload_format::max_name_units + 100), 'A');
        std::string head = first;
        payload_format::append_record_header(head, u"big.bin", data.size());
        payload_format::append_end_record(data);
        std::vector<payload_format::frame_records> entries = {{0, head.size(), 0, 2, 0},
                                                              {head.size(), data.size(), 2, 1, 0}};
        cases.push_back({"an index that starts a frame at a header inside a record's data",
                         make_frames_payload(head + data, {head.size(), data.size()}, &entries).bytes,
                         "frame 1 starts inside record 1's header"});
    }
    return cases;
}

// A file's name and bytes, a record of a stream.
struct named_bytes {
    std::u16string name;
    std::string data;
};

// The record stream of `records` (each with a `name` and its `data`), then the end record.
template <typename Record>
std::string stream_of(const std::vector<Record> &records)
{
    std::string stream;
    for (const auto &record : records) {
        payload_format::append_record_header(stream, record.name, record.data.size());
        stream += record.data;
    }
    payload_format::append_end_record(stream);
    return stream;
}

// A name given twice, in frames that are decoded side by side: `records`
// (the first one `first_file`, the child), their frames ending after the
// records `frame_ends` counts (the last frame holds the rest), or grouped
// as the packer groups them when it is empty. What stands of the name at
// the end is the later record's data; its spelling, when the two differ in
// letter case, is either one's.
struct name_given_twice {
    const char *what;
    std::vector<named_bytes> records;
    std::vector<std::size_t> frame_ends;

    const named_bytes &later() const { return records.back(); }

    frames_payload payload(std::uint64_t group = 65536) const
    {
        const std::string stream = stream_of(records);
        if (frame_ends.empty())
            return grouped_payload(stream, group);
        const auto spans = spans_of(stream);
        std::vector<std::uint64_t> sizes;
        std::size_t record = 0;
        std::uint64_t total = 0;
        for (const std::size_t end : frame_ends) {
            std::uint64_t size = 0;
            for (; record < end; ++record)
                size += spans[record].header + spans[record].data;
            sizes.push_back(size);
            total += size;
        }
        sizes.push_back(stream.size() - total);
        return make_frames_payload(stream, sizes);
    }
};

inline std::vector<name_given_twice> names_given_twice(const std::string &first_file)
{
    std::string earlier;
    while (earlier.size() < 60000)
        earlier += "EARLIER record ";
    const std::string later = "LATER record\n";
    const auto with = [&](std::vector<named_bytes> rest) {
        rest.insert(rest.begin(), named_bytes{u"child.exe", first_file});
        return rest;
    };
    return {
        {"the later record in the next frame, the earlier one behind 4 MiB of its own frame",
         with({{u"big.bin", filler(4 << 20, 5)}, {u"dup.txt", earlier}, {u"dup.txt", later}}),
         {3}},
        {"both written at once, the earlier one the larger",
         with({{u"dup.txt", std::string(4 << 20, 'E')}, {u"noise.bin", filler(1 << 20, 6)}, {u"dup.txt", later}}),
         {2}},
        {"the later record cut across frames",
         with({{u"lib\\dup.dll", earlier}, {u"pad.bin", filler(300000, 7)}, {u"lib\\dup.dll", filler(200000, 8)}}),
         {}},
        {"the same name in another letter case",
         with({{u"big.bin", filler(2 << 20, 9)}, {u"Dup.txt", earlier}, {u"DUP.TXT", later}}),
         {3}},
        {"both in one frame",
         with({{u"dup.txt", earlier}, {u"dup.txt", later}}),
         {3}},
    };
}

}  // namespace frames_test
