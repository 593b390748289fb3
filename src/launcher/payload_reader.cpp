#include "payload_reader.h"

#include "reporting.h"
#include "payload_format.h"

#include <windows.h>
#include <zstd.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t output_area_size = 131072;

// The reader's state, this module's own: written only by payload_read (and
// finish_payload_frame) once the reader is open, on the main thread.
ZSTD_inBuffer input = {};               // the compressed range; pos is what the decoder has consumed
unsigned char *output_area = nullptr;   // where each decoder call writes, always from its start
std::uint64_t fill = 0;                 // bytes the last decoder call wrote
std::uint64_t consumed = 0;             // bytes of those already handed out
bool output_pending = false;            // the last call filled the area; the decoder may hold more
bool frame_complete = false;            // the last call reached the frame's end, its checksum checked
ZSTD_DCtx *decoder = nullptr;
std::uint64_t decoder_calls = 0;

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
    output_area = static_cast<unsigned char *>(std::malloc(output_area_size));
    if (!output_area)
        fail_with_message("Error, couldn't allocate memory.");
    decoder = ZSTD_createDCtx();
    if (!decoder)
        fail_with_message("Error, couldn't allocate memory.");
    input = ZSTD_inBuffer{compressed.start, static_cast<std::size_t>(compressed.length), 0};
    fill = 0;
    consumed = 0;
    output_pending = false;
    frame_complete = false;
    decoder_calls = 0;
}

// Every decoder call gets the whole area, and only once the area is used up.
static void decode_into_output_area()
{
    ZSTD_outBuffer output = {output_area, output_area_size, 0};
    ++decoder_calls;
    const std::size_t result = ZSTD_decompressStream(decoder, &output, &input);
    if (ZSTD_isError(result))
        fail_with_message(decode_failure_text);
    fill = output.pos;
    consumed = 0;
    output_pending = fill == output_area_size;
    frame_complete = result == 0;
}

void payload_read(void *destination, std::uint64_t count)
{
    unsigned char *to = static_cast<unsigned char *>(destination);
    while (count > 0) {
        if (consumed < fill) {
            const std::uint64_t waiting = fill - consumed;
            const std::uint64_t n = count < waiting ? count : waiting;
            std::memcpy(to, output_area + consumed, static_cast<std::size_t>(n));
            consumed += n;
            to += n;
            count -= n;
        } else if (input.pos < input.size || output_pending) {
            decode_into_output_area();
        } else {
            fail_with_message(decode_failure_text);
        }
    }
}

// The end record is not the end of the frame: whatever the frame still holds
// is decoded and discarded, so that a damaged or cut frame (stored blocks
// decode without complaint, only the checksum or the frame's end tell) never
// reaches the child. The decoder stops at the frame's end; bytes after it stay
// unexamined.
void finish_payload_frame()
{
    while (!frame_complete) {
        consumed = fill;
        if (input.pos >= input.size && !output_pending)
            fail_with_message(decode_failure_text);
        decode_into_output_area();
    }
}

void close_payload_reader()
{
    ZSTD_freeDCtx(decoder);
    decoder = nullptr;
    std::free(output_area);
    output_area = nullptr;
}

std::uint64_t payload_decoder_calls()
{
    return decoder_calls;
}
