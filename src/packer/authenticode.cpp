#include "authenticode.h"

#include "little_endian.h"
#include "packer_error.h"
#include "pe_image.h"
#include "sha256.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <initializer_list>

#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>
#else
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#endif

namespace packer {
namespace {

// The headers are read from this many first bytes.
constexpr std::size_t head_bytes = 4096;
// The index of the certificate table among the data directories. Its entry holds a file offset,
// where the other directories hold addresses in the loaded image, so it can be compared with
// positions in the stream.
constexpr std::uint32_t security_directory = 4;
// A certificate table larger than this is no signature a signing tool wrote.
constexpr std::uint32_t largest_certificate_table = 16u << 20;

// One DER element: its tag, its whole encoding and its content.
struct der {
    // A view that owns nothing: the bytes it points to must outlive it. Copying one gives a second
    // cursor, which is how the parsers below walk into an element without losing their place
    // outside it.
    const unsigned char *at = nullptr;
    std::size_t size = 0;
};

// `whole` includes the tag and length bytes, `content` does not. Comparisons of identity use
// `whole`; descending into an element uses `content`.
struct element {
    unsigned tag = 0;
    der whole, content;
};

// The next element of `in`, which moves past it; false when `in` holds none
// well formed (lengths of at most four bytes, within what is left).
bool next(der &in, element &out)
{
    if (in.size < 2)
        return false;
    // A length below 0x80 is the second byte itself. Otherwise its low seven bits count the length
    // bytes that follow: 30 82 01 0A has two of them, giving length 0x010A = 266, a header of 4
    // and an element of 270 bytes.
    std::size_t header = 2, length = in.at[1];
    if (length & 0x80) {
        const std::size_t bytes = length & 0x7F;
        // A count of zero is BER's indefinite length, which DER does not allow. The size test
        // comes before the length bytes are read.
        if (bytes == 0 || bytes > 4 || in.size < 2 + bytes)
            return false;
        length = 0;
        for (std::size_t i = 0; i < bytes; ++i)
            length = length << 8 | in.at[2 + i];
        header += bytes;
    }
    // The header is known to fit by now, so the subtraction cannot wrap. Adding `length` to
    // `header` instead could, where size_t has 32 bits.
    if (length > in.size - header)
        return false;
    out.tag = in.at[0];
    out.whole = {in.at, header + length};
    out.content = {in.at + header, length};
    in.at += header + length;
    in.size -= header + length;
    return true;
}

// On a wrong tag the element has been consumed all the same, so an optional field cannot be tried
// with this and then read as something else. For those the callers use next and look at the tag.
bool expect(der &in, unsigned tag, element &out)
{
    return next(in, out) && out.tag == tag;
}

// The sizes are compared first, which keeps memcmp within both views.
bool same(const der &a, const der &b)
{
    return a.size == b.size && std::memcmp(a.at, b.at, a.size) == 0;
}

// `oid` is the content of an OBJECT IDENTIFIER, without its tag and length.
bool oid_is(const der &oid, std::initializer_list<unsigned char> bytes)
{
    return oid.size == bytes.size() && std::equal(bytes.begin(), bytes.end(), oid.at);
}

bool oid_starts(const der &oid, std::initializer_list<unsigned char> bytes)
{
    return oid.size >= bytes.size() && std::equal(bytes.begin(), bytes.end(), oid.at);
}

// The dotted form, for algorithms that have no name here. Each number is stored seven bits to a
// byte, with the high bit set on all bytes but its last: 86 48 is 6 * 128 + 72 = 840.
std::string oid_text(const der &oid)
{
    std::string text;
    unsigned long value = 0;
    for (std::size_t i = 0; i < oid.size; ++i) {
        value = value << 7 | (oid.at[i] & 0x7F);
        if (oid.at[i] & 0x80)
            continue;
        // The first number packs two, as 40 * first + second. 2B is 43 and gives "1.3"; 88 37 is
        // 1079 and gives "2.999", since the first is at most 2 and the remainder goes to the
        // second.
        text += text.empty() ? fmt::format("{}.{}", value / 40 > 2 ? 2 : value / 40, value - 40 * std::min(value / 40, 2ul))
                             : fmt::format(".{}", value);
        value = 0;
    }
    return text;
}

// finish compares the result with "SHA-256", so that spelling is more than display text.
std::string digest_name(const der &oid)
{
    if (oid_is(oid, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01}))
        return "SHA-256";
    if (oid_is(oid, {0x2B, 0x0E, 0x03, 0x02, 0x1A}))
        return "SHA-1";
    return oid_text(oid);
}

// Prefixes, because both key algorithms and signature algorithms are passed in. The first covers
// PKCS #1, plain RSA keys and RSA with a hash alike; the second covers the X9.62 identifiers for
// EC keys and ECDSA.
std::string key_name(const der &oid)
{
    if (oid_starts(oid, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01}))
        return "RSA";
    if (oid_starts(oid, {0x2A, 0x86, 0x48, 0xCE, 0x3D}))
        return "ECC";
    return oid_text(oid);
}

