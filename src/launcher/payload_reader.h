// The payload resource and the pull reader over its compressed record stream.
#pragma once

#include <cstddef>
#include <cstdint>

// The compressed data behind the magic, read in place from the launcher's image.
struct payload_range {
    const unsigned char *start;
    std::uint64_t length;
};

payload_range find_payload();
void open_payload_reader(payload_range compressed);
void payload_read(void *destination, std::uint64_t count);
void finish_payload_frame();
void close_payload_reader();

// How many times the reader has called the decoder since it was opened.
std::uint64_t payload_decoder_calls();
