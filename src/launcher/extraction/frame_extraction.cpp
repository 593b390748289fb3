#include "extraction/frame_extraction.h"

#include "control/run_context.h"
#include "control/reporting.h"
#include "extraction/file_extraction.h"
#include "frame_index.h"
#include "payload/payload_digest.h"
#include "payload/payload_reader.h"
#include "payload_format.h"
#include "platform/owned_handle.h"
#include "platform/window_system_gate.h"
#include "platform/wide_text.h"
#include "record_names.h"
#include "records/copy_finisher.h"
#include "records/earlier_version.h"

#include <windows.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader, ZSTD_decodingBufferSize_min
#include <zstd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>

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
//
// A cached copy's first unpacking (no earlier version to link from) is
// checked as the stream checks it: each record is the list's entry of the
// same number (name and size), the list holds no more, each file hashes to
// the digest the list names and is flushed before it is closed. A record
// whole in its frame is hashed as it is written; one cut across frames is
// read back and hashed by the worker that writes its last piece.
//
// An upgrade decodes only the frames that hold a file it must write, and
// the last: the files the earlier version may hold are linked by the main
// thread meanwhile, each once its earlier bytes hashed to the listed digest,
// and their bytes in a frame that is decoded are read past. A file whose
// link is refused (its earlier bytes changed) is written afterwards from
// the frames that hold it, decoded again for it alone.
//
// A name the stream gives twice must end as its later record, as when the
// stream is read in order; frames written side by side have no order. The
// per-run folder is fresh and the launcher's own, so the workers create
// every file as new: a name that already stands there is a name given
// again (or a file where a folder stands). Then the workers stop and the
// whole stream is unpacked once more, in order, on one thread, each file
// created afresh over what the first pass left: the later record wins and
// nothing is a mixture. Such payloads are rare (the packer warns of them),
// so they pay the second pass; every other payload keeps the side by side
// pass alone, with no table of names to hold or look up. (A cached copy
// whose list names a file twice is never given to the workers.)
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
    std::uint64_t record_number;  // on the head slot: the continued record's
    bool wanted;               // decoded in this pass (set before the workers start)
    int pieces;                // on the head slot: pieces of the record still being written
    bool closed;               // on the head slot: the file is closed
};

// name_again is no fault of the payload: a name given twice, which the
// pass in order then unpacks.
enum class fault_kind { none, decode, memory, open, write, name_again };

// Each worker's own: its decoder, its buffers, the name and path of the
// record it reads.
struct frame_worker {
    ZSTD_DCtx *decoder;
    unsigned char *output;  // output_size bytes
    unsigned char *input;   // input_piece_size bytes, for a payload after the image
    unsigned char *reread;  // input_piece_size bytes, for a checked copy's cut records
    owned_handle thread;    // none for the main thread, the first worker
    wchar_t name[name_capacity];
    wchar_t path[path_capacity];
    wchar_t listed_name[name_capacity];  // a checked copy's entry for the record
};

// The unpacking's state, shared by the main thread and the workers, living
// as long as the process; each group says who writes it.
struct frames_state {
    // One unpacking's shared state, set by the main thread before the workers
    // start (index, slots, data_in_image) or changed atomically.
    const payload_format::frame_index *index = nullptr;
    frame_slot *slots = nullptr;  // heap, one per frame, freed when the unpacking ends
    const unsigned char *data_in_image = nullptr;
    std::atomic<std::uint32_t> next_frame{0};
    std::atomic<bool> stop_workers{false};  // a fault or an interruption
    std::atomic<std::uint64_t> frames_decoded{0};
    // The pass in order, after a name given twice: files are then rewritten.
    bool in_stream_order = false;

    // The threads the main thread started: each counts itself once it runs, and
    // the last of them opens the window system's gate; each counts itself again
    // once it is done with its frames and its buffers, the main thread among
    // them, so that the main thread waits for the work and not for the threads'
    // ends (a thread's end waits for the loader lock, as its start does).
    std::atomic<int> threads_expected{0};
    std::atomic<int> threads_running{0};
    int workers_done = 0;  // under span_lock
    CONDITION_VARIABLE worker_done = CONDITION_VARIABLE_INIT;