// The common name in a Name (SEQUENCE OF SET OF {type, value}), or "?".
std::string common_name(der name)
{
    element set;
    while (next(name, set)) {
        der attributes = set.content;
        element attribute;
        while (next(attributes, attribute)) {
            der parts = attribute.content;
            element type, value;
            if (expect(parts, 0x06, type) && next(parts, value) && oid_is(type.content, {0x55, 0x04, 0x03}))
                return std::string(reinterpret_cast<const char *>(value.content.at), value.content.size);
        }
    }
    return "?";
}

// The certificate whose issuer and serial number are `issuer_and_serial`'s:
// its subject's common name and its key's algorithm.
bool find_signer(der certificates, const der &issuer_and_serial, signature_info &info)
{
    // A certificate is identified by its issuer's name and its serial number together, as a serial
    // number is unique only within one issuer.
    der wanted = issuer_and_serial;
    element issuer, serial;
    if (!expect(wanted, 0x30, issuer) || !expect(wanted, 0x02, serial))
        return false;
    element certificate;
    while (next(certificates, certificate)) {
        der parts = certificate.content;
        element tbs;
        // A certificate that does not parse is passed over, and the search goes on with the next.
        if (certificate.tag != 0x30 || !expect(parts, 0x30, tbs))
            continue;
        der fields = tbs.content;
        element field, cert_serial, signature, cert_issuer, validity, subject, key;
        if (!next(fields, field))
            continue;
        // The version is an optional field tagged [0]; version 1 certificates leave it out, and
        // then the first field is already the serial number.
        if (field.tag == 0xA0 && !next(fields, field))  // the version, when there is one
            continue;
        cert_serial = field;
        if (!expect(fields, 0x30, signature) || !expect(fields, 0x30, cert_issuer) || !expect(fields, 0x30, validity) ||
            !expect(fields, 0x30, subject) || !expect(fields, 0x30, key))
            continue;
        // Compares the encodings byte for byte. The same name encoded with another string type
        // would not match.
        if (!same(cert_serial.whole, serial.whole) || !same(cert_issuer.whole, issuer.whole))
            continue;
        // The key's algorithm comes first in the public key info. If it cannot be read, key_type
        // stays empty and parse_signature falls back on the signature algorithm.
        der spki = key.content;
        element algorithm, oid;
        if (expect(spki, 0x30, algorithm)) {
            der algorithm_parts = algorithm.content;
            if (expect(algorithm_parts, 0x06, oid))
                info.key_type = key_name(oid.content);
        }
        info.signer = common_name(subject.content);
        return true;
    }
    return false;
}

// The signed digest and the signer, from the PKCS#7 SignedData of an
// Authenticode signature; false for anything that is not one.
// The signature's own cryptography: the signer's signature over the signed
// attributes, whose message digest must be that of the signed content (the
// SpcIndirectDataContent, less its own tag and length, as Authenticode has
// it). The signer's certificate chain is not judged here: that is the
// system's, with its trusted roots. OpenSSL on Linux, the system's own
// cryptography on Windows.
bool signature_verifies(const der &pkcs7, const der &signed_content)
{
#ifdef _WIN32
    // The system's own: the message decoded (it hashes its inner content as
    // Authenticode has it), the signer's certificate from the message's own
    // store, and the signature checked against it.
    (void)signed_content;
    HCRYPTMSG message = CryptMsgOpenToDecode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, 0, nullptr, nullptr);
    if (!message)
        return false;
    bool verified = false;
    DWORD size = 0;
    if (CryptMsgUpdate(message, pkcs7.at, static_cast<DWORD>(pkcs7.size), TRUE) &&
        CryptMsgGetParam(message, CMSG_SIGNER_CERT_INFO_PARAM, 0, nullptr, &size)) {
        std::vector<unsigned char> signer(size);
        HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MSG, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, message);
        if (store && CryptMsgGetParam(message, CMSG_SIGNER_CERT_INFO_PARAM, 0, signer.data(), &size)) {
            PCCERT_CONTEXT certificate = CertGetSubjectCertificateFromStore(
                store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, reinterpret_cast<PCERT_INFO>(signer.data()));
            if (certificate) {
                verified = CryptMsgControl(message, 0, CMSG_CTRL_VERIFY_SIGNATURE, certificate->pCertInfo) != FALSE;
                CertFreeCertificateContext(certificate);
            }
        }
        if (store)
            CertCloseStore(store, 0);
    }
    CryptMsgClose(message);
    return verified;
