// Writing the payload resource for a set of application files.
#pragma once

#include "app_folder.h"

#include <cstdint>
#include <filesystem>
#include <functional>

namespace packer {

struct pack_options {
    int level = 19;
    int window_log = 27;     // the launcher's decoder accepts at most 27 (128 MiB)
    bool checksum = true;    // the decoder then refuses a damaged payload
    unsigned threads = 0;    // 0: every core
};

struct pack_result {
    std::uint64_t content_bytes = 0;   // the record stream
    std::uint64_t resource_bytes = 0;  // magic, frame and trailing bytes
};

// Called now and then with the record-stream bytes compressed so far and in all.
using progress_callback = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Writes "QJX", one zstd frame of the record stream, and the ten trailing
// bytes to `output`, replacing it only once the whole payload is written.
pack_result write_payload(const std::vector<app_file> &files, const std::filesystem::path &output,
                          const pack_options &options, const progress_callback &progress = {});

}  // namespace packer
