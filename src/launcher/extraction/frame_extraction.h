// Writing a payload of independent frames below the per-run directory, the
// frames decoded side by side.
#pragma once

#include <cstdint>

// At most this many threads decode frames, the main thread among them: the
// decoders' windows (4 MiB each at the packer's defaults) then stay within
// the launcher's memory, and more gain little once the writes dominate.
constexpr int max_frame_workers = 8;

// Unpacks every frame of the payload on `workers` threads (the main thread
// among them), each frame checked against its index; the first fault ends
// the run once every thread has stopped. False when an interruption
// stopped it.
bool unpack_payload_frames(int workers);

// How many frames this process has decoded, whole or in part.
std::uint64_t payload_frames_decoded();

// The threads for `frames` frames: min(the processors, max_frame_workers, the frames).
int frame_workers_for(std::uint32_t frames);