#else
    const unsigned char *at = pkcs7.at;
    PKCS7 *message = d2i_PKCS7(nullptr, &at, static_cast<long>(pkcs7.size));
    if (!message)
        return false;
    // Authenticode signs with one digest algorithm. PKCS7_verify frees only
    // the first of the digest filters it chains onto the content, and, given
    // content held in memory, loses its own copy of it when it cannot set up
    // a digest (an unknown algorithm): so only one algorithm is taken, and
    // the content comes through a buffering filter of ours, which it
    // neither copies nor frees; the chain below it is ours to free.
    const bool one_digest = PKCS7_type_is_signed(message) && message->d.sign &&
                            sk_X509_ALGOR_num(message->d.sign->md_algs) == 1;
    BIO *content = one_digest ? BIO_new_mem_buf(signed_content.at, static_cast<int>(signed_content.size)) : nullptr;
    BIO *buffered = content ? BIO_new(BIO_f_buffer()) : nullptr;
    if (buffered)
        BIO_push(buffered, content);
    const bool verified = buffered && PKCS7_verify(message, nullptr, nullptr, buffered, nullptr,
                                                   PKCS7_NOVERIFY | PKCS7_BINARY) == 1;
    if (buffered)
        BIO_free_all(buffered);
    else
        BIO_free(content);
    PKCS7_free(message);
    ERR_clear_error();
    return verified;
#endif
}

// A certificate table in the one form that signing tools write and Windows
// takes: a single WIN_CERTIFICATE of revision 2.0 and type PKCS_SIGNED_DATA
// whose length, rounded up to eight, is the table's; why not, otherwise.
std::string certificate_table_problem(const std::string &table)
{
    // The header is eight bytes: a 32-bit length, a 16-bit revision and a 16-bit type. This test
    // must come first, as the reads below rely on those bytes. An empty result means that nothing
    // is wrong.
    if (table.size() < 8)
        return "its certificate table is too short for a certificate";
    const std::uint32_t length = u32_at(table, 0);
    if (length < 8 || length > table.size())
        return "its certificate's length runs past the certificate table";
    // A length of 1501 rounds up to 1504, which must be the table's whole size. The sum is made in
    // 64 bits so that a length near the 32-bit limit cannot wrap.
    if ((static_cast<std::uint64_t>(length) + 7) / 8 * 8 != table.size())
        return "its certificate table holds more than one certificate, or padding past the last one";
    if (u16_at(table, 4) != 0x0200)
        return fmt::format("its certificate is of revision {:#06x}, not 2.0", u16_at(table, 4));
    if (u16_at(table, 6) != 2)  // WIN_CERT_TYPE_PKCS_SIGNED_DATA
        return "its certificate is not a PKCS#7 signature";
    return {};
}

