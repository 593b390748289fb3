// SHA-256, by the processor's own instructions or the system's
// cryptography: the digest of a payload after the image, taken as its bytes
// are read, and of each file of a cached copy as it is unpacked.
#pragma once

#include <windows.h>
#include <bcrypt.h>

#include <cstddef>
#include <cstdint>

// One digest in progress; each belongs to one thread at a time.
struct sha256_state {
    bool with_instructions = false;
    std::uint32_t state[8] = {};
    unsigned char partial[64] = {};
    std::size_t partial_length = 0;
    std::uint64_t total_length = 0;
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    bool hash_failed = false;
};

// False when the system cannot hash.
bool begin_sha256(sha256_state &sha);
// Adds `count` bytes to the digest `sha` begun.
void add_to_sha256(sha256_state &sha, const void *bytes, std::size_t count);
// Ends the digest into `digest` (32 bytes); false when the system failed.
bool finish_sha256(sha256_state &sha, unsigned char *digest);

// The payload's digest, on the reading thread; one at a time.
// False when the system cannot hash: the payload is then refused.
bool begin_payload_digest();
// Adds `count` bytes to the payload's digest.
void add_to_payload_digest(const void *bytes, std::size_t count);
// Ends the digest and compares it with `expected` (32 bytes).
bool payload_digest_is(const unsigned char *expected);
