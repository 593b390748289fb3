// Writing a payload of independent frames below the per-run directory, the
// frames decoded side by side.
#pragma once

#include <cstdint>

// At most this many threads decode frames, the main thread among them. Each
// holds its frame's window (4 MiB at the packer's defaults; larger ones
// leave fewer threads, below) and half a MiB more: six of them beside the rest of the launcher (the splash's image
// above all) stay within its 48 MiB, where eight reached 53 to 56 MiB under
// Wine, and more gain little once the writes dominate (the benchmark's
// floor: 64 ms on four threads, 49 on eight).
constexpr int max_frame_workers = 6;

// Unpacks every frame of the payload on `workers` threads (the main thread
// among them), each frame checked against its index; the first fault ends
// the run once every thread has stopped. False when an interruption
// stopped it. Fewer threads run at once where the memory asks it (see
// frame_workers_within_memory; `beside_splash` when a splash is up or coming).
bool unpack_payload_frames(int workers, bool beside_splash);

// Before a cached copy's unpacking on the workers: its files as the
// payload's list names them, each to be written or, where an earlier
// version may hold it, linked. False for a payload whose list the stream
// must check entry by entry, or without one: the copy is then unpacked in
// one stream.
bool plan_copy_on_workers();

// How many frames this process has decoded, whole or in part.
std::uint64_t payload_frames_decoded();

// The threads for `frames` frames: min(the processors, max_frame_workers, the frames).
int frame_workers_for(std::uint32_t frames);

// Of `wanted` threads, as many as the payload's frames let decode at once
// within the launcher's memory, by the windows their headers ask for and
// what else it holds (a payload after the image, a splash `beside_splash`):
// a frame of a large window is decoded by fewer threads at once, one at least.
int frame_workers_within_memory(int wanted, bool beside_splash);
