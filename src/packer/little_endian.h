// Little-endian numbers in byte strings, as PE images, icons and version
// blocks store them. Reads past the end throw packer_error.
#pragma once

#include "packer_error.h"

#include <cstdint>
#include <string>

namespace packer {

inline std::uint32_t u32_at(const std::string &bytes, std::uint64_t at)
{
    // Subtracting, rather than adding 4 to the offset, cannot wrap. In 10 bytes, offset 6 reads
    // the last four and offset 7 throws.
    if (at > bytes.size() || bytes.size() - at < 4)
        throw packer_error("the file is cut short");
    std::uint32_t value = 0;
    // Runs from the highest byte down: 78 56 34 12 gives 0x12345678. The unsigned cast stops bytes
    // from 0x80 up from being sign-extended.
    for (int i = 3; i >= 0; --i)
        value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

inline std::uint16_t u16_at(const std::string &bytes, std::uint64_t at)
{
    if (at > bytes.size() || bytes.size() - at < 2)
        throw packer_error("the file is cut short");
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      static_cast<unsigned char>(bytes[at + 1]) << 8);
}

// Appends the low 16 bits; higher ones are dropped without an error.
inline void put_u16(std::string &bytes, std::uint32_t value)
{
    bytes += static_cast<char>(value & 0xFF);
    bytes += static_cast<char>(value >> 8 & 0xFF);
}

inline void put_u32(std::string &bytes, std::uint32_t value)
{
    put_u16(bytes, value & 0xFFFF);
    put_u16(bytes, value >> 16);
}

// Overwrites in place: both bytes must already exist, as the offset is not checked and the string
// does not grow.
inline void set_u16(std::string &bytes, std::size_t at, std::uint16_t value)
{
    bytes[at] = static_cast<char>(value & 0xFF);
    bytes[at + 1] = static_cast<char>(value >> 8);
}

// Needs four existing bytes at the offset, on the same terms as set_u16.
inline void set_u32(std::string &bytes, std::size_t at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<char>(value >> (8 * i) & 0xFF);
}

}  // namespace packer
