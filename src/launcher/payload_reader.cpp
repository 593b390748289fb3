#include "payload_reader.h"

#include "payload_format.h"
#include "reporting.h"

#include <windows.h>
#include <zstd.h>

#include <atomic>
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

enum decoder_state : int { decoding, frame_complete, decode_failed };

// Shared by the two threads under ring_lock: the ring's counters and each
// block's fill, and what the decoder ended with.
SRWLOCK ring_lock = SRWLOCK_INIT;
CONDITION_VARIABLE block_filled = CONDITION_VARIABLE_INIT;
CONDITION_VARIABLE block_freed = CONDITION_VARIABLE_INIT;
std::uint64_t blocks_filled = 0;  // by the decoder
std::uint64_t blocks_taken = 0;   // given back by the reader
std::size_t block_fill[block_count];
int state = decoding;
bool stopping = false;  // close_payload_reader wants the decoder gone

// The decoder's own, once it runs (before that, the main thread's).
ZSTD_inBuffer input = {};      // the compressed range; pos is what the decoder has consumed
ZSTD_DCtx *decoder = nullptr;
bool output_pending = false;   // the last call filled its block; the decoder may hold more
std::atomic<std::uint64_t> decoder_calls{0};

// Written once by open_payload_reader and read by both; freed by close.
unsigned char *blocks = nullptr;
HANDLE decoder_thread = nullptr;

// The reader's own (main thread): the block it is reading from.
bool holding_block = false;
std::size_t held_slot = 0;
std::size_t held_position = 0;
bool decoder_started = false;

unsigned char *block_at(std::size_t slot)
{
    return blocks + slot * block_size;
}

// One decoder call into the next free block; false once the decoder is done.
// Input that ends before the frame does is a fault, as is anything the
// decoder reports.
bool decode_one_block(bool wait_for_room)
{
    AcquireSRWLockExclusive(&ring_lock);
    while (wait_for_room && blocks_filled - blocks_taken == block_count && !stopping)
        SleepConditionVariableSRW(&block_freed, &ring_lock, INFINITE, 0);
    if (stopping || state != decoding || blocks_filled - blocks_taken == block_count) {
        ReleaseSRWLockExclusive(&ring_lock);
        return false;
    }
    const std::size_t slot = static_cast<std::size_t>(blocks_filled % block_count);
    ReleaseSRWLockExclusive(&ring_lock);

    int ended = decoding;
    ZSTD_outBuffer output = {block_at(slot), block_size, 0};
    if (input.pos >= input.size && !output_pending) {
        ended = decode_failed;
    } else {
        decoder_calls.fetch_add(1);
        const std::size_t result = ZSTD_decompressStream(decoder, &output, &input);
        if (ZSTD_isError(result))
            ended = decode_failed;
        else if (result == 0)
            ended = frame_complete;
        output_pending = output.pos == block_size;
    }

    AcquireSRWLockExclusive(&ring_lock);
    if (ended != decode_failed) {
        block_fill[slot] = output.pos;
        ++blocks_filled;
    }
    state = ended;
    ReleaseSRWLockExclusive(&ring_lock);
    WakeAllConditionVariable(&block_filled);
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
    decoder_started = true;
    decoder_thread = CreateThread(nullptr, 0, decode_ahead, nullptr, 0, nullptr);
}

void give_back_block()
{
    if (!holding_block)
        return;
    holding_block = false;
    AcquireSRWLockExclusive(&ring_lock);
    ++blocks_taken;
    ReleaseSRWLockExclusive(&ring_lock);
    WakeAllConditionVariable(&block_freed);
}

