// A PE resource section: the directory tree (type, id, one neutral
// language), the data entries, then each resource's bytes on eight bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace packer {

struct resource_entry {
    std::uint16_t type = 0, id = 0;
    std::string data;
};

// Appends the bytes of a section placed at `section_rva` to `image`; the
// resources are sorted by type and id, as the system's lookup expects.
// Returns how many bytes the section has.
std::uint32_t append_resource_section(std::string &image, std::vector<resource_entry> resources,
                                      std::uint32_t section_rva);

}  // namespace packer
