// The payload resource and the pull reader over its compressed record stream.
#pragma once

#include <cstddef>
#include <cstdint>

#include <windows.h>

// The compressed data behind the magic: read in place from the launcher's
// image, or, for a payload after the image, from the launcher's own file,
// opened once at the start.
struct payload_range {
    const unsigned char *start;  // in the image; null for a payload in the file's overlay
    std::uint64_t length;
    HANDLE file = INVALID_HANDLE_VALUE;  // the launcher's own file, for a payload in its overlay
    std::uint64_t offset = 0;            // where the compressed data starts in that file
    const unsigned char *digest = nullptr;  // the SHA-256 the image names for it, or none (an older locator)
};

payload_range find_payload();
void open_payload_reader(payload_range compressed);
void payload_read(void *destination, std::uint64_t count);
void finish_payload_frame();
void close_payload_reader();

// How many times the reader has called the decoder since it was opened.
std::uint64_t payload_decoder_calls();
