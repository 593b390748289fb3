// Reading PE images: the signature, the headers, and a resource's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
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

// "MZ", then "PE\0\0" where e_lfanew points.
bool looks_like_pe(const std::string &bytes);

// How many language entries resource type/id has in a PE image (0: none).
// The loader picks one by the user's locale, so a launcher takes only one.
std::size_t pe_resource_languages(const std::string &image, int type, int id);

// The bytes of resource type/id (first language) in a PE image; throws packer_error when absent.
std::string pe_resource(const std::string &image, int type, int id);

}  // namespace packer
