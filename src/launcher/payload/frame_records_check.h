// A payload of frames read in order (a cached copy's unpacking): the record
// index's word on which records each frame holds, held against the records
// as the reader meets them, as the per-run workers hold each frame's.
#pragma once

#include <cstdint>

// Before the first record of an unpacking.
void start_frame_records_check();

// The record whose header starts at `header_at` in the record stream, its
// header `header_bytes` long and its data `size`, given in stream order.
// False when the index says otherwise of a frame that starts within it, or
// of how many headers the frame before held. True for a payload of one frame.
bool frame_records_hold(std::uint64_t header_at, std::uint64_t header_bytes, std::uint64_t size);

// The end record, at `header_at`: as above, and it ends the last frame.
bool frame_records_end_at(std::uint64_t header_at);