// The table must have passed certificate_table_problem: that guarantees the header and a length of
// at least 8, without which `length - 8` would wrap. True means the structure was readable, not
// that the signature holds; that is in `verified`.
bool parse_signature(const std::string &table, signature_info &info, std::string &signed_digest, bool &verified)
{
    const std::uint32_t length = u32_at(table, 0);
    der in{reinterpret_cast<const unsigned char *>(table.data()) + 8, length - 8};
    element content_info, type, explicit_content, signed_data;
    if (!expect(in, 0x30, content_info))
        return false;
    // After the one DER message, nothing but the zeros that pad it to eight.
    for (std::size_t at = 8 + content_info.whole.size; at < table.size(); ++at)
        if (table[at] != '\0')
            return false;
    // Kept because the cursors below move into the message, while signature_verifies needs its
    // complete encoding.
    const der whole_message = content_info.whole;
    der ci = content_info.content;
    // The identifier is 1.2.840.113549.1.7.2, PKCS#7 signedData. The 0xA0 element is the explicit
    // [0] wrapper around the data.
    if (!expect(ci, 0x06, type) || !oid_is(type.content, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02}) ||
        !expect(ci, 0xA0, explicit_content))
        return false;
    der sd_outer = explicit_content.content;
    if (!expect(sd_outer, 0x30, signed_data))
        return false;
    der sd = signed_data.content;
    element version, digest_algorithms, encapsulated;
    if (!expect(sd, 0x02, version) || !expect(sd, 0x31, digest_algorithms) || !expect(sd, 0x30, encapsulated))
        return false;
    // The content: SpcIndirectDataContent { data, messageDigest DigestInfo }.
    der encap = encapsulated.content;
    element encap_type, encap_explicit, indirect, spc_data, digest_info, algorithm, digest;
    // 1.3.6.1.4.1.311.2.1.4, Microsoft's identifier for SpcIndirectDataContent; 82 37 is 2 * 128 +
    // 55 = 311. It is what tells an Authenticode signature from any other PKCS#7 signed message.
    if (!expect(encap, 0x06, encap_type) ||
        !oid_is(encap_type.content, {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x01, 0x04}) ||
        !expect(encap, 0xA0, encap_explicit))
        return false;
    der indirect_outer = encap_explicit.content;
    if (!expect(indirect_outer, 0x30, indirect))
        return false;
    der spc = indirect.content;
    if (!expect(spc, 0x30, spc_data) || !expect(spc, 0x30, digest_info))
        return false;
    verified = signature_verifies(whole_message, indirect.content);
    der di = digest_info.content;
    if (!expect(di, 0x30, algorithm) || !expect(di, 0x04, digest))
        return false;
    der algorithm_parts = algorithm.content;
    element algorithm_oid;
    if (!expect(algorithm_parts, 0x06, algorithm_oid))
        return false;
    info.digest_algorithm = digest_name(algorithm_oid.content);
    // Raw bytes, not hexadecimal, which is why finish converts its own digest before comparing.
    signed_digest.assign(reinterpret_cast<const char *>(digest.content.at), digest.content.size);
    // Certificates [0], CRLs [1], then the signer infos.
    element item, certificates{};
    bool have_certificates = false;
    // Certificates and CRLs are both optional, so the loop goes by tag until the SET of signer
    // infos. If the elements run out first, `item` keeps the last one, whose tag is not 0x31, and
    // the signer part below is skipped.
    while (next(sd, item) && item.tag != 0x31) {
        if (item.tag == 0xA0) {
            certificates = item;
            have_certificates = true;
        }
    }
    info.signer = "?";
    if (item.tag == 0x31) {
        der signers = item.content;
        element signer, signer_version, issuer_and_serial, signer_digest, next_field;
        // Only the first signer info is read.
        if (expect(signers, 0x30, signer)) {
            der fields = signer.content;
            // have_certificates is tested last on purpose: both fields are then consumed even
            // without certificates, and the digest algorithm is the next element for the fallback
            // below.
            if (expect(fields, 0x02, signer_version) && expect(fields, 0x30, issuer_and_serial) &&
                have_certificates)
                find_signer(certificates.content, issuer_and_serial.content, info);
            // Without the certificate, the signature algorithm tells the key's kind.
            if (info.key_type.empty() && expect(fields, 0x30, signer_digest)) {
                // Steps over the signed attributes, tagged [0] when present, to the SEQUENCE that
                // names the signature algorithm.
                while (next(fields, next_field) && next_field.tag != 0x30) {
                }
                der encryption = next_field.content;
                element oid;
                if (next_field.tag == 0x30 && expect(encryption, 0x06, oid))
                    info.key_type = key_name(oid.content);
            }
        }
    }
    if (info.key_type.empty())
        info.key_type = "?";
    return true;
}

}  // namespace

