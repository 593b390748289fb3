// Authenticode signatures of PE files: what a file's signature says, and
// whether it holds for the file's bytes. Read from the file's certificate
// table (a PKCS#7 SignedData whose content names the image's digest),
// walked as DER here, the same in both packers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace packer {

struct signature_info {
    bool is_pe = false;
    bool has_signature = false;   // a certificate table holding a PKCS#7 signature
    std::string digest_algorithm; // "SHA-256", "SHA-1", or the algorithm's OID
    std::string signer;           // the signer certificate's common name (or "?")
    std::string key_type;         // "RSA", "ECC", or the algorithm's OID
    bool digest_matches = false;  // the signed digest is this file's own (SHA-256 only is checked)
    std::string problem;          // why the signature does not hold, when it does not
    std::string own_digest;       // the file's own Authenticode digest (SHA-256, raw bytes)

    // A signature over the file's own bytes, by the certificate it names.
    bool holds() const { return has_signature && digest_matches && problem.empty(); }
};

// A PE file fed in order, in pieces (a file from disk, a record from a
// payload): the headers tell what the digest leaves out, the rest is hashed
// as it comes, the certificate table is kept.
class authenticode_reader {
public:
    authenticode_reader();
    ~authenticode_reader();
    void feed(const char *bytes, std::size_t count);
    signature_info finish();

private:
    struct state;
    std::unique_ptr<state> state_;
};

signature_info read_signature(const std::filesystem::path &file);

// What a file says of itself, read once: its signature as it is, and the
// digest it will have once signed (digest_once_signed below).
struct before_signing {
    signature_info now;
    std::string digest_once_signed;
};
before_signing read_before_signing(const std::filesystem::path &file);

// The SHA-256 Authenticode digest an unsigned file will have once signed:
// its bytes, less the checksum and the certificate entry, padded with zeros
// to eight bytes as signing tools pad it before they append the table.
std::string digest_once_signed(const std::filesystem::path &file);

// Whether the headers in a file's first bytes (its first 4 KiB) name a
// certificate table (a signature, unchecked).
bool names_a_certificate_table(const std::string &head);

}  // namespace packer