    // A checked copy's, set by the main thread before the workers start: where
    // each of the list's entries starts, and each record's file of the copy.
    bool copy_checked = false;
    std::uint64_t *listed_entries = nullptr;  // heap, freed when the unpacking ends
    std::uint64_t listed_count = 0;
    unpacked_file **record_files = nullptr;   // heap, freed when the unpacking ends
    // Which records a pass writes (the others' bytes are read past); the main
    // thread's alone, a record whose link it refused.
    bool *record_written = nullptr;           // heap, one per listed record
    bool *link_refused = nullptr;             // heap, one per listed record
    bool *link_pending = nullptr;             // heap, one per listed record: still being hashed
    std::atomic<bool> every_flush_held{true};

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

// Set under span_lock, so that a worker that has just found no stop under
// it is asleep on span_published by the time the wake comes.
void stop_all_workers()
{
    AcquireSRWLockExclusive(&unpacking.span_lock);
    unpacking.stop_workers.store(true);
    ReleaseSRWLockExclusive(&unpacking.span_lock);
    WakeAllConditionVariable(&unpacking.span_published);
}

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
    stop_all_workers();
}

// A worker that finds the run interrupted stops the others, those waiting
// for a frame's record included.
bool should_stop()
{
    if (the_run.interrupted.load() && !unpacking.stop_workers.load())
        stop_all_workers();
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
    // A checked copy's record whole in this frame, hashed as it is written.
    bool hashing = false;
    // A record this pass does not write (linked, or written before): its
    // bytes are read past.
    bool passing = false;
    sha256_state sha;
};

// A checked copy's finished file: its digest must be the listed one, and it
// reaches the disk before the copy's record says it is whole (a flush that
// fails leaves the copy without a record, as in the stream).
bool settle_copy_file(std::uint64_t record, HANDLE file, const unsigned char *digest)
{
    if (!settle_hashed_file(unpacking.record_files[record], digest))
        return false;
    if (!FlushFileBuffers(file))
        unpacking.every_flush_held.store(false);
    return true;
}

// A cut record's file, its last piece written: read back and hashed.
bool reread_copy_file(frame_worker &worker, std::uint64_t record, HANDLE file, std::uint64_t size)
{
    sha256_state sha;
    if (!begin_sha256(sha))
        return false;
    for (std::uint64_t at = 0; at < size;) {
        const DWORD piece = size - at < input_piece_size ? static_cast<DWORD>(size - at) : input_piece_size;
        OVERLAPPED place = {};
        place.Offset = static_cast<DWORD>(at);
        place.OffsetHigh = static_cast<DWORD>(at >> 32);
        DWORD got = 0;
        if (!ReadFile(file, worker.reread, piece, &got, &place) || got != piece)
            return false;
        add_to_sha256(sha, worker.reread, piece);
        at += piece;
    }
    unsigned char digest[32];
    return finish_sha256(sha, digest) && settle_copy_file(record, file, digest);
}

// A piece of a cut record given back, written or not: the last closes its
// file, once it is read back and hashed when every piece was written.
void release_span_piece(frame_worker &worker, std::uint32_t head)
{
    AcquireSRWLockExclusive(&unpacking.span_lock);
    const bool last = --unpacking.slots[head].pieces == 0 && !unpacking.slots[head].closed;
    if (last)
        unpacking.slots[head].closed = true;
    const HANDLE file = unpacking.slots[head].file;
    ReleaseSRWLockExclusive(&unpacking.span_lock);
    if (!last)
        return;
    if (unpacking.copy_checked && !should_stop() &&
        !reread_copy_file(worker, unpacking.slots[head].record_number, file, unpacking.slots[head].record_size))
        record_fault(fault_kind::decode);
    CloseHandle(file);
}

