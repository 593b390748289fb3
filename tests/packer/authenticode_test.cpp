// What the packer reads of a signature, against files signed here by
// osslsigncode with throwaway keys: what a good one says, and each way one
// can fail to hold.
#include "packer_fixture.h"

#include "authenticode.h"
#include "payload_inspect.h"
#include "signing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

using namespace packer_test;
namespace fs = std::filesystem;

namespace {

// A throwaway certificate and key of `kind` ("rsa:2048", or "ec") named `name`, in `folder`.
void make_key(const fs::path &folder, const std::string &name, const std::string &kind)
{
    // Any kind but "ec" goes to openssl as it stands; "ec" needs its curve named in a separate
    // option.
    const std::string key = kind == "ec" ? "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1" : "-newkey " + kind;
    // The single quotes keep a name with a space, such as Team Signer, one word for the shell.
    // With -nodes the key is stored unencrypted, so signing does not stop to ask for a password.
    const std::string command = "openssl req -x509 " + key + " -nodes -subj '/CN=" + name + "' -days 2 -keyout '" +
                                (folder / (name + ".key")).string() + "' -out '" + (folder / (name + ".pem")).string() +
                                "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
}

// Needs the .pem and .key files that make_key left in `folder` under the same name. The result
// goes to `out`, so one program can be signed several times.
void sign(const fs::path &folder, const std::string &name, const fs::path &in, const fs::path &out,
          const std::string &digest = "sha256")
{
    const std::string command = "osslsigncode sign -certs '" + (folder / (name + ".pem")).string() + "' -key '" +
                                (folder / (name + ".key")).string() + "' -h " + digest + " -in '" + in.string() +
                                "' -out '" + out.string() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
}

// Reads little-endian by starting at the highest byte: 00 02 00 00 gives 0x200. The cast to
// unsigned char keeps a byte of 0x80 or more from being sign-extended over the others. All four
// bytes must lie within the string.
std::uint32_t u32_at(const std::string &bytes, std::size_t at)
{
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// Overwrites four bytes in place, in the order u32_at reads them; the string does not grow.
void put_u32(std::string &bytes, std::size_t at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<char>(value >> (8 * i) & 0xFF);
}

TEST(Authenticode, ASignatureSaysWhatItIsAndEachDamageIsFound)
{
    app_folder folder;
    const fs::path work = folder.outside();
    make_key(work, "Team Signer", "rsa:2048");
    make_key(work, "Curve Signer", "ec");
    const fs::path program = LAUNCHER_TEMPLATE_PATH;
    sign(work, "Team Signer", program, work / "good.exe");
    sign(work, "Curve Signer", program, work / "ecc.exe");
    sign(work, "Team Signer", program, work / "sha1.exe", "sha1");
    const std::string good = slurp(work / "good.exe");
    std::string body_changed = good, signature_changed = good;
    body_changed[0x2000] = static_cast<char>(body_changed[0x2000] ^ 1);
    signature_changed[signature_changed.size() - 150] = static_cast<char>(signature_changed[signature_changed.size() - 150] ^ 1);
    write(work / "body.exe", body_changed);
    write(work / "signature.exe", signature_changed);
    write(work / "appended.exe", good + "x");

    const auto signed_well = packer::read_signature(work / "good.exe");
    EXPECT_TRUE(signed_well.is_pe && signed_well.has_signature && signed_well.digest_matches);
    EXPECT_EQ(signed_well.problem, "");
    EXPECT_EQ(signed_well.digest_algorithm, "SHA-256");
    EXPECT_EQ(signed_well.key_type, "RSA");
    EXPECT_EQ(signed_well.signer, "Team Signer");
    // The digest is predicted from the unsigned file and must equal the one reported for the
    // signed copy, although signing changed the headers and added a table.
    EXPECT_EQ(signed_well.own_digest, packer::digest_once_signed(program)) << "signing changed what the digest covers";

    const auto unsigned_file = packer::read_signature(program);
    EXPECT_TRUE(unsigned_file.is_pe);
    EXPECT_FALSE(unsigned_file.has_signature);

    struct damage {
        const char *file, *problem;
    };
    const std::vector<damage> damages = {
        {"body.exe", "made over other bytes"},
        {"signature.exe", "does not verify"},
        {"appended.exe", "does not end the file"},
        {"sha1.exe", "digest is SHA-1"},
    };
    for (const auto &d : damages) {
        SCOPED_TRACE(d.file);
        const auto info = packer::read_signature(work / d.file);
        EXPECT_TRUE(info.has_signature);
        EXPECT_NE(info.problem.find(d.problem), std::string::npos) << info.problem;
    }
    // Tables that only the one strict form rules out: each is "damaged".
    const std::size_t entry = u32_at(good, 0x3C) + 24 + 112 + 4 * 8;
    // The entry is the security directory: the PE header's offset from 0x3C, 24 bytes of signature
    // and file header, 112 bytes of PE32+ optional header, then four directory entries of 8 bytes.
    // A header at 0x80 would put it at 128 + 24 + 112 + 32 = 296. Unlike the other directories
    // this one holds a file offset, so `table` indexes the string directly.
    const std::uint32_t table = u32_at(good, entry), table_size = u32_at(good, entry + 4);
    ASSERT_EQ(table + table_size, good.size());
    // Rewrites the first certificate's length and revision and adds the size of `after` to the
    // directory entry. The table so still ends the file, and a case is not reported merely for
    // appended bytes.
    const auto with = [&](std::uint32_t length, std::uint16_t revision, const std::string &after) {
        std::string bytes = good + after;
        put_u32(bytes, table, length);
        bytes[table + 4] = static_cast<char>(revision & 0xFF);
        bytes[table + 5] = static_cast<char>(revision >> 8);
        put_u32(bytes, entry + 4, static_cast<std::uint32_t>(table_size + after.size()));
        return bytes;
    };
    const std::uint32_t length = u32_at(good, table);
    // The first length overshoots the table by 8; the second would wrap if rounded up to 8 in 32
    // bits, as 0xFFFFFFFF + 7 gives 6. The fourth case repeats the whole table, and the last adds
    // 1 MiB of zeros.
    const std::vector<std::pair<std::string, std::string>> tables = {
        {with(table_size + 8, 0x0200, ""), "runs past"},
        {with(0xFFFFFFFF, 0x0200, ""), "runs past"},
        {with(length, 0x0100, ""), "revision 0x0100"},
        {with(length, 0x0200, good.substr(table)), "more than one"},
        {with(length, 0x0200, std::string(1 << 20, '\0')), "padding"},
    };
    for (const auto &[bytes, problem] : tables) {
        SCOPED_TRACE(problem);
        write(work / "crafted.exe", bytes);
        const auto info = packer::read_signature(work / "crafted.exe");
        EXPECT_TRUE(info.has_signature);
        EXPECT_NE(info.problem.find(problem), std::string::npos) << info.problem;
    }

    const auto ecc = packer::read_signature(work / "ecc.exe");
    EXPECT_EQ(ecc.problem, "");
    EXPECT_EQ(ecc.key_type, "ECC");
    EXPECT_EQ(ecc.signer, "Curve Signer");
}

// A program file is one by its headers wherever they end (a PE with many
// sections has its section table past the first 4 KiB); a file that only
// starts with "MZ" is read no further than the headers' bound.
TEST(ProgramFiles, AreFoundByTheirHeadersWhereverTheyLie)
{
    app_folder folder;
    const std::string program = minimal_pe();
    // The program's part from 0x40 on moves to 0x2000, 8 KiB into the file, and the field at 0x3C
    // is set to match. This relies on minimal_pe having its PE header at 0x40.
    std::string moved = "MZ" + std::string(0x2000 - 2, '\0') + program.substr(0x40);
    put_u32(moved, 0x3C, 0x2000);
    write(folder.app() / "late_headers.dll", moved);
    std::vector<packer::app_file> files = {{folder.app() / "late_headers.dll", u"late_headers.dll", "late_headers.dll",
                                            moved.size()}};
    EXPECT_EQ(packer::count_program_files(files).programs, 1u);
    const auto listed = packer::program_signatures(folder.app());
    const auto found = std::find_if(listed.begin(), listed.end(),
                                    [](const packer::program_signature &p) { return p.name == "late_headers.dll"; });
    ASSERT_NE(found, listed.end()) << "list --signatures does not see it";
    EXPECT_FALSE(found->info.has_signature);

    // A 64-byte DOS header, 2 + 0x3E, whose PE offset lies far beyond the 256 MiB the file is
    // grown to. Growing it on disk spares the test a string of that size.
    std::string junk = "MZ" + std::string(0x3E, '\0');
    put_u32(junk, 0x3C, 0x7FFFFFF0);
    write(folder.payload(), junk);
    fs::resize_file(folder.payload(), 256ull << 20);
    try {
        packer::load_payload_resource(folder.payload());
        ADD_FAILURE() << "a file that only starts with MZ was taken for a launcher";
    } catch (const packer::packer_error &error) {
        EXPECT_NE(std::string(error.what()).find("headers do not parse"), std::string::npos) << error.what();
    }
}

}  // namespace
