#include "payload/payload_reader.h"

#include "control/run_context.h"
#include "platform/forced_paths.h"
#include "platform/own_resources.h"
#include "platform/owned_handle.h"
#include "platform/window_system_gate.h"
#include "payload/payload_digest.h"
#include "payload_format.h"
#include "control/reporting.h"

#include <windows.h>
#include <zstd.h>

#include <atomic>
#include <initializer_list>
#include <cstdlib>
#include <cstring>

// Decoding and writing side by side: from the first read on, a decoder
// thread fills a bounded ring of output blocks while the main thread takes
// the records out of them and writes the files, so that unpacking costs
// about the slower of the two instead of their sum. The decoder stops at the
// frame's end, at a fault, or when the ring is full until a block is given
// back; the main thread meets a fault only when it reaches it in the stream,
// so the first fault in stream order is the one reported, always on the
// main thread.
namespace {

constexpr std::size_t block_size = 131072;
constexpr std::size_t block_count = 16;  // 2 MiB ahead of the writer at most
// A payload after the image is read from the file in pieces of this size.
constexpr DWORD file_read_size = 1 << 20;

// frame_paused: a frame of a payload of frames ended and the decoder waits
// for the reader to reach it before it starts the next, which may be skipped.
enum decoder_state : int { decoding, frame_complete, decode_failed, frame_paused };

// A payload after the image: the launcher's own file, read ahead by a
// thread of its own into a small ring of pieces that the decoder takes in
// turn, while a third thread hashes each piece, the payload's trailing
// bytes too. A piece's slot is free once both have done with it, so the
// digest costs the decoder nothing while the hashing keeps up; the run goes
// on to its child only when what was read is what the image names.
constexpr std::size_t piece_count = 4;

enum reading_state : int { reading, read_whole, read_failed };

// The reader's state, living as long as the process; each group says which
// threads touch it and under which lock. open_payload_reader sets it afresh
// for each reading, close_payload_reader frees what it allocated.
struct reader_state {
    // Shared by the main thread and the decoder thread under ring_lock: the
    // ring's counters and each block's fill, and what the decoder ended with.
    SRWLOCK ring_lock = SRWLOCK_INIT;
    CONDITION_VARIABLE block_filled = CONDITION_VARIABLE_INIT;
    CONDITION_VARIABLE block_freed = CONDITION_VARIABLE_INIT;
    std::uint64_t blocks_filled = 0;  // by the decoder
    std::uint64_t blocks_taken = 0;   // given back by the reader
    std::size_t block_fill[block_count];
    int state = decoding;
    bool stopping = false;  // close_payload_reader wants the decoder gone

    // The decoder's own, once it runs (before that, the main thread's).
    ZSTD_inBuffer input = {};     // the compressed range; pos is what the decoder has consumed
    ZSTD_DCtx *decoder = nullptr;
    bool output_pending = false;  // the last call filled its block; the decoder may hold more
    std::atomic<std::uint64_t> decoder_calls{0};
    // A payload of frames read in one stream: the frames done, and the
    // compressed and decoded bytes so far, which each frame's end must match.
    std::uint32_t frames_done = 0;
    bool pause_at_frame_ends = false;  // set by the main thread before the first read
    std::uint32_t frames_skipped = 0;  // over the process: frames an upgrade had no need to decode
    std::uint64_t compressed_so_far = 0, decoded_so_far = 0, next_frame_offset = 0;
    // A payload after the image resumed at a later frame: the compressed
    // bytes before it, which the decoder takes from the reader (the hasher
    // hashes them all the same) and never decodes.
    std::uint64_t compressed_to_skip = 0;

    // The payload's index, written once by find_payload: in place in the
    // image, or in index_copy (heap, never freed) for a payload after the image.
    payload_format::frame_index frames_index = {};
    bool has_frames = false;
    unsigned char *index_copy = nullptr;

    // Written once by open_payload_reader and read by both; freed by close.
    unsigned char *blocks = nullptr;
    owned_handle decoder_thread;

    // Written by open_payload_reader and hand_frames_to_workers (main
    // thread): the compressed data in the image, and whether the frames are
    // decoded elsewhere.
    const unsigned char *data_in_image = nullptr;
    std::uint64_t data_offset_in_file = 0;
    bool frames_elsewhere = false;

