// Reading a payload back: from a payload file or a built launcher, record by record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace packer {

// The payload resource (RT_RCDATA 27) of a launcher executable, or the file
// itself when it is a payload already. Throws packer_error otherwise.
std::string load_payload_resource(const std::filesystem::path &file);

struct payload_entry {
    std::u16string name;
    std::uint64_t size = 0;
};

struct payload_report {
    std::vector<payload_entry> entries;
    std::vector<std::string> faults;    // what the launcher would refuse or unpack wrongly
    std::vector<std::string> warnings;  // allowed, but not what this packer writes
    std::uint64_t content_bytes = 0;
    std::uint64_t frame_bytes = 0;
    std::uint64_t window_bytes = 0;
    bool has_checksum = false;
};

// Decodes the whole record stream, checking its structure, names and checksum.
payload_report inspect_payload(const std::string &resource);

// The magic and the frame header alone, without decoding: what a quick
// look finds (its faults empty when the launcher's decoder would start).
payload_report inspect_payload_header(const std::string &resource);

}  // namespace packer
