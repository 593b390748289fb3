// The version block (RT_VERSION 1) that Explorer's properties and
// GetFileVersionInfo read: fixed numbers, English (US) texts, Unicode.
#pragma once

#include "product_identity.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace packer {

std::string version_resource(const product_identity &identity);

// What a program file's version block says of it, as Explorer shows it
// (the first string table's texts, UTF-8, without surrounding spaces; empty
// where it says nothing). The product's version is the table's text, or,
// where it has none, the block's fixed numbers ("20.20.2.0").
struct version_strings {
    std::string company, product, product_version, file_version;
};

// The version block of a PE file held whole; none when it has none, or
// none that reads as a version block (each node's length inside its parent).
std::optional<version_strings> read_version_strings(const std::string &pe_file);

// The same from the block's own bytes (resource RT_VERSION 1).
std::optional<version_strings> parse_version_block(const std::string &block);

// A version block takes at most this much (its length is 16 bits): a
// larger resource is read no further.
constexpr std::size_t largest_version_block = 0xFFFF;

// A resource section larger than this is not kept for its version block.
constexpr std::uint64_t largest_resource_section = 64ull << 20;

// The version block of a PE file fed in order, in pieces (a record of a
// payload): only its headers and the section that holds its resources are
// kept, each within its bound, whatever the file's size.
class version_block_reader {
public:
    void feed(const char *bytes, std::size_t count);
    std::optional<version_strings> finish();
    // Whether its headers make it a DLL (known once they are fed).
    bool is_library() const { return library_; }

private:
    void take_headers(std::size_t extent);
    void keep_section_bytes(std::uint64_t start, const char *bytes, std::size_t count);

    std::string head_;  // the first bytes, through the section table once known
    bool headers_known_ = false, refused_ = false, library_ = false;
    std::uint64_t fed_ = 0;
    std::size_t section_index_ = 0;
    std::uint64_t section_start_ = 0, section_size_ = 0;
    std::string section_;  // the resource section's bytes so far
};

}  // namespace packer
