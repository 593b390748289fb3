// Reading a payload back: from a payload file or a built launcher, record by record.
#pragma once

#include "product_identity.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace packer {

// Where a payload's bytes are read from, without holding them: a string in
// memory, or a stretch of a file (a payload file, a launcher's resource, or
// the payload after a launcher's image).
struct payload_source {
    std::uint64_t length = 0;
    // Reads `count` bytes at `offset` (within length) into `to`; throws packer_error when it cannot.
    std::function<void(std::uint64_t offset, char *to, std::size_t count)> read;
    // The SHA-256 (hex) that a launcher's image names for a payload after it; empty: none named.
    std::string named_sha256;
    // What the launcher around it does otherwise than the packer's tools show.
    std::vector<std::string> warnings;
    // A cached-mode launcher's list of the payload's files (resource 31),
    // which inspection compares with what it decodes.
    std::optional<std::string> listed_files;
    // A launcher's splash bar: the total it counts to (its identity's), which
    // inspection compares with the files' data bytes.
    std::optional<std::uint64_t> splash_progress_total;
    // A launcher's identity (resource 30) as the launcher reads it, and a
    // cached-mode launcher's payload identity (29, checked); none for a payload file.
    std::optional<launcher_identity_read> identity;
    std::optional<std::string> payload_identity;
};

payload_source source_of(const std::string &bytes);

// The payload of `file`: the file itself when it is a payload, a launcher's
// resource 27, or the payload after a launcher's image that resource 27
// locates. Throws packer_error for anything else.
payload_source locate_payload(const std::filesystem::path &file);

// The same, read whole into memory (for payloads known to be small).
std::string load_payload_resource(const std::filesystem::path &file);

// The payload's identity, the SHA-256 of its bytes, and the sum of its
// 16-bit words (which a launcher's checksum takes when the payload follows
// the image), read once.
struct payload_hashes {
    std::string sha256;
    std::uint64_t words = 0;
};
payload_hashes hash_payload(const payload_source &payload, bool with_sha256 = true);

struct payload_entry {
    std::u16string name;
    std::uint64_t size = 0;
};

struct payload_report {
    std::vector<payload_entry> entries;
    std::vector<std::string> faults;    // what the launcher would refuse or unpack wrongly
    std::vector<std::string> warnings;  // allowed, but not what this packer writes
    std::uint64_t data_bytes = 0;  // the records' data, their sizes summed
    std::uint64_t content_bytes = 0;
    std::uint64_t frame_bytes = 0;     // the frames' compressed bytes, their index left out
    std::uint32_t frame_count = 0;     // 1: one frame, as --solid writes it
    std::uint64_t window_bytes = 0;
    bool has_checksum = false;
};

// What wants to see each record's data as the inspection decodes it.
struct record_visitor {
    virtual ~record_visitor() = default;
    virtual void begin(const std::u16string &name, std::uint64_t size) = 0;
    virtual void data(const char *bytes, std::size_t count) = 0;
    virtual void end() = 0;  // the record's data is whole
};

// Decodes the whole record stream, checking its structure, names and checksum.
payload_report inspect_payload(const payload_source &payload, record_visitor *visitor = nullptr);
payload_report inspect_payload(const std::string &resource);

// The payload's files as resource 31 lists them for a cached-mode launcher
// (digest, size and name of each record, in the stream's order). Decodes
// the whole stream; throws packer_error when it does not decode.
std::string payload_file_list(const payload_source &payload);

// The first `bytes` bytes of the payload's first record (its main file),
// decoding no further than that.
std::string first_record_head(const payload_source &payload, std::size_t bytes);

// The magic and the frame header alone, without decoding: what a quick
// look finds (its faults empty when the launcher's decoder would start).
payload_report inspect_payload_header(const payload_source &payload);

}  // namespace packer
