#include "payload/payload_digest.h"

#include "payload_format.h"
#include "platform/forced_paths.h"

#include <windows.h>
#include <bcrypt.h>
#include <cpuid.h>
#include <immintrin.h>

#include <cstdint>
#include <cstring>

// SHA-256 on the processor's own instructions where it has them (every
// x86-64 processor of the last years): a gigabyte or more a second, so that
// reading and hashing keep ahead of the decoder. Elsewhere the system's
// cryptography does it, more slowly.
namespace {

constexpr std::uint32_t round_constants[64] = {
    0x428A2F98, 0x71374491, 0xB5C0FBCF, 0xE9B5DBA5, 0x3956C25B, 0x59F111F1, 0x923F82A4, 0xAB1C5ED5,
    0xD807AA98, 0x12835B01, 0x243185BE, 0x550C7DC3, 0x72BE5D74, 0x80DEB1FE, 0x9BDC06A7, 0xC19BF174,
    0xE49B69C1, 0xEFBE4786, 0x0FC19DC6, 0x240CA1CC, 0x2DE92C6F, 0x4A7484AA, 0x5CB0A9DC, 0x76F988DA,
    0x983E5152, 0xA831C66D, 0xB00327C8, 0xBF597FC7, 0xC6E00BF3, 0xD5A79147, 0x06CA6351, 0x14292967,
    0x27B70A85, 0x2E1B2138, 0x4D2C6DFC, 0x53380D13, 0x650A7354, 0x766A0ABB, 0x81C2C92E, 0x92722C85,
    0xA2BFE8A1, 0xA81A664B, 0xC24B8B70, 0xC76C51A3, 0xD192E819, 0xD6990624, 0xF40E3585, 0x106AA070,
    0x19A4C116, 0x1E376C08, 0x2748774C, 0x34B0BCB5, 0x391C0CB3, 0x4ED8AA4A, 0x5B9CCA4F, 0x682E6FF3,
    0x748F82EE, 0x78A5636F, 0x84C87814, 0x8CC70208, 0x90BEFFFA, 0xA4506CEB, 0xBEF9A3F7, 0xC67178F2,
};
constexpr std::uint32_t initial_state[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                            0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// The payload's digest, on the reading thread.
sha256_state payload;

bool has_sha_instructions()
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_SSSE3) || !(c & bit_SSE4_1))
        return false;
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_SHA);
}

// The state is kept as the instructions want it, in two registers of
// (A, B, E, F) and (C, D, G, H); each group of four rounds also extends
// the message schedule four words ahead.
__attribute__((target("sha,sse4.1,ssse3"))) void compress_blocks(std::uint32_t (&state)[8], const unsigned char *blocks,
                                                                   std::size_t count)
{
    const __m128i byte_order = _mm_set_epi64x(0x0C0D0E0F08090A0BULL, 0x0405060700010203ULL);
    __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i *>(&state[0]));   // A B C D
    __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i *>(&state[4]));  // E F G H
    low = _mm_shuffle_epi32(low, 0xB1);
    high = _mm_shuffle_epi32(high, 0x1B);
    __m128i abef = _mm_alignr_epi8(low, high, 8);
    __m128i cdgh = _mm_blend_epi16(high, low, 0xF0);
    for (; count > 0; --count, blocks += 64) {
        const __m128i abef_before = abef, cdgh_before = cdgh;
        __m128i words[4];
        // Unrolled, the schedule's four words stay in registers.
#pragma GCC unroll 16
        for (int group = 0; group < 16; ++group) {
            __m128i &current = words[group % 4];
            if (group < 4)
                current = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(blocks + 16 * group)),
                                           byte_order);
            __m128i sum = _mm_add_epi32(current,
                                        _mm_loadu_si128(reinterpret_cast<const __m128i *>(&round_constants[4 * group])));
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, sum);
            if (group >= 3 && group <= 14) {
                __m128i &next = words[(group + 1) % 4];
                next = _mm_add_epi32(next, _mm_alignr_epi8(current, words[(group + 3) % 4], 4));
                next = _mm_sha256msg2_epu32(next, current);
            }
            sum = _mm_shuffle_epi32(sum, 0x0E);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, sum);
            if (group >= 1 && group <= 12) {
                __m128i &previous = words[(group + 3) % 4];
                previous = _mm_sha256msg1_epu32(previous, current);
            }
        }
        abef = _mm_add_epi32(abef, abef_before);
        cdgh = _mm_add_epi32(cdgh, cdgh_before);
    }
    low = _mm_shuffle_epi32(abef, 0x1B);
    high = _mm_shuffle_epi32(cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(&state[0]), _mm_blend_epi16(low, high, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(&state[4]), _mm_alignr_epi8(high, low, 8));
}

