// Writing the payload resource for a set of application files.
#pragma once

#include "app_folder.h"
#include "frame_index.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>

namespace packer {

struct pack_options {
    // One frame for the whole record stream (the smallest payload, decoded
    // on one core); otherwise independent frames of frame_size bytes of
    // records each, and their index.
    bool solid = false;
    std::uint64_t frame_size = payload_format::default_frame_content;
    int level = 19;
    // 0: the mode's own. One frame: 25 (32 MiB), on a product-sized folder
    // within about 1 % of the largest window's size, decoded faster, and the
    // launcher's memory follows the window (the benchmark prints the curve).
    // Frames: 22 (4 MiB) in frames of 8 MiB, as small as 8 MiB windows within
    // 0.3 %, so that six decoders side by side stay within the launcher's
    // memory. The decoder accepts at most 27.
    int window_log = 0;
    bool checksum = true;    // the decoder then refuses a damaged payload
    unsigned threads = 0;    // 0: every core
    // With --solid, each worker compresses one job of this many bytes; 0: the packer's
    // default, small enough that every core has jobs.
    std::uint64_t job_size = 0;
    int overlap_log = 0;     // how much of the window a job reloads (zstd's 1-9); 0: the packer's default
};

struct pack_result {
    std::uint64_t content_bytes = 0;   // the record stream
    std::uint64_t resource_bytes = 0;  // magic, frame and trailing bytes
};

// What the compressor has really done: record-stream bytes it has consumed
// (not merely buffered) out of `total`, and the frame bytes it has produced.
struct pack_progress {
    std::uint64_t consumed = 0, total = 0, produced = 0;
};

struct pack_hooks {
    std::function<void(const pack_progress &)> progress;  // called after every step of the compressor
    std::function<void(const app_file &)> file_started;   // called as each file goes in
};

// Writes "QJX", then the record stream as independent frames and their
// index (or, `solid`, one zstd frame and the ten trailing bytes) to `output`, replacing it (a regular file, and only with `force`)
// once the whole payload is written.
pack_result write_payload(const std::vector<app_file> &files, const std::filesystem::path &output, bool force,
                          const pack_options &options, const pack_hooks &hooks = {});

// The same payload to a stream (standard output, say), as it is made.
pack_result write_payload(const std::vector<app_file> &files, std::ostream &out, const pack_options &options,
                          const pack_hooks &hooks = {});

}  // namespace packer
