#include "extraction/frame_extraction.h"

#include "control/run_context.h"
#include "control/reporting.h"
#include "extraction/file_extraction.h"
#include "frame_index.h"
#include "payload/payload_reader.h"
#include "payload_format.h"
#include "platform/owned_handle.h"
#include "platform/stop_at_once.h"
#include "platform/wide_text.h"
#include "record_names.h"

#include <windows.h>
#include <zstd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

// Each worker takes the next frame not yet taken, decodes it with a context
// of its own and writes what it holds: the records whose headers it holds,
// and the piece of the record it starts in. A record cut across frames has
// one file, opened by the worker that reads its header, which hands the
// handle to the frames that continue it; each writes its piece at its
// offset, and the last to finish closes it. A worker waits only for a
// frame before its own, which is already taken and never waits for a later
// one, so the wait always ends. Every frame is checked against its index as
// it decodes (its size, where its records start and end); the first fault
// stops every worker, and the main thread reports it once they have all
// stopped and every file is closed.
namespace {

using payload_format::frame_entry;

constexpr std::size_t output_size = 131072;
// A payload after the image: each worker reads its frame in pieces of this
// size (a block's worth, the most the decoder takes at once), so that six
// workers beside the digest's reading stay within the launcher's memory.
constexpr std::uint32_t input_piece_size = 128 * 1024;
constexpr std::size_t name_capacity = payload_format::max_name_units + 1;
constexpr std::size_t size_bytes = 8;
// A worker's stack: its frame walk and a few calls deep. Wine commits a
// thread's whole stack, which the launcher's memory would count eight times.
constexpr SIZE_T worker_stack_bytes = 256 * 1024;
// A waiting worker looks again this often for an interruption, which no
// condition variable of ours announces.
constexpr DWORD wait_slice_ms = 50;

// One frame's slot. compressed_offset is written by the main thread before
// the workers start; the rest under span_lock, by the worker that reads the
// header of the record this frame continues (published), the workers that
// write its pieces (pieces, on the head slot), and the main thread after
// the workers have stopped (closing what no piece closed).
struct frame_slot {
    std::uint64_t compressed_offset;
    bool published;            // file and record_size hold the continued record's
    // The continued record's file, shared by its frames: raw, since its
    // pieces' workers share it and the last to finish closes it.
    HANDLE file;
    std::uint64_t record_size;
    std::uint32_t head;        // the first frame that continues the record
    int pieces;                // on the head slot: pieces of the record still being written
    bool closed;               // on the head slot: the file is closed
};

enum class fault_kind { none, decode, memory, open, write };


// Each worker's own: its decoder, its buffers, the name and path of the
// record it reads.
struct frame_worker {
    ZSTD_DCtx *decoder;
    unsigned char *output;  // output_size bytes
    unsigned char *input;   // input_piece_size bytes, for a payload after the image
    owned_handle thread;  // none for the main thread, the first worker
    wchar_t name[name_capacity];
    wchar_t path[path_capacity];
};
// One unpacking's state, shared by the main thread and the workers,
// living as long as the process.
struct frames_state {
    // Set by the main thread before the workers start (index, slots,
    // data_in_image) or changed atomically.
    const payload_format::frame_index *index = nullptr;
    frame_slot *slots = nullptr;  // heap, one per frame, freed when the unpacking ends
    const unsigned char *data_in_image = nullptr;
    std::atomic<std::uint32_t> next_frame{0};
    std::atomic<bool> stop_workers{false};  // a fault or an interruption
    std::atomic<std::uint64_t> frames_decoded{0};

    SRWLOCK span_lock = SRWLOCK_INIT;
    CONDITION_VARIABLE span_published = CONDITION_VARIABLE_INIT;

    // Directories are made through one list (known_directories): one thread at a time.
    SRWLOCK directory_lock = SRWLOCK_INIT;

    // The first fault, under fault_lock; the main thread reports it.
    SRWLOCK fault_lock = SRWLOCK_INIT;
    fault_kind first_fault = fault_kind::none;
    DWORD fault_error = 0;
    wchar_t fault_path[path_capacity];

