#include "payload/frame_records_check.h"

#include "frame_index.h"
#include "payload/payload_reader.h"

// The frames are met in order: `current` is the frame that holds the
// reader's place, `headers` the headers begun in it so far. A frame's
// entry is checked once its start is reached (where it starts, which
// record, how far into its data) and once the next frame's start is (how
// many headers it held). The index's own check has made sure the entries
// follow from one another; this makes sure they follow from the records.
namespace {

using payload_format::frame_entry;

const payload_format::frame_index *index = nullptr;
std::uint32_t current = 0;
std::uint32_t headers = 0;
std::uint32_t record = 0;

frame_entry entry_of(std::uint32_t frame)
{
    return payload_format::frame_at(*index, frame, 0);
}

// Leaves the current frame for the next: the one left held what it says.
bool next_frame_starts()
{
    if (entry_of(current).record_count != headers)
        return false;
    ++current;
    headers = 0;
    return true;
}

}  // namespace

void start_frame_records_check()
{
    index = payload_frames();
    current = 0;
    headers = 0;
    record = 0;
}

namespace {

// The record whose header starts at `header_at`: a frame that starts there
// starts at its header.
bool header_holds(std::uint64_t header_at)
{
    while (current + 1 < index->frame_count && entry_of(current + 1).stream_offset <= header_at) {
        if (!next_frame_starts())
            return false;
        const frame_entry frame = entry_of(current);
        if (frame.stream_offset != header_at || frame.first_record != record || frame.data_offset != 0)
            return false;
    }
    ++headers;
    return true;
}

}  // namespace

bool frame_records_hold(std::uint64_t header_at, std::uint64_t header_bytes, std::uint64_t size)
{
    if (!index)
        return true;
    if (!header_holds(header_at))
        return false;
    // A frame that starts within the record starts inside its data, never
    // inside its header or between the header and the data.
    const std::uint64_t data_at = header_at + header_bytes, end = data_at + size;
    while (current + 1 < index->frame_count && entry_of(current + 1).stream_offset < end) {
        if (!next_frame_starts())
            return false;
        const frame_entry frame = entry_of(current);
        if (frame.stream_offset <= data_at || frame.first_record != record ||
            frame.data_offset != frame.stream_offset - data_at)
            return false;
    }
    ++record;
    return true;
}

bool frame_records_end_at(std::uint64_t header_at)
{
    if (!index)
        return true;
    return header_holds(header_at) && current + 1 == index->frame_count &&
           entry_of(current).record_count == headers;
}