// What the digest leaves out: the checksum, the certificate table's entry
// in the data directories, and the table itself (at the file's end).
struct authenticode_reader::state {
    std::string head;
    bool parsed = false;
    // Also the file offset of the next byte to be fed; in the end finish takes it for the file's
    // length.
    std::uint64_t position = 0;  // bytes fed so far
    std::uint64_t checksum = 0, entry = 0, table = 0, table_size = 0;
    sha256_stream hash;
    std::string certificate_table;
    signature_info info;

    // `at` is the file offset of bytes[0]. The ranges are file offsets too, so one that is split
    // between two pieces is handled in both. With the optional header at 152 in a PE32+ file, the
    // checksum lies at 216 and the entry at 296: a first piece of 4096 bytes ahead of the table is
    // hashed as 0 to 216, 220 to 296 and 304 to 4096.
    void hash_span(const char *bytes, std::size_t count, std::uint64_t at)
    {
        // Each byte of [at, at + count) that lies in no left-out range.
        const std::uint64_t skips[3][2] = {{checksum, checksum + 4}, {entry, entry + 8}, {table, table + table_size}};
        std::uint64_t from = at;
        const std::uint64_t end = at + count;
        while (from < end) {
            std::uint64_t until = end;
            bool skipped = false;
            for (const auto &skip : skips) {
                if (skip[0] == skip[1])
                    continue;
                if (from >= skip[0] && from < skip[1]) {
                    const std::uint64_t stop = std::min(end, skip[1]);
                    // The table is left out of the digest but kept, since finish needs its bytes
                    // and the stream is read only once.
                    if (skip[0] == table) {
                        certificate_table.append(bytes + (from - at), static_cast<std::size_t>(stop - from));
                    }
                    from = stop;
                    skipped = true;
                    break;
                }
                // Hashing stops at the nearest range that begins ahead, and the next round then
                // skips it.
                if (skip[0] > from)
                    until = std::min(until, skip[0]);
            }
            if (skipped)
                continue;
            hash.update(std::string_view(bytes + (from - at), static_cast<std::size_t>(until - from)));
            from = until;
        }
    }

    void parse_head()
    {
        parsed = true;
        info.is_pe = looks_like_pe(head);
        if (!info.is_pe)
            return;
        try {
            const pe_headers headers = read_pe_headers(head);
            // The checksum is 64 bytes into the optional header in both PE32 and PE32+, whereas
            // the place of the directories differs and is left to headers.directory.
            checksum = headers.optional + 64;
            if (headers.directory_count > security_directory) {
                entry = headers.directory(security_directory);
                // The entry is two 32-bit values, the table's file offset and its size.
                table = u32_at(head, entry);
                table_size = u32_at(head, entry + 4);
            }
        } catch (const packer_error &) {
            info.is_pe = false;
        }
        // The table is collected in memory, so its declared size is bounded here. With the size at
        // zero nothing is collected, and finish returns early with this problem.
        if (table_size > largest_certificate_table)
            table_size = 0, info.problem = "its certificate table is larger than any signature";
        if (table_size == 0)
            table = 0;
    }
};

authenticode_reader::authenticode_reader() : state_(std::make_unique<state>()) {}
// Defined here, where `state` is complete, because the unique_ptr has to be able to delete it.
authenticode_reader::~authenticode_reader() = default;

void authenticode_reader::feed(const char *bytes, std::size_t count)
{
    state &s = *state_;
    // Nothing can be hashed before the left-out ranges are known, so bytes are held back until
    // there are 4096. Of two pieces of 3000 bytes, the first is stored whole; the second gives
    // 1096 to the head, and its other 1904 are hashed from offset 4096.
    if (!s.parsed) {
        const std::size_t taken = std::min(count, head_bytes - s.head.size());
        s.head.append(bytes, taken);
        if (s.head.size() < head_bytes && taken == count)
            return;
        s.parse_head();
        s.hash_span(s.head.data(), s.head.size(), 0);
        s.position = s.head.size();
        bytes += taken;
        count -= taken;
    }
    if (count == 0 || !s.info.is_pe)
        return;
    s.hash_span(bytes, count, s.position);
    s.position += count;
}

