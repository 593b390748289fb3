// A mutation fuzzer for what the packer reads from a team: icons, splash
// images, launcher templates, payloads and the launchers built from them,
// launchers' identities and manifests, and the signatures and version blocks
// of program files.
// Built with AddressSanitizer and UBSan; any memory fault or undefined
// behaviour stops it, a packer_error is the expected answer to bad bytes.
//
//   packer_fuzz SECONDS [SEED]
#include "authenticode.h"
#include "bill_of_materials.h"
#include "exclusions.h"
#include "icon_resources.h"
#include "launcher_build.h"
#include "launcher_image.h"
#include "names.h"
#include "packer_error.h"
#include "payload_inspect.h"
#include "pe_image.h"
#include "payload_extract.h"
#include "payload_spool.h"
#include "png_image.h"
#include "product_identity.h"
#include "sha256.h"
#include "team_manifest.h"
#include "version_resource.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// A kind of input, with the seed it is mutated from and the code that reads it. `parse` may refuse
// its bytes only by throwing packer_error; any other exception leaves main and ends the run.
struct target {
    const char *name;
    std::string seed;
    std::function<void(const std::string &)> parse;
};

// A file that cannot be opened gives an empty string.
std::string read_file(const char *path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One 32 × 32 image stored as PNG: a 6-byte header, one 16-byte directory entry and the image. The
// entry ends with the image's size and its offset, 6 + 16 = 22, both little-endian. The strings
// are given their lengths because the literals hold zero bytes.
std::string icon_seed()
{
    std::vector<unsigned char> pixels(32 * 32 * 4, 0x80);
    const std::string png = packer::encoded_png(pixels, 32, 32);
    std::string ico("\0\0\1\0\1\0", 6);
    ico += std::string("\x20\x20\0\0\1\0\x20\0", 8);
    for (std::uint32_t value : {static_cast<std::uint32_t>(png.size()), 22u})
        for (int i = 0; i < 4; ++i)
            ico += static_cast<char>(value >> (8 * i) & 0xFF);
    return ico + png;
}

// One mutation of `bytes`: a bit flipped, a byte or a 32-bit value set to
// a boundary, a cut, or a piece repeated.
void mutate(std::string &bytes, std::mt19937_64 &random)
{
    // A cut can leave nothing, and the modulo below needs a size above zero.
    if (bytes.empty()) {
        bytes.push_back(static_cast<char>(random()));
        return;
    }
    const std::size_t at = random() % bytes.size();
    static const std::uint32_t boundaries[] = {0, 1, 2, 3, 0x7F, 0x80, 0xFF, 0x100, 0x200, 0xFFFF, 0x10000, 0x10001,
                                               0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF};
    switch (random() % 5) {
    case 0:
        bytes[at] = static_cast<char>(bytes[at] ^ (1 << (random() % 8)));
        break;
    case 1:
        // Only the low byte is kept, so 0x100 becomes 0 and 0xFFFF becomes 0xFF.
        bytes[at] = static_cast<char>(boundaries[random() % std::size(boundaries)]);
        break;
    case 2: {
        const std::uint32_t value = boundaries[random() % std::size(boundaries)];
        // Little-endian, and shortened near the end: the value never makes the input longer.
        for (std::size_t i = 0; i < 4 && at + i < bytes.size(); ++i)
            bytes[at + i] = static_cast<char>(value >> (8 * i) & 0xFF);
        break;
    }
    case 3:
        bytes.resize(at);
        break;
    default: {
        // Takes 1 to 64 bytes, fewer near the end, and puts a copy in front of them. An input of 8
        // MiB or more is left as it is.
        const std::size_t length = std::min<std::size_t>(1 + random() % 64, bytes.size() - at);
        if (bytes.size() < (8u << 20))
            bytes.insert(at, bytes.substr(at, length));
    }
    }
}

}  // namespace

