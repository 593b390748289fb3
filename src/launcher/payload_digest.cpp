#include "payload_digest.h"

#include "payload_format.h"

#include <windows.h>
#include <bcrypt.h>

#include <cstring>

namespace {

BCRYPT_ALG_HANDLE algorithm = nullptr;
BCRYPT_HASH_HANDLE hash = nullptr;
bool hash_failed = false;

void close_digest()
{
    if (hash)
        BCryptDestroyHash(hash);
    if (algorithm)
        BCryptCloseAlgorithmProvider(algorithm, 0);
    hash = nullptr;
    algorithm = nullptr;
}

}  // namespace

bool begin_payload_digest()
{
    hash_failed = BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0 ||
                  BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) < 0;
    if (hash_failed)
        close_digest();
    return !hash_failed;
}

void add_to_payload_digest(const void *bytes, std::size_t count)
{
    if (hash && !hash_failed && count > 0)
        hash_failed = BCryptHashData(hash, static_cast<PUCHAR>(const_cast<void *>(bytes)), static_cast<ULONG>(count), 0) < 0;
}

bool payload_digest_is(const unsigned char *expected)
{
    unsigned char digest[payload_format::payload_digest_size] = {};
    const bool finished = hash && !hash_failed && BCryptFinishHash(hash, digest, sizeof digest, 0) >= 0;
    close_digest();
    return finished && std::memcmp(digest, expected, sizeof digest) == 0;
}