void finish_record(frame_walk &walk)
{
    if (walk.shared) {
        release_span_piece(*walk.worker, walk.span_head);
    } else if (walk.file != INVALID_HANDLE_VALUE) {
        unsigned char digest[32];
        if (walk.hashing && !(finish_sha256(walk.sha, digest) && settle_copy_file(walk.record, walk.file, digest)))
            record_fault(fault_kind::decode);
        CloseHandle(walk.file);
    }
    walk.hashing = false;
    walk.passing = false;
    walk.file = INVALID_HANDLE_VALUE;
    walk.shared = false;
    walk.in_header = true;
    walk.header_fill = 0;
    walk.name_units = 0;
    walk.name_ended = false;
}

// A frame that starts inside a record the pass does not write: its piece of
// that record is read past, the record's size the list's (the frame that
// holds its header may not be decoded at all).
bool pass_continued_record(frame_walk &walk)
{
    std::uint64_t at = unpacking.listed_entries[walk.frame.first_record], size = 0;
    const unsigned char *digest = nullptr;
    if (!read_listed_file(at, walk.worker->listed_name, name_capacity, size, digest) || walk.frame.data_offset >= size) {
        record_fault(fault_kind::decode);
        return false;
    }
    walk.in_header = false;
    walk.passing = true;
    walk.record = walk.frame.first_record;
    walk.left = size - walk.frame.data_offset;
    walk.file_offset = walk.frame.data_offset;
    return true;
}