    // The reader's own (main thread): the record stream's bytes handed out
    // so far, and the block it is reading from.
    std::uint64_t handed_out = 0;
    bool holding_block = false;
    std::size_t held_slot = 0;
    std::size_t held_position = 0;
    bool decoder_started = false;

    // A payload after the image, shared by the file's reader, the decoder
    // and the hasher under piece_lock: the ring's counters, each piece's
    // fill, the reader's end, whether the decoder still wants pieces, and
    // the digest's outcome.
    SRWLOCK piece_lock = SRWLOCK_INIT;
    CONDITION_VARIABLE piece_read = CONDITION_VARIABLE_INIT;
    CONDITION_VARIABLE piece_freed = CONDITION_VARIABLE_INIT;
    std::uint64_t pieces_read = 0;    // by the reader
    std::uint64_t pieces_taken = 0;   // given back by the decoder
    std::uint64_t pieces_hashed = 0;  // by the hasher
    DWORD piece_fill[piece_count];
    int read_state = reading;
    bool pieces_unwanted = false;  // the decoder is done: the reader reads on only to hash
    bool reader_stopping = false;  // close_payload_reader wants the reader and hasher gone
    bool digest_known = false;     // digest_holds is written
    bool digest_holds = false;

    // Written before the threads start: where the next piece starts, how
    // much is left (the reader's own from then on), and what the digest must be.
    owned_handle overlay_file;  // the reader's from open_payload_reader on
    std::uint64_t overlay_next = 0, overlay_left = 0;
    bool has_digest = false;
    unsigned char expected_digest[payload_format::payload_digest_size];
    unsigned char *pieces = nullptr;
    owned_handle reader_thread;
    owned_handle hasher_thread;
    bool readers_started = false;  // the main thread's: the reader and hasher run