// The next decoded block, or false when the decoder has nothing more: the
// frame ended (`complete` true) or a fault came first.
bool take_block(bool &complete)
{
    give_back_block();
    if (!decoder_started)
        start_decoder();
    AcquireSRWLockExclusive(&ring_lock);
    for (;;) {
        if (blocks_filled > blocks_taken) {
            held_slot = static_cast<std::size_t>(blocks_taken % block_count);
            ReleaseSRWLockExclusive(&ring_lock);
            holding_block = true;
            held_position = 0;
            return true;
        }
        if (state != decoding) {
            complete = state == frame_complete;
            ReleaseSRWLockExclusive(&ring_lock);
            return false;
        }
        if (!decoder_thread) {
            ReleaseSRWLockExclusive(&ring_lock);
            decode_one_block(false);
            AcquireSRWLockExclusive(&ring_lock);
            continue;
        }
        SleepConditionVariableSRW(&block_filled, &ring_lock, INFINITE, 0);
    }
}

}  // namespace

payload_range find_payload()
{
    const char not_found[] = "Error, couldn't find attached data header.";
    HRSRC resource = FindResourceA(nullptr, MAKEINTRESOURCEA(payload_format::payload_resource_id),
                                   MAKEINTRESOURCEA(payload_format::rcdata_resource_type));
    if (!resource)
        fail_with_message(not_found);
    HGLOBAL loaded = LoadResource(nullptr, resource);
    const unsigned char *bytes = loaded ? static_cast<const unsigned char *>(LockResource(loaded)) : nullptr;
    if (!bytes)
        fail_with_message(not_found);
    const std::uint64_t size = SizeofResource(nullptr, resource);
    if (size < payload_format::magic_size)
        fail_with_message(not_found);
    for (std::size_t i = 0; i < payload_format::magic_size; ++i) {
        if (bytes[i] != static_cast<unsigned char>(payload_format::magic[i]))
            fail_with_message(not_found);
    }
    return payload_range{bytes + payload_format::magic_size, size - payload_format::magic_size};
}

void open_payload_reader(payload_range compressed)
{
    blocks = static_cast<unsigned char *>(std::malloc(block_size * block_count));
    if (!blocks)
        fail_with_message("Error, couldn't allocate memory.");
    decoder = ZSTD_createDCtx();
    if (!decoder)
        fail_with_message("Error, couldn't allocate memory.");
    input = ZSTD_inBuffer{compressed.start, static_cast<std::size_t>(compressed.length), 0};
    blocks_filled = 0;
    blocks_taken = 0;
    state = decoding;
    stopping = false;
    output_pending = false;
    decoder_calls.store(0);
    holding_block = false;
    decoder_started = false;
    decoder_thread = nullptr;
}

void payload_read(void *destination, std::uint64_t count)
{
    unsigned char *to = static_cast<unsigned char *>(destination);
    while (count > 0) {
        const std::size_t waiting = holding_block ? block_fill[held_slot] - held_position : 0;
        if (waiting > 0) {
            const std::size_t n = count < waiting ? static_cast<std::size_t>(count) : waiting;
            std::memcpy(to, block_at(held_slot) + held_position, n);
            held_position += n;
            to += n;
            count -= n;
            continue;
        }
        bool complete = false;
        if (!take_block(complete))
            fail_with_message(decode_failure_text);
    }
}

// The end record is not the end of the frame: whatever the frame still holds
// is decoded and discarded, so that a damaged or cut frame (stored blocks
// decode without complaint, only the checksum or the frame's end tell) never
// reaches the child. The decoder stops at the frame's end; bytes after it stay
// unexamined.
void finish_payload_frame()
{
    bool complete = false;
    while (take_block(complete)) {
    }
    if (!complete)
        fail_with_message(decode_failure_text);
}

void close_payload_reader()
{
    if (decoder_thread) {
        AcquireSRWLockExclusive(&ring_lock);
        stopping = true;
        ReleaseSRWLockExclusive(&ring_lock);
        WakeAllConditionVariable(&block_freed);
        WaitForSingleObject(decoder_thread, INFINITE);
        CloseHandle(decoder_thread);
        decoder_thread = nullptr;
    }
    ZSTD_freeDCtx(decoder);
    decoder = nullptr;
    std::free(blocks);
    blocks = nullptr;
}

std::uint64_t payload_decoder_calls()
{
    return decoder_calls.load();
}