    // Each worker's own, written by the main thread before it starts.
    frame_worker workers[max_frame_workers];
};

frames_state unpacking;

void record_fault(fault_kind kind, DWORD error = 0, const wchar_t *path = nullptr)
{
    AcquireSRWLockExclusive(&unpacking.fault_lock);
    if (unpacking.first_fault == fault_kind::none) {
        unpacking.first_fault = kind;
        unpacking.fault_error = error;
        if (path)
            wide_text_copy(unpacking.fault_path, path_capacity, path);
    }
    ReleaseSRWLockExclusive(&unpacking.fault_lock);
    unpacking.stop_workers.store(true);
    WakeAllConditionVariable(&unpacking.span_published);
}

bool should_stop()
{
    if (the_run.interrupted.load())
        unpacking.stop_workers.store(true);
    return unpacking.stop_workers.load();
}

frame_entry entry_of(std::uint32_t frame)
{
    return payload_format::frame_at(*unpacking.index, frame, unpacking.slots[frame].compressed_offset);
}

// One frame's walk through the records it holds.
struct frame_walk {
    frame_worker *worker;
    std::uint32_t number;
    frame_entry frame;
    std::uint64_t position = 0;      // content bytes of the frame walked so far
    std::uint32_t headers = 0;       // headers begun in the frame
    std::uint64_t record = 0;        // the record being read, counted over the stream
    // The header being read: its bytes so far, the name's units once ended.
    bool in_header = true;
    unsigned char header[2 * name_capacity + size_bytes];
    std::size_t header_fill = 0;
    std::size_t name_units = 0;
    bool name_ended = false;
    bool end_seen = false;
    // The data being written; raw, as a cut record's file is its span's.
    HANDLE file = INVALID_HANDLE_VALUE;
    bool shared = false;             // the file belongs to a record cut across frames
    std::uint32_t span_head = 0;
    std::uint64_t left = 0;          // the record's data bytes still to come
    std::uint64_t file_offset = 0;
};

// A piece of a cut record written: the last closes its file.
void release_span_piece(std::uint32_t head)
{
    AcquireSRWLockExclusive(&unpacking.span_lock);
    if (--unpacking.slots[head].pieces == 0 && !unpacking.slots[head].closed) {
        CloseHandle(unpacking.slots[head].file);
        unpacking.slots[head].closed = true;
    }
    ReleaseSRWLockExclusive(&unpacking.span_lock);
}

void finish_record(frame_walk &walk)
{
    if (walk.shared)
        release_span_piece(walk.span_head);
    else if (walk.file != INVALID_HANDLE_VALUE)
        CloseHandle(walk.file);
    walk.file = INVALID_HANDLE_VALUE;
    walk.shared = false;
    walk.in_header = true;
    walk.header_fill = 0;
    walk.name_units = 0;
    walk.name_ended = false;
}

// A frame that starts inside a record's data: the file the frame before
// opened for it, once published.
bool take_continued_record(frame_walk &walk)
{
    frame_slot &slot = unpacking.slots[walk.number];
    AcquireSRWLockExclusive(&unpacking.span_lock);
    while (!slot.published && !should_stop())
        SleepConditionVariableSRW(&unpacking.span_published, &unpacking.span_lock, wait_slice_ms, 0);
    const bool published = slot.published;
    ReleaseSRWLockExclusive(&unpacking.span_lock);
    if (!published)
        return false;
    if (walk.frame.data_offset >= slot.record_size) {
        release_span_piece(slot.head);
        record_fault(fault_kind::decode);
        return false;
    }
    walk.in_header = false;
    walk.file = slot.file;
    walk.shared = true;
    walk.span_head = slot.head;
    walk.record = walk.frame.first_record;
    walk.left = slot.record_size - walk.frame.data_offset;
    walk.file_offset = walk.frame.data_offset;
    return true;
}

// The record just read continues past this frame: its file goes to every
// frame that the index says continues it, and there must be one.
bool hand_on_record(frame_walk &walk, std::uint64_t size)
{
    std::uint32_t last = walk.number + 1;
    while (last < unpacking.index->frame_count) {
        const frame_entry next = entry_of(last);
        if (next.first_record != walk.record || next.data_offset == 0)
            break;
        ++last;
    }
    if (last == walk.number + 1) {
        record_fault(fault_kind::decode);
        return false;
    }
    const std::uint32_t head = walk.number + 1;
    AcquireSRWLockExclusive(&unpacking.span_lock);
    for (std::uint32_t k = head; k < last; ++k) {
        unpacking.slots[k].file = walk.file;
        unpacking.slots[k].record_size = size;
        unpacking.slots[k].head = head;
        unpacking.slots[k].published = true;
    }
    unpacking.slots[head].pieces = static_cast<int>(last - head) + 1;
    ReleaseSRWLockExclusive(&unpacking.span_lock);
    WakeAllConditionVariable(&unpacking.span_published);
    walk.shared = true;
    walk.span_head = head;
    return true;
}

// A whole header read: the record's file is opened (its folders first).
bool begin_record(frame_walk &walk)
{
    frame_worker &worker = *walk.worker;
    ++walk.headers;
    walk.record = walk.frame.first_record + (walk.frame.data_offset > 0 ? 1u : 0u) + walk.headers - 1;
    if (walk.name_units == 0) {
        walk.end_seen = true;
        return true;
    }
    std::memcpy(worker.name, walk.header, 2 * walk.name_units);
    worker.name[walk.name_units] = L'\0';
    if (!record_names::is_safe_record_name(worker.name)) {
        record_fault(fault_kind::decode);
        return false;
    }
    wide_text_buffer path = wide_text_over(worker.path, path_capacity);
    wide_text_join_path(path, the_run.target_directory, worker.name);
    const std::uint64_t size = payload_format::index_u64(walk.header + 2 * (walk.name_units + 1));

    AcquireSRWLockExclusive(&unpacking.directory_lock);
    if (walk.record == 0)
        note_first_record(worker.name);
    create_target_directory_once();
    create_containing_directories(worker.path);
    ReleaseSRWLockExclusive(&unpacking.directory_lock);

    walk.file = create_file_for_writing(worker.path);
    if (walk.file == INVALID_HANDLE_VALUE) {
        record_fault(fault_kind::open, GetLastError(), worker.path);
        return false;
    }
    walk.in_header = false;
    walk.left = size;
    walk.file_offset = 0;
    if (size > walk.frame.content_size - walk.position && !hand_on_record(walk, size))
        return false;
    if (size == 0)
        finish_record(walk);
    return true;
}

// Takes header bytes until the header is whole (or the bytes run out).
bool take_header_bytes(frame_walk &walk, const unsigned char *&at, std::size_t &count)
{
    while (count > 0 && walk.in_header) {
        if (walk.end_seen) {
            record_fault(fault_kind::decode);  // nothing follows the end record
            return false;
        }
        walk.header[walk.header_fill++] = *at++;
        --count;
        ++walk.position;
        if (!walk.name_ended) {
            if (walk.header_fill % 2 != 0)
                continue;
            if (walk.header[walk.header_fill - 2] == 0 && walk.header[walk.header_fill - 1] == 0) {
                walk.name_ended = true;
                walk.name_units = walk.header_fill / 2 - 1;
                if (walk.name_units == 0)
                    return begin_record(walk);
            } else if (walk.header_fill / 2 > payload_format::max_name_units) {
                stop_at_once();  // as any name past the launcher's buffer
            }
            continue;
        }
        if (walk.header_fill == 2 * (walk.name_units + 1) + size_bytes && !begin_record(walk))
            return false;
    }
    return true;
}

bool write_record_bytes(frame_walk &walk, const unsigned char *&at, std::size_t &count)
{
    const std::size_t n = walk.left < count ? static_cast<std::size_t>(walk.left) : count;
    OVERLAPPED place = {};
    place.Offset = static_cast<DWORD>(walk.file_offset);
    place.OffsetHigh = static_cast<DWORD>(walk.file_offset >> 32);
    DWORD written = 0;
    if (n > 0 && !WriteFile(walk.file, at, static_cast<DWORD>(n), &written, &place)) {
        record_fault(fault_kind::write, GetLastError());
        return false;
    }
    the_run.unpacked_data_bytes.fetch_add(n, std::memory_order_relaxed);
    at += n;
    count -= n;
    walk.position += n;
    walk.left -= n;
    walk.file_offset += n;
    if (walk.left == 0)
        finish_record(walk);
    return true;
}

// Walks one piece of the frame's content through the records.
bool walk_content(frame_walk &walk, const unsigned char *at, std::size_t count)
{
    while (count > 0) {
        if (walk.in_header ? !take_header_bytes(walk, at, count) : !write_record_bytes(walk, at, count))
            return false;
    }
    return true;
}

// Where the frame ended must be where its index and the next frame's say.
bool frame_ends_as_indexed(const frame_walk &walk)
{
    if (walk.position != walk.frame.content_size || walk.headers != walk.frame.record_count)
        return false;
    const bool last = walk.number + 1 == unpacking.index->frame_count;
    if (walk.end_seen || last)
        return walk.end_seen && last;
    if (walk.in_header)
        return walk.header_fill == 0 && entry_of(walk.number + 1).data_offset == 0;
    const frame_entry next = entry_of(walk.number + 1);
    return next.first_record == walk.record && next.data_offset == walk.file_offset;
}

// The frame's compressed bytes through the worker's decoder. In the image
// they are read in place; after the image, in pieces from the file.
bool decode_frame(frame_walk &walk)
{
    frame_worker &worker = *walk.worker;
    ZSTD_DCtx_reset(worker.decoder, ZSTD_reset_session_only);
    unpacking.frames_decoded.fetch_add(1);
    ZSTD_inBuffer input = {nullptr, 0, 0};
    std::uint64_t unread = walk.frame.compressed_size;
    std::uint64_t next_read = walk.frame.compressed_offset;
    if (unpacking.data_in_image) {
        input = ZSTD_inBuffer{unpacking.data_in_image + walk.frame.compressed_offset, walk.frame.compressed_size, 0};
        unread = 0;
    }
    for (;;) {
        if (should_stop())
            return false;
        if (input.pos == input.size && unread > 0) {
            const std::uint32_t piece = unread < input_piece_size ? static_cast<std::uint32_t>(unread) : input_piece_size;
            if (!read_payload_at(next_read, worker.input, piece)) {
                record_fault(fault_kind::decode);
                return false;
            }
            input = ZSTD_inBuffer{worker.input, piece, 0};
            next_read += piece;
            unread -= piece;
        }
        ZSTD_outBuffer output = {worker.output, output_size, 0};
        const std::size_t result = ZSTD_decompressStream(worker.decoder, &output, &input);
        if (ZSTD_isError(result) || output.pos > walk.frame.content_size - walk.position) {
            record_fault(fault_kind::decode);
            return false;
        }
        if (!walk_content(walk, worker.output, output.pos))
            return false;
        if (result == 0) {
            if (input.pos != input.size || unread > 0 || !frame_ends_as_indexed(walk)) {
                record_fault(fault_kind::decode);
                return false;
            }
            return true;
        }
        // The frame's bytes are used up and nothing waits to come out: it is cut short.
        if (input.pos == input.size && unread == 0 && output.pos < output_size) {
            record_fault(fault_kind::decode);
            return false;
        }
    }
}

// One frame, decoded and written; a file it still holds alone is closed
// whatever the outcome, its piece of a cut record given back.
void unpack_one_frame(frame_worker &worker, std::uint32_t number)
{
    frame_walk walk;
    walk.worker = &worker;
    walk.number = number;
    walk.frame = entry_of(number);
    const bool started = walk.frame.data_offset == 0 || take_continued_record(walk);
    const bool whole = started && decode_frame(walk);
    (void)whole;
    if (walk.file != INVALID_HANDLE_VALUE && walk.shared)
        release_span_piece(walk.span_head);
    else if (walk.file != INVALID_HANDLE_VALUE)
        CloseHandle(walk.file);
}

bool prepare_worker(frame_worker &worker)
{
    worker.decoder = ZSTD_createDCtx();
    worker.output = static_cast<unsigned char *>(std::malloc(output_size));
    worker.input = unpacking.data_in_image ? nullptr : static_cast<unsigned char *>(std::malloc(input_piece_size));
    if (worker.decoder && worker.output && (unpacking.data_in_image || worker.input))
        return true;
    record_fault(fault_kind::memory);
    return false;
}

void release_worker(frame_worker &worker)
{
    ZSTD_freeDCtx(worker.decoder);
    std::free(worker.output);
    std::free(worker.input);
    worker.decoder = nullptr;
    worker.output = worker.input = nullptr;
}

DWORD WINAPI run_frame_worker(void *parameter)
{
    frame_worker &worker = *static_cast<frame_worker *>(parameter);
    if (!prepare_worker(worker))
        return 0;
    for (;;) {
        const std::uint32_t number = unpacking.next_frame.fetch_add(1);
        if (number >= unpacking.index->frame_count || should_stop())
            break;
        unpack_one_frame(worker, number);
    }
    return 0;
}

// Before any worker starts: each frame's compressed offset, its slot empty.
bool prepare_slots()
{
    unpacking.slots = static_cast<frame_slot *>(std::calloc(unpacking.index->frame_count, sizeof(frame_slot)));
    if (!unpacking.slots)
        return false;
    std::uint64_t offset = 0;
    for (std::uint32_t k = 0; k < unpacking.index->frame_count; ++k) {
        unpacking.slots[k].compressed_offset = offset;
        unpacking.slots[k].file = INVALID_HANDLE_VALUE;
        offset += payload_format::index_u32(payload_format::seek_entry_at(*unpacking.index, k));
    }
    return true;
}

// After the workers: a cut record's file that a fault or an interruption
// left open is closed, so that nothing of the run stays held.
void close_left_spans()
{
    for (std::uint32_t k = 0; k < unpacking.index->frame_count; ++k) {
        if (unpacking.slots[k].published && unpacking.slots[k].head == k && !unpacking.slots[k].closed) {
            CloseHandle(unpacking.slots[k].file);
            unpacking.slots[k].closed = true;
        }
    }
}

[[noreturn]] void report_fault()
{
    if (unpacking.first_fault == fault_kind::memory)
        fail_with_message(failure_kind::out_of_memory, memory_failure_text);
    if (unpacking.first_fault == fault_kind::open)
        fail_with_path_message(failure_kind::unwritable_folder, "Error, failed to open '", unpacking.fault_path,
                               "' for writing.");
    if (unpacking.first_fault == fault_kind::write)
        fail_with_system_error(failure_kind::unwritable_folder, "Error, couldn't unpack file to target path.",
                               unpacking.fault_error);
    fail_with_message(failure_kind::damaged_program, decode_failure_text);
}

}  // namespace