    // The decoder's own: whether it holds a piece it has not given back.
    bool holding_piece = false;
};

reader_state reader;

unsigned char *block_at(std::size_t slot)
{
    return reader.blocks + slot * block_size;
}

unsigned char *piece_at(std::size_t slot)
{
    return reader.pieces + slot * file_read_size;
}

// Under piece_lock: how many slots are still in use by the decoder or the hasher.
std::uint64_t pieces_in_use()
{
    const std::uint64_t decoded = reader.pieces_unwanted ? reader.pieces_read : reader.pieces_taken;
    const std::uint64_t hashed = reader.has_digest ? reader.pieces_hashed : reader.pieces_read;
    return reader.pieces_read - (decoded < hashed ? decoded : hashed);
}

void settle_digest(bool holds)
{
    AcquireSRWLockExclusive(&reader.piece_lock);
    reader.digest_holds = holds;
    reader.digest_known = true;
    ReleaseSRWLockExclusive(&reader.piece_lock);
    WakeAllConditionVariable(&reader.piece_read);
}

// Without a hasher thread the reader settles the digest itself, once.
void end_reading(int ended)
{
    AcquireSRWLockExclusive(&reader.piece_lock);
    reader.read_state = ended;
    ReleaseSRWLockExclusive(&reader.piece_lock);
    WakeAllConditionVariable(&reader.piece_read);
    if (!reader.hasher_thread.valid())
        settle_digest(ended == read_whole && (!reader.has_digest || payload_digest_is(reader.expected_digest)));
}

// The next piece at its own offset (the handle keeps no position another
// thread could move), into a free slot; false once reading is over.
bool read_one_piece(bool wait_for_room)
{
    AcquireSRWLockExclusive(&reader.piece_lock);
    while (wait_for_room && pieces_in_use() == piece_count && !reader.reader_stopping)
        SleepConditionVariableSRW(&reader.piece_freed, &reader.piece_lock, INFINITE, 0);
    if (reader.reader_stopping || reader.read_state != reading || pieces_in_use() == piece_count) {
        ReleaseSRWLockExclusive(&reader.piece_lock);
        return false;
    }
    const std::size_t slot = static_cast<std::size_t>(reader.pieces_read % piece_count);
    ReleaseSRWLockExclusive(&reader.piece_lock);

    if (reader.overlay_left == 0) {
        end_reading(read_whole);
        return false;
    }
    const DWORD wanted_bytes =
        reader.overlay_left < file_read_size ? static_cast<DWORD>(reader.overlay_left) : file_read_size;
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(reader.overlay_next);
    at.OffsetHigh = static_cast<DWORD>(reader.overlay_next >> 32);
    DWORD got = 0;
    if (!ReadFile(reader.overlay_file.get(), piece_at(slot), wanted_bytes, &got, &at) || got != wanted_bytes) {
        end_reading(read_failed);
        return false;
    }
    reader.overlay_next += got;
    reader.overlay_left -= got;
    const bool hash_here = reader.has_digest && !reader.hasher_thread.valid();
    if (hash_here)
        add_to_payload_digest(piece_at(slot), got);

    AcquireSRWLockExclusive(&reader.piece_lock);
    reader.piece_fill[slot] = got;
    ++reader.pieces_read;
    if (hash_here)
        ++reader.pieces_hashed;
    ReleaseSRWLockExclusive(&reader.piece_lock);
    WakeAllConditionVariable(&reader.piece_read);
    return true;
}

// A reader told to stop ends as a failed read, so that nobody waits on it.
DWORD WINAPI read_ahead(void *)
{
    while (read_one_piece(true)) {
    }
    AcquireSRWLockExclusive(&reader.piece_lock);
    const bool unfinished = reader.read_state == reading;
    ReleaseSRWLockExclusive(&reader.piece_lock);
    if (unfinished)
        end_reading(read_failed);
    return 0;
}

// Each piece in turn as the reader publishes it, until every byte is read.
DWORD WINAPI hash_ahead(void *)
{
    AcquireSRWLockExclusive(&reader.piece_lock);
    for (;;) {
        while (reader.pieces_hashed == reader.pieces_read && reader.read_state == reading && !reader.reader_stopping)
            SleepConditionVariableSRW(&reader.piece_read, &reader.piece_lock, INFINITE, 0);
        if (reader.pieces_hashed == reader.pieces_read || reader.reader_stopping)
            break;
        const std::size_t slot = static_cast<std::size_t>(reader.pieces_hashed % piece_count);
        const DWORD fill = reader.piece_fill[slot];
        ReleaseSRWLockExclusive(&reader.piece_lock);
        add_to_payload_digest(piece_at(slot), fill);
        AcquireSRWLockExclusive(&reader.piece_lock);
        ++reader.pieces_hashed;
        WakeAllConditionVariable(&reader.piece_freed);
    }
    const bool whole = reader.read_state == read_whole && reader.pieces_hashed == reader.pieces_read;
    ReleaseSRWLockExclusive(&reader.piece_lock);
    settle_digest(whole && payload_digest_is(reader.expected_digest));
    return 0;
}

// The decoder's next piece of a payload after the image, the one before it
// given back. False when nothing is left or the read failed: the decoder
// then reports the fault.
bool read_next_piece()
{
    if (!reader.overlay_file.valid())
        return false;
    AcquireSRWLockExclusive(&reader.piece_lock);
    if (reader.holding_piece) {
        ++reader.pieces_taken;
        reader.holding_piece = false;
        WakeAllConditionVariable(&reader.piece_freed);
    }
    for (;;) {
        if (reader.pieces_read > reader.pieces_taken)
            break;
        if (reader.read_state != reading) {
            ReleaseSRWLockExclusive(&reader.piece_lock);
            return false;
        }
        if (!reader.reader_thread.valid()) {
            ReleaseSRWLockExclusive(&reader.piece_lock);
            read_one_piece(false);
            AcquireSRWLockExclusive(&reader.piece_lock);
            continue;
        }
        SleepConditionVariableSRW(&reader.piece_read, &reader.piece_lock, INFINITE, 0);
    }
    const std::size_t slot = static_cast<std::size_t>(reader.pieces_taken % piece_count);
    reader.holding_piece = true;
    const DWORD fill = reader.piece_fill[slot];
    ReleaseSRWLockExclusive(&reader.piece_lock);
    reader.input = ZSTD_inBuffer{piece_at(slot), fill, 0};
    return true;
}

// The decoder needs no more pieces: the reader goes on only for the digest.
void release_pieces()
{
    AcquireSRWLockExclusive(&reader.piece_lock);
    reader.pieces_unwanted = true;
    ReleaseSRWLockExclusive(&reader.piece_lock);
    WakeAllConditionVariable(&reader.piece_freed);
}

// Whether every byte was read and hashes as the image says; waits for the
// reader and the hasher (or reads the rest itself, without a reader thread).
bool payload_is_the_named_one()
{
    if (!reader.overlay_file.valid())
        return true;
    release_pieces();
    if (!reader.reader_thread.valid()) {
        while (read_one_piece(false)) {
        }
    }
    AcquireSRWLockExclusive(&reader.piece_lock);
    while (!reader.digest_known)
        SleepConditionVariableSRW(&reader.piece_read, &reader.piece_lock, INFINITE, 0);
    const bool holds = reader.read_state == read_whole && reader.digest_holds;
    ReleaseSRWLockExclusive(&reader.piece_lock);
    return holds;
}

void note_frame_progress(std::size_t consumed, std::size_t decoded)
{
    reader.compressed_so_far += consumed;
    reader.decoded_so_far += decoded;
}

// A frame of a payload of frames ended: it must end where its index says,
// having decoded to what it says. The stream goes on into the next frame
// until the last has ended.
int end_of_one_frame(std::size_t consumed, std::size_t decoded)
{
    note_frame_progress(consumed, decoded);
    const payload_format::frame_entry frame =
        payload_format::frame_at(reader.frames_index, reader.frames_done, reader.next_frame_offset);
    if (reader.compressed_so_far != frame.compressed_offset + frame.compressed_size ||
        reader.decoded_so_far != frame.stream_offset + frame.content_size)
        return decode_failed;
    reader.next_frame_offset = reader.compressed_so_far;
    ++reader.frames_done;
    return reader.frames_done == reader.frames_index.frame_count ? frame_complete : decoding;
}

bool skip_compressed()
{
    while (reader.compressed_to_skip > 0) {
        if (reader.input.pos >= reader.input.size && !read_next_piece())
            return false;
        const std::size_t left = reader.input.size - reader.input.pos;
        const std::size_t n =
            reader.compressed_to_skip < left ? static_cast<std::size_t>(reader.compressed_to_skip) : left;
        reader.input.pos += n;
        reader.compressed_to_skip -= n;
    }
    return true;
}

// One decoder call into the next free block; false once the decoder is done.
// Input that ends before the frame does is a fault, as is anything the
// decoder reports.
bool decode_one_block(bool wait_for_room)
{
    AcquireSRWLockExclusive(&reader.ring_lock);
    while (wait_for_room && reader.blocks_filled - reader.blocks_taken == block_count && !reader.stopping)
        SleepConditionVariableSRW(&reader.block_freed, &reader.ring_lock, INFINITE, 0);
    if (reader.stopping || reader.state != decoding || reader.blocks_filled - reader.blocks_taken == block_count) {
        ReleaseSRWLockExclusive(&reader.ring_lock);
        return false;
    }
    const std::size_t slot = static_cast<std::size_t>(reader.blocks_filled % block_count);
    ReleaseSRWLockExclusive(&reader.ring_lock);

    int ended = decoding;
    ZSTD_outBuffer output = {block_at(slot), block_size, 0};
    if (!skip_compressed() || (reader.input.pos >= reader.input.size && !reader.output_pending && !read_next_piece())) {
        ended = decode_failed;
    } else {
        reader.decoder_calls.fetch_add(1);
        const std::size_t before = reader.input.pos;
        const std::size_t result = ZSTD_decompressStream(reader.decoder, &output, &reader.input);
        if (ZSTD_isError(result))
            ended = decode_failed;
        else if (result == 0)
            ended = reader.has_frames ? end_of_one_frame(reader.input.pos - before, output.pos) : frame_complete;
        else if (reader.has_frames)
            note_frame_progress(reader.input.pos - before, output.pos);
        if (result == 0 && ended == decoding && reader.pause_at_frame_ends)
            ended = frame_paused;
        reader.output_pending = output.pos == block_size;
    }

    AcquireSRWLockExclusive(&reader.ring_lock);
    if (ended != decode_failed) {
        reader.block_fill[slot] = output.pos;
        ++reader.blocks_filled;
    }
    reader.state = ended;
    ReleaseSRWLockExclusive(&reader.ring_lock);
    WakeAllConditionVariable(&reader.block_filled);
    if (ended == frame_complete || ended == decode_failed)
        release_pieces();
    return ended == decoding;
}

DWORD WINAPI decode_ahead(void *)
{
    while (decode_one_block(true)) {
    }
    return 0;
}

// Started on the first read, so that a run that reads nothing (a warm start
// in cached mode) decodes nothing. A thread that cannot be started leaves
// the decoding to the reader itself, one block at a time.
void start_decoder()
{
    reader.decoder_started = true;
    if (!reader.blocks)
        reader.blocks = static_cast<unsigned char *>(std::malloc(block_size * block_count));
    if (!reader.blocks)
        fail_with_message(failure_kind::out_of_memory, memory_failure_text);
    // A decoder started again after frames were skipped reads on from the
    // same reader, which reads the file once.
    if (reader.overlay_file.valid() && !reader.readers_started) {
        reader.readers_started = true;
        // The hasher first: the reader hashes itself when there is none.
        if (reader.has_digest)
            reader.hasher_thread = owned_handle(start_worker_thread(hash_ahead));
        reader.reader_thread = owned_handle(start_worker_thread(read_ahead));
    }
    reader.decoder_thread = owned_handle(start_worker_thread(decode_ahead));
}

void give_back_block()
{
    if (!reader.holding_block)
        return;
    reader.holding_block = false;
    AcquireSRWLockExclusive(&reader.ring_lock);
    ++reader.blocks_taken;
    ReleaseSRWLockExclusive(&reader.ring_lock);
    WakeAllConditionVariable(&reader.block_freed);
}

void stop_decoder_thread();

// The reader has reached the frame end where the decoder paused: it goes on
// into the next frame.
void resume_paused_decoder()
{
    stop_decoder_thread();
    AcquireSRWLockExclusive(&reader.ring_lock);
    reader.state = decoding;
    ReleaseSRWLockExclusive(&reader.ring_lock);
    reader.decoder_thread = owned_handle(CreateThread(nullptr, 0, decode_ahead, nullptr, 0, nullptr));
}

// The next decoded block, or false when the decoder has nothing more: the
// frame ended (`complete` true) or a fault came first.
bool take_block(bool &complete)
{
    give_back_block();
    if (!reader.decoder_started)
        start_decoder();
    AcquireSRWLockExclusive(&reader.ring_lock);
    for (;;) {
        if (reader.blocks_filled > reader.blocks_taken) {
            reader.held_slot = static_cast<std::size_t>(reader.blocks_taken % block_count);
            ReleaseSRWLockExclusive(&reader.ring_lock);
            // A block decoded: the reading threads run, and the splash may load.
            open_window_system_gate();
            reader.holding_block = true;
            reader.held_position = 0;
            return true;
        }
        if (reader.state == frame_paused) {
            ReleaseSRWLockExclusive(&reader.ring_lock);
            resume_paused_decoder();
            AcquireSRWLockExclusive(&reader.ring_lock);
            continue;
        }
        if (reader.state != decoding) {
            complete = reader.state == frame_complete;
            ReleaseSRWLockExclusive(&reader.ring_lock);
            return false;
        }
        if (!reader.decoder_thread.valid()) {
            ReleaseSRWLockExclusive(&reader.ring_lock);
            decode_one_block(false);
            AcquireSRWLockExclusive(&reader.ring_lock);
            continue;
        }
        SleepConditionVariableSRW(&reader.block_filled, &reader.ring_lock, INFINITE, 0);
    }
}

}  // namespace

