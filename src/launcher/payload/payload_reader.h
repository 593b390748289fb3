// The payload resource and the pull reader over its compressed record stream.
#pragma once

#include <cstddef>
#include <cstdint>

#include <windows.h>

#include "frame_index.h"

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

// Finds the payload and, for a payload of frames, reads and checks its
// index: an index that does not hold together ends the run before anything
// is written.
payload_range find_payload();

// What find_payload does with the range it found: reads and checks the
// index, when the payload is one of frames.
void read_payload_frames(const payload_range &range);

// The payload's frame index, or null for a payload of one frame.
const payload_format::frame_index *payload_frames();
// Main thread: makes the reader ready to hand out the record stream of `compressed` (its
// decoder starts at the first read); allocation that fails is a reported failure.
void open_payload_reader(payload_range compressed);
// Main thread: the record stream's next `count` bytes into `destination`; a damaged or cut
// stream is a reported failure.
void payload_read(void *destination, std::uint64_t count);
// Main thread, after the end record: decodes the frame to its end (and, for a payload after the
// image, waits for its digest); a frame that does not end whole is a reported failure.
void finish_payload_frame();
// Main thread: stops the reader's threads and frees what it holds; any number of times.
void close_payload_reader();

// A payload of frames decoded elsewhere (each frame by a thread of its
// own): the reader decodes nothing, and for a payload after the image only
// reads it whole and hashes it, beside the decoding; finish_payload_frame
// then waits for the digest alone.
void hand_frames_to_workers();

// The compressed data in the image (null for a payload after the image).
const unsigned char *payload_data_in_image();
// For a payload after the image: `count` bytes of it at `offset` (from the start of the
// compressed data) into `to`; false when they cannot be read. Any thread.
bool read_payload_at(std::uint64_t offset, void *to, std::uint32_t count);

// The record stream's bytes handed out by payload_read so far.
std::uint64_t payload_stream_position();

// Skipping frames of a payload of frames, whose files a cached copy takes
// from elsewhere (a payload after the image is still read and hashed whole).
// Before the first read, for a reader that may skip: the decoder then
// stops at each frame's end until the reader reaches it, so that it never
// decodes ahead into a frame that is then skipped.
void payload_pause_at_frame_ends();
// True when the reader stands at the start of `frame` (every byte before it handed out, the
// frame before it ended as its index says), with its decoder stopped; false otherwise, the
// reader going on as before.
bool payload_stop_at_frame(std::uint32_t frame);
// After payload_stop_at_frame(`frame`): goes on at `to` (a later frame), never decoding those between.
void payload_resume_at_frame(std::uint32_t frame, std::uint32_t to);

// How many frames readers of this process skipped that way.
std::uint32_t payload_frames_skipped();

// How many times the reader has called the decoder since it was opened.
std::uint64_t payload_decoder_calls();
