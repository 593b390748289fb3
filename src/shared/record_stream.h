// Writing the payload's record stream and resource framing (see payload_format.h).
#pragma once

#include "payload_format.h"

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

// The trailing bytes of a resource that is `resource_size` bytes long in all.
inline std::string trailer(std::uint64_t resource_size)
{
    std::string out(2, '\0');
    append_u64_le(out, resource_size - 8);
    return out;
}

}  // namespace payload_format