// A frame that starts inside a record's data: the file the frame before
// opened for it, once published.
bool take_continued_record(frame_walk &walk)
{
    if (unpacking.copy_checked && walk.frame.first_record < unpacking.listed_count &&
        !unpacking.record_written[walk.frame.first_record])
        return pass_continued_record(walk);
    frame_slot &slot = unpacking.slots[walk.number];
    AcquireSRWLockExclusive(&unpacking.span_lock);
    while (!slot.published && !should_stop())
        SleepConditionVariableSRW(&unpacking.span_published, &unpacking.span_lock, INFINITE, 0);
    const bool published = slot.published;
    ReleaseSRWLockExclusive(&unpacking.span_lock);
    if (!published)
        return false;
    if (walk.frame.data_offset >= slot.record_size) {
        release_span_piece(*walk.worker, slot.head);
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
// frame that the index says continues it, and there must be one (a record
// read past has no file to hand on).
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
    // The frame that continues the record must start where this one's data
    // ends: nothing is written at an offset the index alone gives (the
    // frames after it follow from it, as the index's own check holds).
    const std::uint32_t head = walk.number + 1;
    if (entry_of(head).data_offset != walk.frame.content_size - walk.position) {
        record_fault(fault_kind::decode);
        return false;
    }
    if (walk.passing)
        return true;
    AcquireSRWLockExclusive(&unpacking.span_lock);
    for (std::uint32_t k = head; k < last; ++k) {
        unpacking.slots[k].file = walk.file;
        unpacking.slots[k].record_size = size;
        unpacking.slots[k].head = head;
        unpacking.slots[k].published = true;
    }
    unpacking.slots[head].record_number = walk.record;
    unpacking.slots[head].pieces = static_cast<int>(last - head) + 1;
    ReleaseSRWLockExclusive(&unpacking.span_lock);
    WakeAllConditionVariable(&unpacking.span_published);
    walk.shared = true;
    walk.span_head = head;
    return true;
}

// A checked copy's record `record` must be the list's entry of that number.
bool is_listed_record(frame_worker &worker, std::uint64_t record, std::uint64_t size)
{
    if (record >= unpacking.listed_count)
        return false;
    std::uint64_t at = unpacking.listed_entries[record], listed_size = 0;
    const unsigned char *digest = nullptr;
    return read_listed_file(at, worker.listed_name, name_capacity, listed_size, digest) && listed_size == size &&
           std::wcscmp(worker.listed_name, worker.name) == 0;
}

// A record's file is always a new one in the fresh folder, which is how a
// name given again shows (ERROR_FILE_EXISTS); only the pass in order
// rewrites one. A cached copy's is read back by its own handle when its
// record is cut across frames.
HANDLE create_record_file(const wchar_t *path)
{
    if (unpacking.in_stream_order)
        return create_file_for_writing(path);
    const DWORD access = unpacking.copy_checked ? GENERIC_READ | GENERIC_WRITE : GENERIC_WRITE;
    return CreateFileW(path, access, FILE_SHARE_WRITE, nullptr, CREATE_NEW, 0, nullptr);
}

// A whole header read: the record's file is opened (its folders first).
bool begin_record(frame_walk &walk)
{
    frame_worker &worker = *walk.worker;
    ++walk.headers;
    walk.record = walk.frame.first_record + (walk.frame.data_offset > 0 ? 1u : 0u) + walk.headers - 1;
    if (walk.name_units == 0) {
        walk.end_seen = true;
        if (unpacking.copy_checked && walk.record != unpacking.listed_count) {
            record_fault(fault_kind::decode);  // the list names more files than the stream holds
            return false;
        }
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
    if (unpacking.copy_checked && !is_listed_record(worker, walk.record, size)) {
        record_fault(fault_kind::decode);
        return false;
    }

    AcquireSRWLockExclusive(&unpacking.directory_lock);
    if (walk.record == 0)
        note_first_record(worker.name);
    create_target_directory_once();
    create_containing_directories(worker.path);
    ReleaseSRWLockExclusive(&unpacking.directory_lock);

    walk.passing = unpacking.copy_checked && !unpacking.record_written[walk.record];
    if (walk.passing) {
        walk.in_header = false;
        walk.left = size;
        walk.file_offset = 0;
        if (size > walk.frame.content_size - walk.position && !hand_on_record(walk, size))
            return false;
        if (size == 0)
            finish_record(walk);
        return true;
    }
    walk.file = create_record_file(worker.path);
    if (walk.file == INVALID_HANDLE_VALUE) {
        // A checked copy meets no name twice: its list keeps such a stream on one thread.
        const DWORD error = GetLastError();
        const bool again = !unpacking.in_stream_order && !unpacking.copy_checked && error == ERROR_FILE_EXISTS;
        record_fault(again ? fault_kind::name_again : fault_kind::open, error, worker.path);
        return false;
    }
    walk.in_header = false;
    walk.left = size;
    walk.file_offset = 0;
    const bool cut = size > walk.frame.content_size - walk.position;
    if (cut && !hand_on_record(walk, size))
        return false;
    walk.hashing = unpacking.copy_checked && !cut;
    if (walk.hashing && !begin_sha256(walk.sha)) {
        record_fault(fault_kind::memory);
        return false;
    }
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
                // Not the stop at once of a name read in order: where a
                // frame starts is the index's word, and a misplaced start
                // reads file data as a name. Either way the payload is damaged.
                record_fault(fault_kind::decode);
                return false;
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
    if (n > 0 && !walk.passing && !WriteFile(walk.file, at, static_cast<DWORD>(n), &written, &place)) {
        record_fault(fault_kind::write, GetLastError());
        return false;
    }
    if (walk.hashing)
        add_to_sha256(walk.sha, at, n);
    if (!walk.passing)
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
        release_span_piece(worker, walk.span_head);
    else if (walk.file != INVALID_HANDLE_VALUE)
        CloseHandle(walk.file);
}

bool prepare_worker(frame_worker &worker)
{
    worker.decoder = ZSTD_createDCtx();
    worker.output = static_cast<unsigned char *>(std::malloc(output_size));
    worker.input = unpacking.data_in_image ? nullptr : static_cast<unsigned char *>(std::malloc(input_piece_size));
    worker.reread = unpacking.copy_checked ? static_cast<unsigned char *>(std::malloc(input_piece_size)) : nullptr;
    if (worker.decoder && worker.output && (unpacking.data_in_image || worker.input) &&
        (!unpacking.copy_checked || worker.reread))
        return true;
    record_fault(fault_kind::memory);
    return false;
}

void release_worker(frame_worker &worker)
{
    ZSTD_freeDCtx(worker.decoder);
    std::free(worker.output);
    std::free(worker.input);
    std::free(worker.reread);
    worker.decoder = nullptr;
    worker.output = worker.input = worker.reread = nullptr;
}

void note_thread_running()
{
    if (unpacking.threads_running.fetch_add(1) + 1 >= unpacking.threads_expected.load())
        open_window_system_gate();
}

void note_worker_done()
{
    AcquireSRWLockExclusive(&unpacking.span_lock);
    ++unpacking.workers_done;
    ReleaseSRWLockExclusive(&unpacking.span_lock);
    WakeAllConditionVariable(&unpacking.worker_done);
}

void take_frames(frame_worker &worker)
{
    if (!prepare_worker(worker))
        return;
    for (;;) {
        const std::uint32_t number = unpacking.next_frame.fetch_add(1);
        if (number >= unpacking.index->frame_count || should_stop())
            break;
        if (unpacking.slots[number].wanted)
            unpack_one_frame(worker, number);
    }
}

DWORD WINAPI run_frame_worker(void *parameter)
{
    frame_worker &worker = *static_cast<frame_worker *>(parameter);
    note_thread_running();
    take_frames(worker);
    release_worker(worker);
    note_worker_done();
    return 0;
}

// The threads beside the main thread, which opens the window system's gate
// itself when none runs by the time it has started them all.
void start_worker_threads(int worker_count)
{
    unpacking.threads_expected.store(max_frame_workers);
    unpacking.threads_running.store(0);
    unpacking.workers_done = 0;
    int started = 0;
    for (int i = 1; i < worker_count; ++i) {
        unpacking.workers[i].thread =
            owned_handle(CreateThread(nullptr, worker_stack_bytes, run_frame_worker, &unpacking.workers[i],
                                      STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
        started += unpacking.workers[i].thread.valid() ? 1 : 0;
    }
    unpacking.threads_expected.store(started);
    if (unpacking.threads_running.load() >= started)
        open_window_system_gate();
}

// Until every worker, the main thread's share included, is done; the
// threads' handles are let go without waiting for their ends.
void wait_for_workers(int worker_count)
{
    int counted = 1;
    for (int i = 1; i < worker_count; ++i)
        counted += unpacking.workers[i].thread.valid() ? 1 : 0;
    AcquireSRWLockExclusive(&unpacking.span_lock);
    while (unpacking.workers_done < counted)
        SleepConditionVariableSRW(&unpacking.worker_done, &unpacking.span_lock, INFINITE, 0);
    ReleaseSRWLockExclusive(&unpacking.span_lock);
    for (int i = 1; i < worker_count; ++i)
        unpacking.workers[i].thread.close();
}

// Whether frame `k` holds a byte of a record the pass writes: the record it
// continues and those whose headers it holds. The last frame, which holds
// the end record, always does.
bool frame_is_wanted(std::uint32_t k)
{
    if (!unpacking.copy_checked || k + 1 == unpacking.index->frame_count)
        return true;
    const frame_entry frame = entry_of(k);
    const std::uint64_t first = frame.first_record;
    const std::uint64_t end = first + (frame.data_offset > 0 ? 1u : 0u) + frame.record_count;
    for (std::uint64_t record = first; record < end; ++record) {
        if (record >= unpacking.listed_count || unpacking.record_written[record])
            return true;  // a record past the list is the checks' to refuse
    }
    return false;
}

// Before any worker starts: each frame's compressed offset, whether the
// pass decodes it, its slot empty.
bool prepare_slots()
{
    std::free(unpacking.slots);
    unpacking.slots = static_cast<frame_slot *>(std::calloc(unpacking.index->frame_count, sizeof(frame_slot)));
    if (!unpacking.slots)
        return false;
    std::uint64_t offset = 0;
    for (std::uint32_t k = 0; k < unpacking.index->frame_count; ++k) {
        unpacking.slots[k].compressed_offset = offset;
        unpacking.slots[k].file = INVALID_HANDLE_VALUE;
        offset += payload_format::index_u32(payload_format::seek_entry_at(*unpacking.index, k));
    }
    for (std::uint32_t k = 0; k < unpacking.index->frame_count; ++k)
        unpacking.slots[k].wanted = frame_is_wanted(k);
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

void release_copy_plan()
{
    std::free(unpacking.listed_entries);
    std::free(unpacking.record_files);
    std::free(unpacking.record_written);
    std::free(unpacking.link_refused);
    std::free(unpacking.link_pending);
    unpacking.listed_entries = nullptr;
    unpacking.record_files = nullptr;
    unpacking.record_written = unpacking.link_refused = unpacking.link_pending = nullptr;
}

// Every file of the copy hashed and closed, or linked: the digests indexed
// for its record, which it gets only when every file reached the disk.
void finish_checked_copy()
{
    bool digests_hold = true;
    finish_unpacked_files(digests_hold);
    set_unpacked_files_flushed(unpacking.every_flush_held.load());
    release_copy_plan();
}

// A listed file's name and its path in the copy, into the main thread's
// buffers; false for a name no record may have.
bool compose_listed_path(std::uint64_t k, std::uint64_t &size, const unsigned char *&digest)
{
    frame_worker &main = unpacking.workers[0];
    std::uint64_t at = unpacking.listed_entries[k];
    read_listed_file(at, main.name, name_capacity, size, digest);
    if (!record_names::is_safe_record_name(main.name))
        return false;
    wide_text_buffer path = wide_text_over(main.path, path_capacity);
    wide_text_join_path(path, the_run.target_directory, main.name);
    return true;
}

// One candidate's link, once its earlier bytes are hashed; false while
// they still are.
bool try_link(std::uint64_t k)
{
    std::uint64_t size = 0;
    const unsigned char *digest = nullptr;
    compose_listed_path(k, size, digest);
    bool pending = false;
    const unsigned char *hashed = link_candidate_when_checked(unpacking.listed_entries[k], size, digest, unpacking.workers[0].path, pending);
    if (pending)
        return false;
    if (!hashed) {
        unpacking.link_refused[k] = true;
        return true;
    }
    take_listed_digest(unpacking.record_files[k]);
    note_linked_file(unpacking.record_files[k], hashed);
    the_run.unpacked_data_bytes.fetch_add(size, std::memory_order_relaxed);
    return true;
}

// The main thread, beside the workers: the list's cursor through every
// entry (as the stream's goes), each file the earlier version may hold
// given its folders, then linked in whatever order its earlier bytes
// finish hashing to the listed digest (a large one no longer holds back
// the rest).
void link_listed_files()
{
    frame_worker &main = unpacking.workers[0];
    std::uint64_t pending = 0;
    for (std::uint64_t k = 0; k < unpacking.listed_count && !should_stop(); ++k) {
        std::uint64_t size = 0;
        const unsigned char *digest = nullptr;
        const bool safe = compose_listed_path(k, size, digest);
        next_listed_file(main.name, size, digest);
        if (unpacking.record_written[k])
            continue;
        if (!safe) {
            record_fault(fault_kind::decode);
            return;
        }
        AcquireSRWLockExclusive(&unpacking.directory_lock);
        if (k == 0)
            note_first_record(main.name);
        create_target_directory_once();
        create_containing_directories(main.path);
        ReleaseSRWLockExclusive(&unpacking.directory_lock);
        unpacking.link_pending[k] = !try_link(k);
        pending += unpacking.link_pending[k] ? 1 : 0;
    }
    for (std::size_t checked = 0; pending > 0 && !should_stop();) {
        checked = wait_for_candidates_beyond(checked);
        for (std::uint64_t k = 0; k < unpacking.listed_count; ++k) {
            if (unpacking.link_pending[k] && try_link(k)) {
                unpacking.link_pending[k] = false;
                --pending;
            }
        }
    }
}

// The files whose links were refused, written from the frames that hold
// them; the others' bytes there are read past.
bool written_again()
{
    bool any = false;
    for (std::uint64_t k = 0; k < unpacking.listed_count; ++k) {
        unpacking.record_written[k] = unpacking.link_refused[k];
        any = any || unpacking.link_refused[k];
    }
    return any;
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

// What one worker holds to decode a frame of this window and content size
// (ZSTD_CONTENTSIZE_UNKNOWN when its header gives none): the decoder's own
// buffer for the window, its block, and the worker's buffers.
std::uint64_t worker_bytes_for(std::uint64_t window, unsigned long long content)
{
    return ZSTD_decodingBufferSize_min(window, content) + ZSTD_estimateDCtxSize() + ZSTD_BLOCKSIZE_MAX +
           output_size + (unpacking.data_in_image ? 0 : input_piece_size) +
           (unpacking.copy_checked ? input_piece_size : 0);
}

// The most that any frame's header asks a worker to hold. A header that
// cannot be read counts as the largest window the decoder takes; its
// decoding then reports the fault.
std::uint64_t largest_worker_bytes()
{
    const std::uint64_t largest_window = worker_bytes_for(1ull << payload_format::max_window_log,
                                                          ZSTD_CONTENTSIZE_UNKNOWN);
    unsigned char read[ZSTD_FRAMEHEADERSIZE_MAX];
    std::uint64_t largest = 0, offset = 0;
    for (std::uint32_t k = 0; k < unpacking.index->frame_count && largest < largest_window; ++k) {
        const std::uint32_t compressed =
            payload_format::index_u32(payload_format::seek_entry_at(*unpacking.index, k));
        const std::uint32_t count = compressed < sizeof read ? compressed : static_cast<std::uint32_t>(sizeof read);
        const unsigned char *bytes = unpacking.data_in_image ? unpacking.data_in_image + offset : read;
        ZSTD_frameHeader header = {};
        std::uint64_t need = largest_window;
        if ((unpacking.data_in_image || read_payload_at(offset, read, count)) &&
            ZSTD_getFrameHeader(&header, bytes, count) == 0 && header.frameType == ZSTD_frame &&
            header.windowSize <= (1ull << payload_format::max_window_log))
            need = worker_bytes_for(header.windowSize, header.frameContentSize);
        largest = need > largest ? need : largest;
        offset += compressed;
    }
    return largest;
}

// One pass over the frames it wants on `worker_count` threads, every
// thread stopped and every file closed when it returns; in a checked
// copy's first, the main thread links before it takes frames itself.
void run_pass(int worker_count, bool linking)
{
    unpacking.next_frame.store(0);
    unpacking.stop_workers.store(false);
    unpacking.first_fault = fault_kind::none;
    if (!prepare_slots())
        fail_with_message(failure_kind::out_of_memory, memory_failure_text);
    // The main thread is the first worker; a thread that cannot be started
    // leaves its frames to the others.
    start_worker_threads(worker_count);
    if (linking)
        link_listed_files();
    take_frames(unpacking.workers[0]);
    release_worker(unpacking.workers[0]);
    note_worker_done();
    wait_for_workers(worker_count);
    close_left_spans();
    std::free(unpacking.slots);
    unpacking.slots = nullptr;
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

// The launcher's peak private memory stays within 48 MiB. Beside the
// workers' decoders it holds at most (measured under Wine with the
// benchmark's application and the scale runs up to 5 GB): its image, heap
// and other threads; with a payload after the image, the reader's ring of
// pieces and the digest's state; with a splash, its decoded picture and
// window, which overlap the unpacking.
constexpr std::uint64_t launcher_memory_limit = 48ull << 20;
constexpr std::uint64_t launcher_own_bytes = 9ull << 20;
constexpr std::uint64_t reader_ring_bytes = 6ull << 20;
constexpr std::uint64_t splash_bytes = 8ull << 20;

int frame_workers_within_memory(int wanted, bool beside_splash)
{
    unpacking.index = payload_frames();
    unpacking.data_in_image = payload_data_in_image();
    const std::uint64_t budget = launcher_memory_limit - launcher_own_bytes -
                                 (unpacking.data_in_image ? 0 : reader_ring_bytes) -
                                 (beside_splash ? splash_bytes : 0);
    const std::uint64_t each = largest_worker_bytes();
    const std::uint64_t fit = each > 0 ? budget / each : wanted;
    if (fit < 1)
        return 1;
    return fit < static_cast<std::uint64_t>(wanted) ? static_cast<int>(fit) : wanted;
}

bool plan_copy_on_workers()
{
    release_copy_plan();
    if (!listed_entry_offsets(unpacking.listed_entries, unpacking.listed_count))
        return false;
    const std::size_t count = unpacking.listed_count ? static_cast<std::size_t>(unpacking.listed_count) : 1;
    unpacking.record_files = static_cast<unpacked_file **>(std::malloc(count * sizeof *unpacking.record_files));
    unpacking.record_written = static_cast<bool *>(std::calloc(count, sizeof(bool)));
    unpacking.link_refused = static_cast<bool *>(std::calloc(count, sizeof(bool)));
    unpacking.link_pending = static_cast<bool *>(std::calloc(count, sizeof(bool)));
    if (!unpacking.record_files || !unpacking.record_written || !unpacking.link_refused || !unpacking.link_pending)
        fail_with_message(failure_kind::out_of_memory, memory_failure_text);
    for (std::uint64_t k = 0; k < unpacking.listed_count; ++k)
        unpacking.record_written[k] = !earlier_version_may_link(unpacking.listed_entries[k]);
    // In the list's order, the stream's: the later of two records of one name is the copy's.
    for (std::uint64_t k = 0; k < unpacking.listed_count; ++k) {
        std::uint64_t at = unpacking.listed_entries[k], size = 0;
        const unsigned char *digest = nullptr;
        read_listed_file(at, unpacking.workers[0].listed_name, name_capacity, size, digest);
        unpacking.record_files[k] = begin_unpacked_file(unpacking.workers[0].listed_name, digest);
        if (!unpacking.record_files[k])
            fail_with_message(failure_kind::out_of_memory, memory_failure_text);
    }
    return true;
}

bool unpack_payload_frames(int worker_count, bool beside_splash)
{
    unpacking.index = payload_frames();
    unpacking.data_in_image = payload_data_in_image();
    unpacking.copy_checked = the_run.cached_run.load();
    unpacking.every_flush_held.store(true);
    if (worker_count < 1)
        worker_count = 1;
    if (worker_count > max_frame_workers)
        worker_count = max_frame_workers;
    worker_count = frame_workers_within_memory(worker_count, beside_splash);
    unpacking.in_stream_order = false;
    run_pass(worker_count, unpacking.copy_checked);
    if (unpacking.first_fault == fault_kind::name_again && !the_run.interrupted.load()) {
        // What the first pass counted is written again.
        the_run.unpacked_data_bytes.store(0, std::memory_order_relaxed);
        unpacking.in_stream_order = true;
        run_pass(1, false);
    }
    if (unpacking.copy_checked && !the_run.interrupted.load() && unpacking.first_fault == fault_kind::none &&
        written_again())
        run_pass(worker_count, false);
    if (the_run.interrupted.load())
        return false;
    if (unpacking.first_fault != fault_kind::none)
        report_fault();
    if (unpacking.copy_checked)
        finish_checked_copy();
    return true;
}

std::uint64_t payload_frames_decoded()
{
    return unpacking.frames_decoded.load();
}
