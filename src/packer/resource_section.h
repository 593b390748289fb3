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

// The section's bytes for a section placed at `section_rva`; the resources
// are sorted by type and id, as the system's lookup expects.
std::string resource_section(std::vector<resource_entry> resources, std::uint32_t section_rva);

}  // namespace packer
