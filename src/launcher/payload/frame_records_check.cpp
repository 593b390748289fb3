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

// The main thread's, for one unpacking read in order.
struct records_check_state {
    const payload_format::frame_index *index = nullptr;  // null: a payload of one frame
    std::uint32_t current = 0;  // the frame that holds the reader's place
    std::uint32_t headers = 0;  // headers begun in it so far
    std::uint32_t record = 0;   // the next record's number
};

records_check_state check;

frame_entry entry_of(std::uint32_t frame)
{
    return payload_format::frame_at(*check.index, frame, 0);
}

// Leaves the current frame for the next: the one left held what it says.
bool next_frame_starts()
{
    if (entry_of(check.current).record_count != check.headers)
        return false;
    ++check.current;
    check.headers = 0;
    return true;
}

}  // namespace

void start_frame_records_check()
{
    check.index = payload_frames();
    check.current = 0;
    check.headers = 0;
    check.record = 0;
}

namespace {

// The record whose header starts at `header_at`: a frame that starts there
// starts at its header.
bool header_holds(std::uint64_t header_at)
{
    while (check.current + 1 < check.index->frame_count && entry_of(check.current + 1).stream_offset <= header_at) {
        if (!next_frame_starts())
            return false;
        const frame_entry frame = entry_of(check.current);
        if (frame.stream_offset != header_at || frame.first_record != check.record || frame.data_offset != 0)
            return false;
    }
    ++check.headers;
    return true;
}

}  // namespace

bool frame_records_hold(std::uint64_t header_at, std::uint64_t header_bytes, std::uint64_t size)
{
    if (!check.index)
        return true;
    if (!header_holds(header_at))
        return false;
    // A frame that starts within the record starts inside its data, never
    // inside its header or between the header and the data.
    const std::uint64_t data_at = header_at + header_bytes, end = data_at + size;
    while (check.current + 1 < check.index->frame_count && entry_of(check.current + 1).stream_offset < end) {
        if (!next_frame_starts())
            return false;
        const frame_entry frame = entry_of(check.current);
        if (frame.stream_offset <= data_at || frame.first_record != check.record ||
            frame.data_offset != frame.stream_offset - data_at)
            return false;
    }
    ++check.record;
    return true;
}

bool frame_records_end_at(std::uint64_t header_at)
{
    if (!check.index)
        return true;
    return header_holds(header_at) && check.current + 1 == check.index->frame_count &&
           entry_of(check.current).record_count == check.headers;
}
