// Payloads made by tests: record streams, zstd frames and whole resources.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

struct payload_file {
    std::u16string name;
    std::string data;
};

// Payload records for `files`, in order, then the end record.
std::string record_stream(const std::vector<payload_file> &files);

struct frame_options {
    int level = 3;
    bool checksum = false;
    int window_log = 0;         // 0: zstd's choice for the level
    std::size_t block_size = 0; // 0: zstd's; otherwise compress in flushed pieces of this size
};

std::string compress_frame(const std::string &content, const frame_options &options = {});

// "QJX", the frame, and the packer's ten trailing bytes.
std::string payload_resource(const std::string &frame);

// `size` bytes that do not repeat (so they do not compress away).
std::string noise(std::size_t size, std::uint32_t seed = 1);

// The SHA-256 of `bytes`, 32 bytes.
std::string sha256(const std::string &bytes);

// A cached-mode launcher's list of its payload's files (resource 31).
std::string payload_file_list(const std::vector<payload_file> &files);

}  // namespace test_support