signature_info authenticode_reader::finish()
{
    state &s = *state_;
    // An input shorter than 4096 bytes never filled the head, so it is parsed and hashed here.
    if (!s.parsed) {
        s.parse_head();
        if (s.info.is_pe)
            s.hash_span(s.head.data(), s.head.size(), 0);
        s.position = s.head.size();
    }
    signature_info info = s.info;
    std::string own;
    const std::string hex = s.hash.hex();
    // Two hexadecimal digits make one byte: "4d5a" becomes 4D 5A.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        own += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    info.own_digest = own;
    // No table means no signature to judge. A problem noted by parse_head still goes out with the
    // info.
    if (!info.is_pe || s.table_size == 0)
        return info;
    // A table at 100000 of 1504 bytes needs a file of exactly 101504. Bytes after the table would
    // lie outside the signed layout, and a table cut short cannot be parsed.
    if (s.table + s.table_size != s.position || s.certificate_table.size() != s.table_size) {
        info.has_signature = true;
        info.problem = "its certificate table does not end the file";
        return info;
    }
    const std::string problem = certificate_table_problem(s.certificate_table);
    if (!problem.empty()) {
        info.has_signature = true;
        info.problem = problem;
        return info;
    }
    std::string signed_digest;
    bool verified = false;
    if (!parse_signature(s.certificate_table, info, signed_digest, verified)) {
        info.has_signature = true;
        info.problem = "its certificate table holds no Authenticode signature";
        return info;
    }
    info.has_signature = true;
    // The digest computed here is SHA-256, so comparing it with one of another algorithm would say
    // nothing.
    if (info.digest_algorithm != "SHA-256") {
        info.problem = fmt::format("its signature's digest is {}, which the packer does not check (SHA-256 is "
                                   "what Windows asks for)",
                                   info.digest_algorithm);
        return info;
    }
    // Tells only whether the file's bytes are those that were signed. It stays true when the
    // signer's signature fails to verify, so a caller must look at `problem` as well.
    info.digest_matches = own == signed_digest;
    info.own_digest = signed_digest;  // the digest it was signed over, which is the file's own
    if (!info.digest_matches)
        info.problem = "its signature was made over other bytes than the file's";
    else if (!verified)
        info.problem = "its signer's signature does not verify (the signed attributes or the signature itself are "
                       "damaged)";
    return info;
}

namespace {

// The whole of `file` fed to each of `readers`, in pieces of 1 MiB, read
// once; its length.
std::uint64_t feed_file(std::initializer_list<authenticode_reader *> readers, const std::filesystem::path &file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw packer_error(fmt::format("{}: cannot read", file.u8string()));
    std::vector<char> piece(1 << 20);
    std::uint64_t size = 0;
    // The last read usually comes up short and sets the stream's failure state, yet gcount still
    // tells what it delivered. For 2.5 MiB the pieces are 1, 1 and 0.5 MiB, and then the loop
    // ends.
    while (in) {
        in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
        if (in.gcount() > 0) {
            for (authenticode_reader *reader : readers)
                reader->feed(piece.data(), static_cast<std::size_t>(in.gcount()));
            size += static_cast<std::uint64_t>(in.gcount());
        }
    }
    return size;
}

}  // namespace

signature_info read_signature(const std::filesystem::path &file)
{
    authenticode_reader reader;
    feed_file({&reader}, file);
    return reader.finish();
}

// A signature's table starts at a multiple of eight, so signing first pads the file with zeros,
// and the digest covers them. Two readers share one pass over the file, and only the second is fed
// the padding.
before_signing read_before_signing(const std::filesystem::path &file)
{
    authenticode_reader as_it_is, padded;
    const std::uint64_t size = feed_file({&as_it_is, &padded}, file);
    // A size of 1001 needs 7 zeros. The outer remainder turns the 8 that a size of 1000 would give
    // into 0.
    const std::string padding((8 - size % 8) % 8, '\0');
    padded.feed(padding.data(), padding.size());
    return {as_it_is.finish(), padded.finish().own_digest};
}

std::string digest_once_signed(const std::filesystem::path &file)
{
    return read_before_signing(file).digest_once_signed;
}

// Needs only the file's first bytes, and looks at the size in the directory entry, not at the
// table. A head that read_pe_headers refuses counts as naming none.
bool names_a_certificate_table(const std::string &head)
{
    try {
        const pe_headers headers = read_pe_headers(head);
        return headers.directory_count > security_directory && u32_at(head, headers.directory(security_directory) + 4) != 0;
    } catch (const packer_error &) {
        return false;
    }
}

}  // namespace packer
