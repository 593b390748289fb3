// The SHA-256 of a payload after the image, taken as its bytes are read,
// by the system's own cryptography. One digest at a time, on the reading
// thread.
#pragma once

#include <cstddef>
#include <cstdint>

// False when the system cannot hash: the payload is then refused.
bool begin_payload_digest();
void add_to_payload_digest(const void *bytes, std::size_t count);
// Ends the digest and compares it with `expected` (32 bytes).
bool payload_digest_is(const unsigned char *expected);
