#include "payload_builder.h"

#include "frames_payload.h"
#include "record_stream.h"

#include <windows.h>
#include <bcrypt.h>
#include <zstd.h>

#include <stdexcept>

namespace test_support {

std::string record_stream(const std::vector<payload_file> &files)
{
    return frames_test::stream_of(files);
}

std::string compress_frame(const std::string &content, const frame_options &options)
{
    ZSTD_CCtx *context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, options.level);
    ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, options.checksum ? 1 : 0);
    // Leaves the content size out of the frame header, so a reader cannot learn it from there.
    ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 0);
    if (options.window_log)
        ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, options.window_log);

    std::string frame(ZSTD_compressBound(content.size()) + 1024, '\0');
    ZSTD_outBuffer out = {frame.data(), frame.size(), 0};
    const std::size_t piece = options.block_size ? options.block_size : content.size();
    std::size_t offset = 0;
    // Content of 10 bytes with a block size of 4 goes in as 4, 4 and 2 bytes: two flushes, then
    // the end. The body runs at least once, so empty content still gives a complete frame.
    do {
        const std::size_t n = std::min(piece, content.size() - offset);
        ZSTD_inBuffer in = {content.data() + offset, n, 0};
        offset += n;
        const ZSTD_EndDirective mode = offset == content.size() ? ZSTD_e_end : ZSTD_e_flush;
        std::size_t left = 0;
        // One call may not take all the input or write out all it holds, so it repeats until zstd
        // reports nothing left.
        do {
            left = ZSTD_compressStream2(context, &out, &in, mode);
            if (ZSTD_isError(left))
                throw std::runtime_error(ZSTD_getErrorName(left));
        } while (left != 0 || in.pos < in.size);
    } while (offset < content.size());
    ZSTD_freeCCtx(context);
    frame.resize(out.pos);
    return frame;
}

std::string payload_resource(const std::string &frame)
{
    std::string resource(payload_format::magic, payload_format::magic_size);
    resource += frame;
    // The trailer is given the size of the whole resource, its own bytes included, so that size is
    // added before it is appended.
    resource += payload_format::trailer(resource.size() + payload_format::trailer_size);
    return resource;
}

std::string noise(std::size_t size, std::uint32_t seed)
{
    std::string bytes(size, '\0');
    // Xorshift never leaves a state of 0; the added 1 makes seed 0 start at 1. The same seed gives
    // the same bytes on each run.
    std::uint32_t state = seed * 2654435761u + 1;
    for (char &b : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        b = static_cast<char>(state >> 24);
    }
    return bytes;
}

std::string sha256(const std::string &bytes)
{
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    unsigned char digest[32] = {};
    const bool hashed = BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) >= 0 &&
                        BCryptHash(algorithm, nullptr, 0, reinterpret_cast<PUCHAR>(const_cast<char *>(bytes.data())),
                                   static_cast<ULONG>(bytes.size()), digest, sizeof digest) >= 0;
    if (algorithm)
        BCryptCloseAlgorithmProvider(algorithm, 0);
    if (!hashed)
        throw std::runtime_error("BCryptHash failed");
    return std::string(reinterpret_cast<const char *>(digest), sizeof digest);
}

std::string payload_file_list(const std::vector<payload_file> &files)
{
    std::string list;
    for (const auto &file : files) {
        list += sha256(file.data);
        // The size takes eight bytes, lowest first: 300 is 2C 01 and six zeros.
        for (int i = 0; i < 8; ++i)
            list += static_cast<char>(static_cast<std::uint64_t>(file.data.size()) >> (8 * i) & 0xFF);
        // The appended zero goes through the same loop, so the name ends with a two-byte
        // terminator.
        for (const char16_t unit : file.name + u'\0') {
            list += static_cast<char>(unit & 0xFF);
            list += static_cast<char>(unit >> 8);
        }
    }
    return list;
}

}  // namespace test_support