namespace {

std::uint64_t read_u64(const unsigned char *bytes)
{
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = value << 8 | bytes[i];
    return value;
}

bool is_locator(const unsigned char *bytes, std::uint64_t size, const char (&tag)[8], std::size_t locator_size)
{
    return size == locator_size && std::memcmp(bytes + payload_format::magic_size, tag, sizeof tag) == 0;
}

// The payload after the image, where the locator says: the launcher's own
// file is opened once, here, and read by handle from then on. A file too
// short for it, or without the magic there, is a damaged payload, reported
// before anything is written.
payload_range find_payload_after_image(const unsigned char *locator, const unsigned char *digest)
{
    const std::uint64_t offset = read_u64(locator + payload_format::magic_size + sizeof payload_format::locator_tag);
    const std::uint64_t length = read_u64(locator + payload_format::magic_size + sizeof payload_format::locator_tag + 8);
    wchar_t own_path[path_capacity];
    if (!read_own_path(own_path, path_capacity))
        fail_with_system_error(failure_kind::damaged_program, "Error, couldn't open attached data", GetLastError());
    owned_handle file(CreateFileW(own_path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file.valid())
        fail_with_system_error(failure_kind::damaged_program, "Error, couldn't open attached data", GetLastError());
    LARGE_INTEGER file_size = {};
    unsigned char magic[payload_format::magic_size] = {};
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    const bool whole = GetFileSizeEx(file.get(), &file_size) && length > payload_format::magic_size &&
                       offset <= static_cast<std::uint64_t>(file_size.QuadPart) &&
                       length <= static_cast<std::uint64_t>(file_size.QuadPart) - offset &&
                       ReadFile(file.get(), magic, sizeof magic, &got, &at) && got == sizeof magic &&
                       std::memcmp(magic, payload_format::magic, sizeof magic) == 0;
    if (!whole)
        fail_with_message(failure_kind::damaged_program, decode_failure_text);
    // The reader's once the range is opened.
    return payload_range{nullptr, length - payload_format::magic_size, file.release(),
                         offset + payload_format::magic_size, digest};
}

bool read_at(HANDLE file, std::uint64_t offset, unsigned char *to, DWORD count)
{
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    return ReadFile(file, to, count, &got, &at) && got == count;
}

}  // namespace

// The index that ends a payload of frames: read in place from the image, or
// from the file into a copy of its own. What it says is checked as the
// frames decode; a payload after the image is also hashed whole, the index
// included, before anything is put in place.
void read_payload_frames(const payload_range &range)
{
    using namespace payload_format;
    reader.has_frames = false;
    if (range.length < seek_footer_size)
        return;
    unsigned char footer[seek_footer_size];
    const unsigned char *tail_end = nullptr;
    if (range.start) {
        tail_end = range.start + range.length;
        std::memcpy(footer, tail_end - seek_footer_size, seek_footer_size);
    } else if (!read_at(range.file, range.offset + range.length - seek_footer_size, footer, seek_footer_size)) {
        fail_with_message(failure_kind::damaged_program, decode_failure_text);
    }
    const std::uint32_t frames = frames_claimed(footer);
    std::uint64_t tail_length = seek_footer_size;
    if (frames > 0 && frames <= max_frames && index_bytes(frames) <= range.length)
        tail_length = index_bytes(frames);
    const unsigned char *tail = footer;
    if (range.start) {
        tail = tail_end - tail_length;
    } else if (tail_length > seek_footer_size) {
        reader.index_copy = static_cast<unsigned char *>(std::malloc(static_cast<std::size_t>(tail_length)));
        if (!reader.index_copy)
            fail_with_message(failure_kind::out_of_memory, memory_failure_text);
        if (!read_at(range.file, range.offset + range.length - tail_length, reader.index_copy,
                     static_cast<DWORD>(tail_length)))
            fail_with_message(failure_kind::damaged_program, decode_failure_text);
        tail = reader.index_copy;
    }
    const index_found found = read_frame_index(tail, tail_length, range.length, reader.frames_index);
    if (found == index_found::damaged)
        fail_with_message(failure_kind::damaged_program, decode_failure_text);
    reader.has_frames = found == index_found::frames;
}

payload_range find_payload()
{
    const char not_found[] = "Error, couldn't find attached data header.";
    resource_bytes resource;
    const resource_found found = find_own_resource(nullptr, payload_format::payload_resource_id, resource);
    if (found == resource_found::ambiguous || found == resource_found::outside)
        fail_with_message(failure_kind::damaged_program, decode_failure_text);
    if (found != resource_found::one || resource.size < payload_format::magic_size)
        fail_with_message(failure_kind::damaged_program, not_found);
    const unsigned char *bytes = resource.bytes;
    const std::uint64_t size = resource.size;
    for (std::size_t i = 0; i < payload_format::magic_size; ++i) {
        if (bytes[i] != static_cast<unsigned char>(payload_format::magic[i]))
            fail_with_message(failure_kind::damaged_program, not_found);
    }
    payload_range range = {bytes + payload_format::magic_size, size - payload_format::magic_size, INVALID_HANDLE_VALUE, 0};
    if (is_locator(bytes, size, payload_format::locator_tag, payload_format::locator_size))
        range = find_payload_after_image(bytes, nullptr);
    else if (is_locator(bytes, size, payload_format::locator_digest_tag, payload_format::locator_digest_size))
        range = find_payload_after_image(bytes, bytes + payload_format::locator_size);
    read_payload_frames(range);
    return range;
}

const payload_format::frame_index *payload_frames()
{
    return reader.has_frames ? &reader.frames_index : nullptr;
}

void open_payload_reader(payload_range compressed)
{
    // A payload of frames may never be read through the ring: its blocks
    // are then allocated on the first read.
    if (!reader.has_frames)
        reader.blocks = static_cast<unsigned char *>(std::malloc(block_size * block_count));
    if (!reader.has_frames && !reader.blocks)
        fail_with_message(failure_kind::out_of_memory, memory_failure_text);
    reader.data_in_image = compressed.start;
    reader.data_offset_in_file = compressed.offset;
    reader.frames_elsewhere = false;
    reader.decoder = ZSTD_createDCtx();
    if (!reader.decoder)
        fail_with_message(failure_kind::out_of_memory, memory_failure_text);
    reader.overlay_file = owned_handle(compressed.file);
    reader.has_digest = false;
    reader.pieces_read = 0;
    reader.pieces_taken = 0;
    reader.pieces_hashed = 0;
    reader.read_state = reading;
    reader.pieces_unwanted = false;
    reader.reader_stopping = false;
    reader.digest_known = false;
    reader.digest_holds = false;
    reader.holding_piece = false;
    reader.reader_thread.close();
    reader.hasher_thread.close();
    reader.readers_started = false;
    reader.frames_done = 0;
    reader.pause_at_frame_ends = false;
    reader.compressed_so_far = reader.decoded_so_far = reader.next_frame_offset = 0;
    reader.compressed_to_skip = 0;
    if (compressed.start) {
        // A payload of frames is decoded up to its index, never into it.
        const std::uint64_t decoded_length = reader.has_frames ? reader.frames_index.frames_bytes : compressed.length;
        reader.input = ZSTD_inBuffer{compressed.start, static_cast<std::size_t>(decoded_length), 0};
    } else {
        reader.pieces =
            static_cast<unsigned char *>(std::malloc(static_cast<std::size_t>(file_read_size) * piece_count));
        if (!reader.pieces)
            fail_with_message(failure_kind::out_of_memory, memory_failure_text);
        reader.input = ZSTD_inBuffer{reader.pieces, 0, 0};
        reader.overlay_next = compressed.offset;
        reader.overlay_left = compressed.length;
        reader.has_digest = compressed.digest != nullptr;
        if (reader.has_digest) {
            std::memcpy(reader.expected_digest, compressed.digest, sizeof reader.expected_digest);
            if (!begin_payload_digest())
                fail_with_message(failure_kind::damaged_program, decode_failure_text);
            add_to_payload_digest(payload_format::magic, payload_format::magic_size);
        }
    }
    reader.blocks_filled = 0;
    reader.blocks_taken = 0;
    reader.state = decoding;
    reader.stopping = false;
    reader.output_pending = false;
    reader.decoder_calls.store(0);
    reader.holding_block = false;
    reader.decoder_started = false;
    reader.decoder_thread.close();
    reader.handed_out = 0;
}

void payload_read(void *destination, std::uint64_t count)
{
    unsigned char *to = static_cast<unsigned char *>(destination);
    while (count > 0) {
        const std::size_t waiting =
            reader.holding_block ? reader.block_fill[reader.held_slot] - reader.held_position : 0;
        if (waiting > 0) {
            const std::size_t n = count < waiting ? static_cast<std::size_t>(count) : waiting;
            std::memcpy(to, block_at(reader.held_slot) + reader.held_position, n);
            reader.held_position += n;
            reader.handed_out += n;
            to += n;
            count -= n;
            continue;
        }
        bool complete = false;
        if (!take_block(complete))
            fail_with_message(failure_kind::damaged_program, decode_failure_text);
    }
}

// The end record is not the end of the frame: whatever the frame still holds
// is decoded and discarded, so that a damaged or cut frame (stored blocks
// decode without complaint, only the checksum or the frame's end tell) never
// reaches the child. The decoder stops at the frame's end; bytes after it stay
// unexamined.
//
// A payload after the image must also be, to its last byte, the one the
// image names: until that is known nothing is put in place or started.
void finish_payload_frame()
{
    if (reader.frames_elsewhere) {
        if (!payload_is_the_named_one())
            fail_with_message(failure_kind::damaged_program, decode_failure_text);
        return;
    }
    bool complete = false;
    while (take_block(complete)) {
    }
    if (!complete || !payload_is_the_named_one())
        fail_with_message(failure_kind::damaged_program, decode_failure_text);
}

namespace {

void stop_decoder_thread()
{
    if (!reader.decoder_thread.valid())
        return;
    AcquireSRWLockExclusive(&reader.ring_lock);
    reader.stopping = true;
    ReleaseSRWLockExclusive(&reader.ring_lock);
    WakeAllConditionVariable(&reader.block_freed);
    WaitForSingleObject(reader.decoder_thread.get(), INFINITE);
    reader.decoder_thread.close();
    reader.stopping = false;
}

}  // namespace

void payload_pause_at_frame_ends()
{
    reader.pause_at_frame_ends = true;
}

bool payload_stop_at_frame(std::uint32_t frame)
{
    if (!reader.has_frames || reader.frames_elsewhere || frame >= reader.frames_index.frame_count)
        return false;
    stop_decoder_thread();
    // The frame before must have ended, checked: its last bytes are handed
    // out, so at most its end is still to be told by the decoder.
    while (reader.frames_done < frame && reader.state == decoding &&
           reader.blocks_filled - reader.blocks_taken < block_count)
        decode_one_block(false);
    const bool at_frame = reader.frames_done >= frame && reader.state != decode_failed &&
                          reader.handed_out == payload_format::frame_at(reader.frames_index, frame, 0).stream_offset;
    if (!at_frame)
        reader.decoder_started = false;  // the ring goes on as it was, its decoder started again on the next read
    return at_frame;
}

void payload_resume_at_frame(std::uint32_t from, std::uint32_t frame)
{
    reader.frames_skipped += frame - from;
    std::uint64_t offset = 0;
    for (std::uint32_t k = 0; k < frame; ++k)
        offset += payload_format::index_u32(payload_format::seek_entry_at(reader.frames_index, k));
    give_back_block();
    reader.blocks_filled = reader.blocks_taken = 0;
    reader.state = decoding;
    reader.output_pending = false;
    ZSTD_DCtx_reset(reader.decoder, ZSTD_reset_session_only);
    if (reader.data_in_image)
        reader.input.pos = static_cast<std::size_t>(offset);
    else
        reader.compressed_to_skip = offset - reader.compressed_so_far;
    reader.frames_done = frame;
    reader.compressed_so_far = reader.next_frame_offset = offset;
    reader.decoded_so_far = payload_format::frame_at(reader.frames_index, frame, offset).stream_offset;
    reader.handed_out = reader.decoded_so_far;
    reader.decoder_started = false;
}

std::uint64_t payload_stream_position()
{
    return reader.handed_out;
}

std::uint32_t payload_frames_skipped()
{
    return reader.frames_skipped;
}

void close_payload_reader()
{
    stop_decoder_thread();
    AcquireSRWLockExclusive(&reader.piece_lock);
    reader.reader_stopping = true;
    ReleaseSRWLockExclusive(&reader.piece_lock);
    WakeAllConditionVariable(&reader.piece_freed);
    WakeAllConditionVariable(&reader.piece_read);
    for (owned_handle *thread : {&reader.reader_thread, &reader.hasher_thread}) {
        if (thread->valid()) {
            WaitForSingleObject(thread->get(), INFINITE);
            thread->close();
        }
    }
    ZSTD_freeDCtx(reader.decoder);
    reader.decoder = nullptr;
    std::free(reader.blocks);
    reader.blocks = nullptr;
    std::free(reader.pieces);
    reader.pieces = nullptr;
    reader.overlay_file.close();
}

void hand_frames_to_workers()
{
    reader.frames_elsewhere = true;
    reader.decoder_started = true;
    if (!reader.overlay_file.valid())
        return;
    release_pieces();
    if (reader.has_digest)
        reader.hasher_thread = owned_handle(CreateThread(nullptr, 0, hash_ahead, nullptr, 0, nullptr));
    reader.reader_thread = owned_handle(CreateThread(nullptr, 0, read_ahead, nullptr, 0, nullptr));
}

const unsigned char *payload_data_in_image()
{
    return reader.data_in_image;
}

bool read_payload_at(std::uint64_t offset, void *to, std::uint32_t count)
{
    return read_at(reader.overlay_file.get(), reader.data_offset_in_file + offset, static_cast<unsigned char *>(to),
                   count);
}

std::uint64_t payload_decoder_calls()
{
    return reader.decoder_calls.load();
}