void add_with_instructions(sha256_state &sha, const unsigned char *bytes, std::size_t count)
{
    sha.total_length += count;
    if (sha.partial_length > 0) {
        const std::size_t taken = count < 64 - sha.partial_length ? count : 64 - sha.partial_length;
        std::memcpy(sha.partial + sha.partial_length, bytes, taken);
        sha.partial_length += taken;
        bytes += taken;
        count -= taken;
        if (sha.partial_length < 64)
            return;
        compress_blocks(sha.state, sha.partial, 1);
        sha.partial_length = 0;
    }
    compress_blocks(sha.state, bytes, count / 64);
    std::memcpy(sha.partial, bytes + count / 64 * 64, count % 64);
    sha.partial_length = count % 64;
}

void finish_with_instructions(sha256_state &sha, unsigned char *digest)
{
    const std::uint64_t bits = sha.total_length * 8;
    unsigned char tail[128] = {};
    std::memcpy(tail, sha.partial, sha.partial_length);
    tail[sha.partial_length] = 0x80;
    const std::size_t tail_length = sha.partial_length + 1 + 8 <= 64 ? 64 : 128;
    for (int i = 0; i < 8; ++i)
        tail[tail_length - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
    compress_blocks(sha.state, tail, tail_length / 64);
    for (int i = 0; i < 8; ++i)
        for (int k = 0; k < 4; ++k)
            digest[4 * i + k] = static_cast<unsigned char>(sha.state[i] >> (24 - 8 * k));
}

void close_system_hash(sha256_state &sha)
{
    if (sha.hash)
        BCryptDestroyHash(sha.hash);
    if (sha.algorithm)
        BCryptCloseAlgorithmProvider(sha.algorithm, 0);
    sha.hash = nullptr;
    sha.algorithm = nullptr;
}

}  // namespace

bool begin_sha256(sha256_state &sha)
{
    sha.with_instructions = has_sha_instructions() && !forced_paths.no_sha_instructions;
    if (sha.with_instructions) {
        std::memcpy(sha.state, initial_state, sizeof sha.state);
        sha.partial_length = 0;
        sha.total_length = 0;
        return true;
    }
    sha.hash_failed = BCryptOpenAlgorithmProvider(&sha.algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0 ||
                      BCryptCreateHash(sha.algorithm, &sha.hash, nullptr, 0, nullptr, 0, 0) < 0;
    if (sha.hash_failed)
        close_system_hash(sha);
    return !sha.hash_failed;
}

void add_to_sha256(sha256_state &sha, const void *bytes, std::size_t count)
{
    if (sha.with_instructions)
        add_with_instructions(sha, static_cast<const unsigned char *>(bytes), count);
    else if (sha.hash && !sha.hash_failed && count > 0)
        sha.hash_failed =
            BCryptHashData(sha.hash, static_cast<PUCHAR>(const_cast<void *>(bytes)), static_cast<ULONG>(count), 0) < 0;
}

bool finish_sha256(sha256_state &sha, unsigned char *digest)
{
    if (sha.with_instructions) {
        finish_with_instructions(sha, digest);
        return true;
    }
    const bool finished = sha.hash && !sha.hash_failed && BCryptFinishHash(sha.hash, digest, 32, 0) >= 0;
    close_system_hash(sha);
    return finished;
}

bool begin_payload_digest()
{
    return begin_sha256(payload);
}

void add_to_payload_digest(const void *bytes, std::size_t count)
{
    add_to_sha256(payload, bytes, count);
}

bool payload_digest_is(const unsigned char *expected)
{
    unsigned char digest[payload_format::payload_digest_size] = {};
    return finish_sha256(payload, digest) && std::memcmp(digest, expected, sizeof digest) == 0;
}
