// Files crafted byte by byte for the packer's tests: payloads, PNG images
// and icon files, well formed or damaged in one chosen way.
#pragma once

#include "packer_fixture.h"
#include "payload_format.h"
#include "record_stream.h"

#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace packer_test {

inline std::string frame_of(const std::string &content, bool checksum = true)
{
    ZSTD_CCtx *context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, checksum ? 1 : 0);
    std::string frame(ZSTD_compressBound(content.size()), '\0');
    const std::size_t size = ZSTD_compress2(context, frame.data(), frame.size(), content.data(), content.size());
    ZSTD_freeCCtx(context);
    frame.resize(size);
    return frame;
}

inline std::string resource_of(const std::string &frame)
{
    std::string resource = "QJX" + frame;
    return resource + payload_format::trailer(resource.size() + payload_format::trailer_size);
}

inline std::string stream_of(const std::vector<std::pair<std::u16string, std::string>> &files, bool end_record = true)
{
    std::string stream;
    for (const auto &[name, data] : files) {
        payload_format::append_record_header(stream, name, data.size());
        stream += data;
    }
    if (end_record)
        payload_format::append_end_record(stream);
    return stream;
}

inline void put_be32(std::string &bytes, std::uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes += static_cast<char>(value >> shift & 0xFF);
}

inline void put_le(std::string &bytes, std::uint64_t value, int size)
{
    for (int i = 0; i < size; ++i)
        bytes += static_cast<char>(value >> (8 * i) & 0xFF);
}

inline std::string png_chunk(const char *type, const std::string &data)
{
    std::string chunk;
    put_be32(chunk, static_cast<std::uint32_t>(data.size()));
    const std::string body = std::string(type, 4) + data;
    chunk += body;
    put_be32(chunk, static_cast<std::uint32_t>(
                        crc32(0, reinterpret_cast<const Bytef *>(body.data()), static_cast<uInt>(body.size()))));
    return chunk;
}

inline std::string zlib_of(const std::string &raw)
{
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef *>(out.data()), &size, reinterpret_cast<const Bytef *>(raw.data()),
              static_cast<uLong>(raw.size()), 9);
    out.resize(size);
    return out;
}

// A PNG whose header says `width` × `height` (8-bit RGBA) and whose image
// data is `raw` (filter bytes and pixels) compressed: raw of the right size
// makes a valid image, of another size a damaged one or a bomb.
inline std::string png_with_data(std::uint32_t width, std::uint32_t height, const std::string &raw)
{
    std::string header;
    put_be32(header, width);
    put_be32(header, height);
    header += std::string("\x08\x06\x00\x00\x00", 5);
    return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", header) + png_chunk("IDAT", zlib_of(raw)) +
           png_chunk("IEND", "");
}

// A valid `width` × `height` PNG of one opaque colour.
inline std::string solid_png(std::uint32_t width, std::uint32_t height)
{
    std::string row(1 + 4 * std::size_t{width}, '\x7f');
    row[0] = '\0';  // no filter
    std::string raw;
    for (std::uint32_t y = 0; y < height; ++y)
        raw += row;
    return png_with_data(width, height, raw);
}

struct ico_entry {
    std::uint32_t offset, size;  // as the directory states them
    std::uint16_t planes = 0, bits = 0;
};

// An .ico of `entries` with `images` appended after the directory (offsets
// are the caller's, relative to the file's start).
inline std::string ico_file(const std::vector<ico_entry> &entries, const std::string &images)
{
    std::string ico;
    put_le(ico, 0, 2);
    put_le(ico, 1, 2);
    put_le(ico, entries.size(), 2);
    for (const auto &e : entries) {
        ico += std::string("\x20\x20\x00\x00", 4);  // 32 × 32, no palette
        put_le(ico, e.planes, 2);
        put_le(ico, e.bits, 2);
        put_le(ico, e.size, 4);
        put_le(ico, e.offset, 4);
    }
    return ico + images;
}

// A 32 × 32, 32-bit icon bitmap: its header (height doubled for the mask), pixels and mask.
inline std::string icon_bitmap_32()
{
    std::string bitmap;
    put_le(bitmap, 40, 4);
    put_le(bitmap, 32, 4);
    put_le(bitmap, 64, 4);
    put_le(bitmap, 1, 2);
    put_le(bitmap, 32, 2);
    bitmap += std::string(24, '\0');
    return bitmap + std::string(32 * 32 * 4 + 32 * 4, '\x40');
}

}  // namespace packer_test