int frame_workers_for(std::uint32_t frames)
{
    SYSTEM_INFO system = {};
    GetSystemInfo(&system);
    std::uint32_t threads = system.dwNumberOfProcessors > 0 ? system.dwNumberOfProcessors : 1;
    if (threads > static_cast<std::uint32_t>(max_frame_workers))
        threads = max_frame_workers;
    if (threads > frames)
        threads = frames;
    return threads > 0 ? static_cast<int>(threads) : 1;
}

bool unpack_payload_frames(int worker_count)
{
    unpacking.index = payload_frames();
    unpacking.data_in_image = payload_data_in_image();
    unpacking.next_frame.store(0);
    unpacking.stop_workers.store(false);
    unpacking.first_fault = fault_kind::none;
    if (!prepare_slots())
        fail_with_message(failure_kind::out_of_memory, memory_failure_text);
    if (worker_count < 1)
        worker_count = 1;
    if (worker_count > max_frame_workers)
        worker_count = max_frame_workers;
    // The main thread is the first worker; a thread that cannot be started
    // leaves its frames to the others.
    for (int i = 1; i < worker_count; ++i)
        unpacking.workers[i].thread =
            owned_handle(CreateThread(nullptr, worker_stack_bytes, run_frame_worker, &unpacking.workers[i],
                                      STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
    run_frame_worker(&unpacking.workers[0]);
    for (int i = 0; i < worker_count; ++i) {
        if (unpacking.workers[i].thread.valid()) {
            WaitForSingleObject(unpacking.workers[i].thread.get(), INFINITE);
            unpacking.workers[i].thread.close();
        }
        release_worker(unpacking.workers[i]);
    }
    close_left_spans();
    std::free(unpacking.slots);
    unpacking.slots = nullptr;
    if (the_run.interrupted.load())
        return false;
    if (unpacking.first_fault != fault_kind::none)
        report_fault();
    return true;
}

std::uint64_t payload_frames_decoded()
{
    return unpacking.frames_decoded.load();
}
