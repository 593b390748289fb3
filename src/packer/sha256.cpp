#include "sha256.h"

#include "packer_error.h"

#include <fmt/format.h>

#include <algorithm>

#ifdef _WIN32
// Windows' own cryptography, so that the packer for Windows needs no DLL of its own.
#include <windows.h>
#include <bcrypt.h>
#else
#include <openssl/evp.h>
#endif

namespace packer {

#ifdef _WIN32
struct sha256_stream::state {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    ~state()
    {
        if (hash)
            BCryptDestroyHash(hash);
        if (algorithm)
            BCryptCloseAlgorithmProvider(algorithm, 0);
    }
};

sha256_stream::sha256_stream() : state_(std::make_unique<state>())
{
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&state_->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) ||
        !BCRYPT_SUCCESS(BCryptCreateHash(state_->algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0)))
        throw packer_error("SHA-256 failed");
}

void sha256_stream::update(std::string_view bytes)
{
    for (std::size_t at = 0; at < bytes.size();) {
        const ULONG part = static_cast<ULONG>(std::min<std::size_t>(bytes.size() - at, 1u << 30));
        if (!BCRYPT_SUCCESS(BCryptHashData(state_->hash, reinterpret_cast<PUCHAR>(const_cast<char *>(bytes.data() + at)),
                                           part, 0)))
            throw packer_error("SHA-256 failed");
        at += part;
    }
}

std::string sha256_stream::hex()
{
    unsigned char digest[32];
    if (!BCRYPT_SUCCESS(BCryptFinishHash(state_->hash, digest, sizeof digest, 0)))
        throw packer_error("SHA-256 failed");
#else
struct sha256_stream::state {
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    ~state() { EVP_MD_CTX_free(context); }
};

sha256_stream::sha256_stream() : state_(std::make_unique<state>())
{
    if (!state_->context || !EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr))
        throw packer_error("SHA-256 failed");
}

void sha256_stream::update(std::string_view bytes)
{
    if (!EVP_DigestUpdate(state_->context, bytes.data(), bytes.size()))
        throw packer_error("SHA-256 failed");
}

std::string sha256_stream::hex()
{
    unsigned char digest[32];
    unsigned int length = 0;
    if (!EVP_DigestFinal_ex(state_->context, digest, &length) || length != sizeof digest)
        throw packer_error("SHA-256 failed");
#endif
    std::string hex;
    for (const unsigned char byte : digest)
        hex += fmt::format("{:02x}", byte);
    return hex;
}

sha256_stream::~sha256_stream() = default;

std::string sha256_hex(std::string_view bytes)
{
    sha256_stream hash;
    hash.update(bytes);
    return hash.hex();
}

}  // namespace packer
