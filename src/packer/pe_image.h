// Reading PE images: the signature, the headers, and a resource's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <vector>

namespace packer {

struct pe_section {
    std::uint32_t virtual_address, virtual_size, raw_offset, raw_size;
};

// Where a PE image's headers lie, and its sections.
struct pe_headers {
    std::size_t coff = 0, optional = 0, section_table = 0, directories = 0;
    std::uint16_t machine = 0, magic = 0;  // magic 0x20B: PE32+
    std::uint32_t directory_count = 0;
    std::vector<pe_section> sections;

    std::size_t directory(std::uint32_t index) const { return directories + 8 * index; }
};

// Throws packer_error for bytes that are no PE image or whose headers are cut short.
pe_headers read_pe_headers(const std::string &image);

// Headers larger than this are no program's: a file that says otherwise is
// read no further.
constexpr std::size_t max_pe_header_bytes = 1 << 20;

// How many first bytes hold a file's headers through its section table: 0
// when `head` shows that it is no PE image (or one whose headers pass the
// bound), more than head.size() when more must be read to know.
std::size_t pe_header_extent(const std::string &head);

// A file's first `at_least` bytes, or more: as many as its headers take
// (wherever its section table ends, within the bound).
std::string read_pe_head(std::istream &in, std::size_t at_least = 4096);

// "MZ", then "PE\0\0" where e_lfanew points.
bool looks_like_pe(const std::string &bytes);

// How many language entries resource type/id has in a PE image (0: none).
// The loader picks one by the user's locale, so a launcher takes only one.
std::size_t pe_resource_languages(const std::string &image, int type, int id);

// Why a file whose headers are `head` is no program that Windows starts (not
// a PE image, a DLL, another machine, a driver), or nothing when it is one.
std::optional<std::string> not_a_program(const std::string &head);

// Whether a program file whose headers are `head` is a console program
// (the console subsystem); false for a GUI one or anything that is no program.
bool is_console_program(const std::string &head);

// The bytes of resource type/id (first language) in a PE image, at most its
// first `at_most`; throws packer_error when absent.
std::string pe_resource(const std::string &image, int type, int id, std::size_t at_most = SIZE_MAX);

}  // namespace packer
