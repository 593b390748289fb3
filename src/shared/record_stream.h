// Writing and reading the payload's record stream, and its resource framing
// (see payload_format.h). The tools use this; the launcher has its own reader,
// bound by its fixed buffers.
#pragma once

#include "payload_format.h"

#include <cstddef>
#include <cstdint>
#include <string>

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

// The trailing bytes of a resource that is `resource_size` bytes long in all.
inline std::string trailer(std::uint64_t resource_size)
{
    std::string out(2, '\0');
    append_u64_le(out, resource_size - 8);
    return out;
}

}  // namespace payload_format