int main(int argc, char **argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10;
    std::mt19937_64 random(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1);
    const std::string template_image = read_file(LAUNCHER_TEMPLATE_PATH);
    std::vector<unsigned char> pixels(64 * 48 * 4, 0x40);
    const std::string splash = packer::encoded_png(pixels, 64, 48);
    std::string payload = read_file(SEED_PAYLOAD_PATH);

    packer::launcher_parts parts;
    parts.template_image = template_image;
    parts.identity.product = parts.identity.company = parts.identity.description = "Fuzz";
    parts.identity.internal_name = "fuzz";
    parts.identity.original_filename = "fuzz.exe";
    parts.identity.manifest_name = "Fuzz.Fuzz";
    const std::string launcher = packer::build_launcher(parts, payload);
    packer::product_identity with_bar = parts.identity;
    with_bar.splash_progress = true;
    with_bar.splash_progress_bytes = 123456789;
    with_bar.arguments = {"{APP_DIR}\\main.js", "--flag", "a \"quoted\" one\\"};
    with_bar.environment = {"NODE_PATH={APP_DIR}\\lib", "EMPTY="};
    const std::string identity_with_bar = packer::identity_resource(with_bar);

    // The same launcher with its payload after the image, behind a locator
    // that names the payload's digest.
    const packer::payload_hashes hashes = packer::hash_payload(packer::source_of(payload));
    const std::string after_image =
        packer::build_launcher_image(parts, {payload.size(), hashes.sha256, hashes.words}) + payload;
    // The readers of a file by its path: a launcher found by its headers,
    // its resources' languages, the locator and the digest; extract too.
    const std::filesystem::path scratch =
        std::filesystem::temp_directory_path() / ("packer_fuzz_" + std::to_string(::getpid()));
    std::filesystem::create_directories(scratch);
    const auto as_file = [scratch](const std::string &bytes) {
        const auto file = scratch / "input.exe";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
        std::error_code ignored;
        std::filesystem::remove_all(scratch / "out", ignored);
        packer::inspect_payload(packer::locate_payload(file));
        packer::extract_payload(file, scratch / "out");
    };
    const packer::png_limits splash_limits{7680, 7680, 7680ull * 4320, "the splash image"};
    std::vector<target> targets = {
        {"icon", icon_seed(), [](const std::string &b) { packer::make_icon_resources(b, "icon"); }},
        {"png icon", splash, [](const std::string &b) { packer::make_icon_resources(b, "icon"); }},
        {"splash", splash, [&](const std::string &b) { packer::decode_png(b, "splash", splash_limits); }},
        {"template", template_image, [&](const std::string &b) {
             packer::check_launcher_template(b, "template");
             packer::launcher_parts fuzzed = parts;
             fuzzed.template_image = b;
             packer::build_launcher(fuzzed, payload);
         }},
        {"payload", payload, [](const std::string &b) { packer::inspect_payload(b); }},
        {"bill of materials", payload, [](const std::string &b) { packer::payload_materials(packer::source_of(b)); }},
        {"payload from a pipe", payload, [](const std::string &b) {
             std::size_t at = 0;
             packer::spool_payload(
                 [&](char *to, std::size_t count) {
                     const std::size_t n = std::min(count, b.size() - at);
                     std::copy_n(b.data() + at, n, to);
                     at += n;
                     return static_cast<long long>(n);
                 },
                 [](const char *, std::size_t) {}, 1 << 20, "standard input");
         }},
        {"launcher", launcher, [](const std::string &b) { packer::inspect_payload(packer::pe_resource(b, 10, 27)); }},
        {"launcher file", launcher, as_file},
        {"launcher file, payload after the image", after_image, as_file},
        {"program headers", launcher, [](const std::string &b) {
             std::istringstream in(b);
             packer::not_a_program(packer::read_pe_head(in));
         }},
        {"exclude pattern", "lib/**/x?.d*", [](const std::string &b) {
             packer::glob_matches(b, "lib/sub/deeper/xy.dll");
             packer::glob_matches("**/*.pdb", b);
             packer::exclusions rules({b, "Lib\\*.PDB"});
             rules.leave_out_file("lib/sub/deeper/xy.dll");
             rules.leave_out(b, true);
         }},
        {"version", "1.2.3-rc.1", [](const std::string &b) { packer::version_numbers(b); }},
        {"version block", packer::pe_resource(launcher, 16, 1), [](const std::string &b) {
             packer::parse_version_block(b);
         }},
        // A program file's, as the bill of materials reads it from a
        // payload's record: in pieces of varying size, and whole.
        {"program file's version block", launcher, [](const std::string &b) {
             packer::version_block_reader reader;
             for (std::size_t at = 0, piece = 1; at < b.size(); at += piece, piece = piece * 7 % 65521 + 1)
                 reader.feed(b.data() + at, std::min(piece, b.size() - at));
             reader.finish();
             packer::read_version_strings(b);
         }},
        {"identity", identity_with_bar, [](const std::string &b) { packer::read_launcher_identity(b); }},
        {"manifest", packer::pe_resource(launcher, 24, 1), [](const std::string &b) {
             packer::check_team_manifest(b, "manifest");
         }},
        {"signed program", read_file(SEED_SIGNED_PATH), [](const std::string &b) {
             packer::authenticode_reader reader;
             reader.feed(b.data(), b.size());
             reader.finish();
         }},
    };
    // Inputs that once found a fault, first on every run: the signature's
    // digest algorithm made unknown (OpenSSL's PKCS7_verify lost a copy of
    // the signed content on it, which LeakSanitizer reports at the end).
    // (The first SHA-256 object identifier of the certificate table, at the
    // file's end, is the one of SignedData's digest algorithms.)
    std::string unknown_digest = read_file(SEED_SIGNED_PATH);
    const std::string sha256_oid("\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01", 11);
    const std::size_t first_oid = unknown_digest.find(sha256_oid, unknown_digest.size() - std::min<std::size_t>(
                                                                                            unknown_digest.size(), 4096));
    const auto signed_program = std::find_if(targets.begin(), targets.end(),
                                             [](const target &t) { return std::string(t.name) == "signed program"; });
    if (first_oid == std::string::npos || signed_program == targets.end()) {
        std::fprintf(stderr, "packer_fuzz: the signed seed holds no SHA-256 digest algorithm\n");
        return 1;
    }
    unknown_digest[first_oid + sha256_oid.size() - 1] = 0x7F;
    signed_program->parse(unknown_digest);
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::uint64_t runs = 0, refused = 0;
    while (std::chrono::steady_clock::now() < end) {
        for (auto &t : targets) {
            std::string bytes = t.seed;
            const int mutations = 1 + static_cast<int>(random() % 8);
            for (int i = 0; i < mutations; ++i)
                mutate(bytes, random);
            try {
                t.parse(bytes);
            } catch (const packer::packer_error &) {
                ++refused;
            }
            ++runs;
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
    std::printf("packer_fuzz: %llu inputs in %.0f s, %llu refused, no fault\n", static_cast<unsigned long long>(runs),
                seconds, static_cast<unsigned long long>(refused));
    return 0;
}
