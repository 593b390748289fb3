// payload-packer build: the finished launcher's resources as the packer's
// own reader finds them, the same bytes for the same inputs, and what it
// refuses before packing anything.
#include "crafted_files.h"

#include "identity_reader.h"
#include "launcher_image.h"
#include "little_endian.h"
#include "payload_format.h"
#include "pe_image.h"
#include "sha256.h"
#include "version_resource.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

using namespace packer_test;

namespace {

// Where the template's optional header starts.
std::size_t optional_header(const std::string &image)
{
    // 0x3C holds the offset of the PE signature; 4 bytes of signature and 20 of file header
    // follow. Tests add a field's place to the result, such as 64 for the checksum and 68 for the
    // subsystem.
    return packer::u32_at(image, 0x3C) + 24;
}

// Builds a text as the resources hold it: UTF-16, low byte first, closed by a zero unit. App
// becomes 41 00 70 00 70 00 00 00. Texts placed one after another are then plain concatenation,
// and a caller searching inside a text has to cut the last two bytes off.
std::string utf16(const std::u16string &text)
{
    std::string bytes;
    for (const char16_t unit : text) {
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    }
    return bytes + std::string(2, '\0');
}

// The launcher template as an older release's, which reads `marker`'s identity format.
std::string template_of_format(const std::string &marker)
{
    std::string older = slurp(LAUNCHER_TEMPLATE_PATH);
    const std::string own = payload_format::template_marker;
    const std::size_t at = older.find(own);
    EXPECT_NE(at, std::string::npos) << "the template carries no marker";
    if (at != std::string::npos)
        older.replace(at, own.size(), marker);
    return older;
}

// The folder is made anew for each test. SetUp adds a second file beside app.exe, so a payload has
// more than one record and its order can be seen.
class LauncherBuild : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The 5,000 bytes of d are counted on elsewhere: one test hashes the same content, and
        // another adds 5,000 to the expected total. A change here has to be made there too.
        folder_.add("lib/data.bin", std::string(5000, 'd'));
        // Kept outside the application folder, so the splash enters the launcher as a resource and
        // not also as a packed file.
        write(folder_.outside() / "splash.png", solid_png(40, 30));
    }

    // Returns the launcher's bytes and leaves the file under that name in outside(), where later
    // verify runs find it. Building the same name again therefore needs -f or --force among the
    // options.
    std::string build(const std::string &output, const std::string &options)
    {
        return build_launcher_file(folder_, output, options);
    }

    app_folder folder_;
};

TEST_F(LauncherBuild, ResourcesAreThePayloadTheSplashAndTheIdentity)
{
    const std::string splash = (folder_.outside() / "splash.png").string();
    const std::string image = build("notes.exe", "--company Brightwell --product 'Zephyr Notes' --version 2.3.0.0 --splash " +
                                                      splash);
    ASSERT_TRUE(packer::looks_like_pe(image));
    // pack runs on the same folder and main file as the build above, so its output is the
    // reference for the payload resource.
    ASSERT_EQ(run_packer("pack " + folder_.app().string() + " app.exe -q -o " + folder_.payload().string(), folder_).status,
              0);
    // Compared inside EXPECT_TRUE so that a mismatch prints the short message below and not two
    // binary payloads.
    EXPECT_TRUE(packer::pe_resource(image, 10, payload_format::payload_resource_id) == slurp(folder_.payload()))
        << "resource 27 is not what pack writes for the folder";
    EXPECT_EQ(packer::pe_resource(image, 10, payload_format::splash_resource_id), slurp(splash));
    EXPECT_EQ(packer::pe_resource(image, 10, payload_format::launcher_identity_resource_id),
              utf16(u"Brightwell") + utf16(u"Zephyr Notes") + utf16(u"2.3.0") + utf16(u"{TEMP}\\onefile_{PID}_{TIME}"));
    // pe_resource throws for a resource that is not there, and the tests use that as the proof of
    // absence.
    EXPECT_THROW(packer::pe_resource(image, 10, payload_format::payload_identity_resource_id), std::exception)
        << "a launcher with a folder per run names no payload identity";
    const std::string manifest = packer::pe_resource(image, 24, 1);
    // The manifest's name joins company and product with a dot and leaves out the space in Zephyr
    // Notes. Its version keeps all four numbers, unlike the identity's.
    EXPECT_NE(manifest.find("name=\"Brightwell.ZephyrNotes\" version=\"2.3.0.0\""), std::string::npos) << manifest;
    EXPECT_NE(manifest.find("<longPathAware"), std::string::npos);
    EXPECT_EQ(manifest.find("dpiAware"), std::string::npos);
    EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos) << manifest;
    for (const std::string level : {"highestAvailable", "requireAdministrator"}) {
        const std::string elevated = packer::pe_resource(build(level + ".exe", "--execution-level " + level), 24, 1);
        EXPECT_NE(elevated.find("level=\"" + level + "\""), std::string::npos) << elevated;
    }
    // Run through run_packer and not the build helper, because a failure is expected here and its
    // status and message are wanted.
    const auto refused = run_packer("build " + folder_.app().string() + " app.exe -q -o " +
                                        (folder_.outside() / "root.exe").string() + " --execution-level root",
                                    folder_);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("--execution-level root: the manifest takes asInvoker"), std::string::npos) << refused.err;
    EXPECT_THROW(packer::pe_resource(image, 14, 1), std::exception) << "no icon was given";

    // Cached mode names the payload: the SHA-256 that `identity` prints.
    const std::string cached = build("cached.exe", "--target-template '{CACHE_DIR}\\{COMPANY}\\{PRODUCT}\\{VERSION}'");
    const auto printed = run_packer("identity " + folder_.payload().string(), folder_);
    // The resource holds the bare hexadecimal digest, while the command prints a line; the added
    // newline makes them comparable.
    EXPECT_EQ(packer::pe_resource(cached, 10, payload_format::payload_identity_resource_id) + "\n", printed.out);

    // And it lists its files, each with its data's digest and size, in the
    // stream's order; a list that disagrees is what verify reports.
    const std::string list = packer::pe_resource(cached, 10, payload_format::payload_files_resource_id);
    // Computed from the content that SetUp wrote, and not read from the launcher, so the listed
    // digest is checked against an independent value.
    const std::string data_digest = packer::sha256_hex(std::string(5000, 'd'));
    std::string data_entry;
    // The list stores digests as 32 raw bytes, so each pair of hexadecimal digits becomes one
    // byte: "a7" turns into 0xA7.
    for (std::size_t i = 0; i < data_digest.size(); i += 2)
        data_entry += static_cast<char>(std::stoi(data_digest.substr(i, 2), nullptr, 16));
    // The digest is followed by the size in eight bytes, lowest first (5,000 is 0x1388, so 88 13
    // and six zeros), then the closed UTF-16 name with a backslash. The length 8 is given because
    // the literal contains zeros.
    data_entry += std::string("\x88\x13\0\0\0\0\0\0", 8) + utf16(u"lib\\data.bin");
    EXPECT_NE(list.find(data_entry), std::string::npos) << "lib\\data.bin is not listed as it is";
    // The entry has to be the very end of the list: lib\data.bin is the last file in the payload,
    // after app.exe.
    EXPECT_EQ(list.compare(list.size() - data_entry.size(), data_entry.size(), data_entry), 0)
        << "the list is not in the stream's order";
    std::string tampered = cached;
    const std::size_t at = tampered.find(data_entry);
    ASSERT_NE(at, std::string::npos);
    // Flipping one bit in the digest's first byte keeps every length and offset. The list still
    // parses, and just its agreement with the payload is broken.
    tampered[at] = static_cast<char>(tampered[at] ^ 1);
    write(folder_.outside() / "tampered.exe", tampered);
    const auto verified = run_packer("verify " + (folder_.outside() / "tampered.exe").string(), folder_);
    EXPECT_EQ(verified.status, 1);
    EXPECT_NE(verified.err.find("resource 31) does not match the payload"), std::string::npos) << verified.err;
    // The control for the case above: the launcher before the change passes, so the refusal comes
    // from the flipped bit.
    EXPECT_EQ(run_packer("verify " + (folder_.outside() / "cached.exe").string(), folder_).status, 0);
}

// A program file's version block, read as the bill of materials reads a
// payload's record: in pieces of any size, keeping only the headers and the
// resource section, which must be within its bound.
TEST_F(LauncherBuild, AProgramsVersionBlockReadsBackFromItsResourceSectionInAnyPieces)
{
    const std::string image =
        build("zephyr.exe", "--company 'Brightwell Labs' --product 'Zephyr Notes' --version 2.3.0.7");
    const auto read_in_pieces = [](const std::string &bytes, std::size_t piece, bool *library = nullptr) {
        packer::version_block_reader reader;
        for (std::size_t at = 0; at < bytes.size(); at += piece)
            reader.feed(bytes.data() + at, std::min(piece, bytes.size() - at));
        if (library)
            *library = reader.is_library();
        return reader.finish();
    };
    const auto whole = packer::read_version_strings(image);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->company, "Brightwell Labs");
    EXPECT_EQ(whole->product, "Zephyr Notes");
    EXPECT_EQ(whole->product_version, "2.3.0.7");
    EXPECT_EQ(whole->file_version, "2.3.0.7");
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{1} << 20, image.size()}) {
        SCOPED_TRACE(piece);
        bool library = true;
        const auto read = read_in_pieces(image, piece, &library);
        ASSERT_TRUE(read);
        EXPECT_EQ(std::tie(read->company, read->product, read->product_version, read->file_version),
                  std::tie(whole->company, whole->product, whole->product_version, whole->file_version));
        EXPECT_FALSE(library);
    }

    const packer::pe_headers headers = packer::read_pe_headers(image);
    std::string dll = image;
    dll[headers.coff + 18 + 1] = static_cast<char>(dll[headers.coff + 18 + 1] | 0x20);  // IMAGE_FILE_DLL
    bool library = false;
    EXPECT_TRUE(read_in_pieces(dll, 4096, &library));
    EXPECT_TRUE(library);

    // A resource section that says it is larger than the bound is not kept.
    const std::uint32_t resources = packer::u32_at(image, headers.directory(2));
    std::string large = image;
    for (std::size_t i = 0; i < headers.sections.size(); ++i) {
        const packer::pe_section &s = headers.sections[i];
        if (resources >= s.virtual_address && resources - s.virtual_address < s.raw_size) {
            const std::uint32_t size = static_cast<std::uint32_t>(packer::largest_resource_section + 1);
            for (int b = 0; b < 4; ++b)
                large[headers.section_table + 40 * i + 16 + b] = static_cast<char>(size >> (8 * b) & 0xFF);
        }
    }
    ASSERT_NE(large, image) << "no section holds the resources";
    EXPECT_FALSE(read_in_pieces(large, 4096));

    // The template has no version block; a text file is no program.
    EXPECT_FALSE(read_in_pieces(slurp(LAUNCHER_TEMPLATE_PATH), 4096));
    EXPECT_FALSE(read_in_pieces(std::string(10000, 'M'), 4096));
}

// The splash's progress bar is an option of the identity, with the total
// the bar counts to: the files' data bytes, from a folder or a payload file
// alike. Without it the identity is the four texts that every launcher
// template reads.
TEST_F(LauncherBuild, TheSplashProgressIsInTheIdentityOnlyWhenAskedFor)
{
    const std::string splash = " --splash " + (folder_.outside() / "splash.png").string();
    const std::string texts = utf16(u"App") + utf16(u"App") + utf16(u"1.0.0") + utf16(u"{TEMP}\\onefile_{PID}_{TIME}");
    const std::uint64_t data_bytes = std::filesystem::file_size(folder_.app() / "app.exe") + 5000;
    std::u16string total;
    for (const char digit : std::to_string(data_bytes))
        total += static_cast<char16_t>(digit);
    const std::string with_bar = texts + utf16(u"splash-progress=" + total);

    EXPECT_EQ(packer::pe_resource(build("App.exe", splash), 10, payload_format::launcher_identity_resource_id), texts);
    EXPECT_EQ(packer::pe_resource(build("App.exe", splash + " --splash-progress -f"), 10,
                                  payload_format::launcher_identity_resource_id),
              with_bar);
    ASSERT_EQ(run_packer("pack " + folder_.app().string() + " app.exe -q -o " + folder_.payload().string(), folder_).status,
              0);
    const auto from_payload = folder_.outside() / "App.exe";
    ASSERT_EQ(run_packer("build --payload " + folder_.payload().string() + " -q -f -o " + from_payload.string() + splash +
                             " --splash-progress",
                         folder_)
                  .status,
              0);
    EXPECT_EQ(packer::pe_resource(slurp(from_payload), 10, payload_format::launcher_identity_resource_id), with_bar);

    // verify reads the bar back as the launcher does: its word for it, a
    // warning for a total the files do not hold, a refusal for an option
    // the launcher does not know.
    const auto verified = run_packer("verify " + from_payload.string(), folder_);
    EXPECT_EQ(verified.status, 0) << verified.err;
    EXPECT_NE(verified.out.find("a progress bar on its splash"), std::string::npos) << verified.out;
    // build --json says so under verify --json's key.
    for (const bool bar : {true, false}) {
        const auto reported = run_packer("build --payload " + folder_.payload().string() + " -q -f --json -o " +
                                             from_payload.string() + splash + (bar ? " --splash-progress" : ""),
                                         folder_);
        EXPECT_EQ(reported.status, 0) << reported.err;
        EXPECT_NE(reported.out.find(std::string("\"splash_progress\": ") + (bar ? "true" : "false")), std::string::npos)
            << reported.out;
        const auto checked = run_packer("verify --json " + from_payload.string(), folder_);
        EXPECT_NE(checked.out.find(std::string("\"splash_progress\": ") + (bar ? "true" : "false")), std::string::npos)
            << checked.out;
    }
    ASSERT_EQ(run_packer("build --payload " + folder_.payload().string() + " -q -f -o " + from_payload.string() + splash +
                             " --splash-progress",
                         folder_)
                  .status,
              0);
    const std::string image = slurp(from_payload);
    const auto patched = [&](const std::u16string &from, const std::u16string &to) {
        std::string bytes = image;
        const std::string needle = utf16(from).substr(0, from.size() * 2);
        const std::size_t at = bytes.find(needle);
        EXPECT_NE(at, std::string::npos);
        if (at != std::string::npos)
            bytes.replace(at, needle.size(), utf16(to).substr(0, to.size() * 2));
        write(folder_.outside() / "patched.exe", bytes);
        return run_packer("verify " + (folder_.outside() / "patched.exe").string(), folder_);
    };
    std::u16string other_total = total;
    other_total.back() = other_total.back() == u'0' ? u'1' : u'0';
    const auto miscounted = patched(u"=" + total, u"=" + other_total);
    EXPECT_EQ(miscounted.status, 0) << miscounted.err;
    EXPECT_NE(miscounted.err.find("warning: the splash's progress bar counts to"), std::string::npos) << miscounted.err;
    const auto unknown = patched(u"splash-progress=", u"splash-progresz=");
    EXPECT_EQ(unknown.status, 1);
    EXPECT_NE(unknown.err.find("an option the launcher does not know"), std::string::npos) << unknown.err;
    write(folder_.outside() / "plain.exe", build("Plain.exe", splash));
    const auto plain = run_packer("verify " + (folder_.outside() / "plain.exe").string(), folder_);
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.out.find("progress bar"), std::string::npos) << plain.out;

    // A template of identity format 1 still builds a launcher without the bar.
    write(folder_.outside() / "older.exe", template_of_format(payload_format::template_marker_format_1));
    const std::string with_older = " --template " + (folder_.outside() / "older.exe").string();
    EXPECT_EQ(packer::pe_resource(build("App.exe", splash + with_older + " -f"), 10,
                                  payload_format::launcher_identity_resource_id),
              texts);
    const auto refused = run_packer("build " + folder_.app().string() + " app.exe -q -f -o " +
                                        (folder_.outside() / "App.exe").string() + splash + with_older +
                                        " --splash-progress",
                                    folder_);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("predates the splash's progress bar"), std::string::npos) << refused.err;
}

// --arg and --env go into the identity as option texts, in order, read
// back by verify, list, --json and the bill of materials; without them the
// identity is what it always was. What the launcher would refuse is
// refused at build time, in the launcher's words.
TEST_F(LauncherBuild, FixedArgumentsAndVariablesGoInTheIdentityAndComeBackOut)
{
    const std::string texts = utf16(u"App") + utf16(u"App") + utf16(u"1.0.0") + utf16(u"{TEMP}\\onefile_{PID}_{TIME}");
    const std::string plain = build("App.exe", "");
    EXPECT_EQ(packer::pe_resource(plain, 10, payload_format::launcher_identity_resource_id), texts);
    const std::string options = "--arg '{APP_DIR}\\main.js' --arg --inspect=0 --arg '' --env 'NODE_PATH={APP_DIR}\\lib' "
                                "--env 'GREETING=a b'";
    const std::string with_options = build("Opt.exe", "--product App " + options);
    EXPECT_EQ(packer::pe_resource(with_options, 10, payload_format::launcher_identity_resource_id),
              texts + utf16(u"arg={APP_DIR}\\main.js") + utf16(u"arg=--inspect=0") + utf16(u"arg=") +
                  utf16(u"env=NODE_PATH={APP_DIR}\\lib") + utf16(u"env=GREETING=a b"));
    EXPECT_EQ(build("App.exe", "-f"), plain) << "the same inputs, other bytes";

    const std::string opt = (folder_.outside() / "Opt.exe").string();
    const auto verified = run_packer("verify " + opt, folder_);
    EXPECT_EQ(verified.status, 0) << verified.err;
    EXPECT_NE(verified.out.find("argument: {APP_DIR}\\main.js\nargument: --inspect=0\nargument: \n"
                                "environment: NODE_PATH={APP_DIR}\\lib\nenvironment: GREETING=a b\n"),
              std::string::npos)
        << verified.out;
    for (const std::string command : {"verify", "list"}) {
        const auto json = run_packer(command + " --json " + opt, folder_);
        EXPECT_NE(json.out.find("\"arguments\": [\n    \"{APP_DIR}\\\\main.js\",\n    \"--inspect=0\",\n    \"\"\n  ]"),
                  std::string::npos)
            << command << ": " << json.out;
        EXPECT_NE(json.out.find("\"GREETING=a b\""), std::string::npos) << command << ": " << json.out;
    }
    const auto listed = run_packer("list " + opt, folder_);
    EXPECT_NE(listed.out.find("argument: --inspect=0"), std::string::npos) << listed.out;
    const auto sbom = folder_.outside() / "opt.cdx.json";
    const auto built = run_packer("build " + folder_.app().string() + " app.exe -q -f --json -o " + opt + " " + options +
                                      " --sbom " + sbom.string(),
                                  folder_);
    EXPECT_NE(built.out.find("\"NODE_PATH={APP_DIR}\\\\lib\""), std::string::npos) << built.out;
    const std::string document = slurp(sbom);
    EXPECT_NE(document.find("\"name\": \"payload-packer:argument\",\n          \"value\": \"--inspect=0\""),
              std::string::npos)
        << document;
    EXPECT_NE(document.find("\"value\": \"GREETING=a b\""), std::string::npos) << document;

    using identity_reader::identity_fault;
    using identity_reader::identity_fault_words;
    std::string too_long;
    for (int i = 0; i < 8; ++i)
        too_long += "{APP_DIR}";
    const std::vector<std::pair<std::string, std::string>> refusals = {
        {"--arg '{TEMP}\\x'", identity_fault_words(identity_fault::argument_variable)},
        {"--arg 'a}b'", identity_fault_words(identity_fault::argument_variable)},
        {"--arg " + too_long, identity_fault_words(identity_fault::arguments_too_long)},
        {"--env NOVALUE", identity_fault_words(identity_fault::environment_not_name_value)},
        {"--env '=x'", identity_fault_words(identity_fault::environment_not_name_value)},
        {"--env 'Ostral_Onefile_Directory=x'", identity_fault_words(identity_fault::environment_launcher_variable)},
        {"--env 'A={PID}'", identity_fault_words(identity_fault::environment_variable)},
        {"--env 'BIG=" + std::string(32767, 'v') + "'", identity_fault_words(identity_fault::environment_too_long)},
    };
    for (const auto &[option, said] : refusals) {
        SCOPED_TRACE(option.substr(0, 60));
        const auto refused = run_packer("build " + folder_.app().string() + " app.exe -q -o " +
                                            (folder_.outside() / "Refused.exe").string() + " " + option,
                                        folder_);
        EXPECT_EQ(refused.status, 1);
        EXPECT_NE(refused.err.find(said), std::string::npos) << refused.err;
        EXPECT_FALSE(std::filesystem::exists(folder_.outside() / "Refused.exe"));
    }

    // A template that reads identity format 2 would refuse them: so does the build.
    write(folder_.outside() / "older.exe", template_of_format(payload_format::template_marker_format_2));
    // Without them, the launcher made from it is the one made from this
    // release's template but for the template's marker and what follows
    // from the file's bytes (its time stamp and checksum): what the packer
    // writes is what it wrote before.
    const std::string from_older =
        build("App.exe", "-f --template " + (folder_.outside() / "older.exe").string());
    const std::string own_marker = payload_format::template_marker;
    const std::size_t marker_at = plain.find(own_marker);
    const std::size_t time_stamp_at = packer::u32_at(plain, 0x3C) + 8;
    const std::size_t checksum_at = optional_header(plain) + 64;
    ASSERT_EQ(from_older.size(), plain.size());
    for (std::size_t i = 0; i < plain.size(); ++i) {
        const bool explained = (i >= marker_at && i < marker_at + own_marker.size()) ||
                               (i >= time_stamp_at && i < time_stamp_at + 4) || (i >= checksum_at && i < checksum_at + 4);
        if (plain[i] != from_older[i] && !explained)
            FAIL() << "the launchers differ at byte " << i << ", outside the marker, the time stamp and the checksum";
    }
    const auto refused = run_packer("build " + folder_.app().string() + " app.exe -q -o " +
                                        (folder_.outside() / "Older.exe").string() + " --arg x --template " +
                                        (folder_.outside() / "older.exe").string(),
                                    folder_);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("predates --arg and --env"), std::string::npos) << refused.err;
}

// What verify reads of a launcher that the build would never write: an
// empty identity, and a payload after the image that names no digest.
TEST_F(LauncherBuild, VerifyReadsWhatNoBuildWritesAsTheLauncherDoes)
{
    ASSERT_EQ(run_packer("pack " + folder_.app().string() + " app.exe -q -o " + folder_.payload().string(), folder_).status,
              0);
    const std::string template_image = slurp(LAUNCHER_TEMPLATE_PATH);
    const auto empty_identity = folder_.outside() / "empty.exe";
    write(empty_identity, packer::finished_launcher(template_image, {{10, payload_format::payload_resource_id,
                                                                      slurp(folder_.payload())},
                                                                     {10, payload_format::launcher_identity_resource_id, ""}}));
    const auto empty = run_packer("verify " + empty_identity.string(), folder_);
    EXPECT_EQ(empty.status, 1);
    EXPECT_NE(empty.err.find(std::string("the launcher's identity is damaged: ") +
                             identity_reader::identity_fault_words(identity_reader::identity_fault::missing_texts)),
              std::string::npos)
        << empty.err;

    // A cached launcher naming another payload than it carries runs, but its
    // cached copy is found under the other name: verify and identity say so.
    const std::string cached = build("cached.exe", "--target-template '{CACHE_DIR}\\{COMPANY}\\{PRODUCT}\\{VERSION}'");
    std::string renamed = cached;
    const std::string named = packer::pe_resource(cached, 10, payload_format::payload_identity_resource_id);
    renamed.replace(renamed.find(named), named.size(), std::string(64, 'a'));
    write(folder_.outside() / "renamed.exe", renamed);
    for (const std::string command : {"verify", "identity"}) {
        const auto said = run_packer(command + " " + (folder_.outside() / "renamed.exe").string(), folder_);
        EXPECT_EQ(said.status, 0) << said.err;
        EXPECT_NE(said.err.find("another payload"), std::string::npos) << command << ": " << said.err;
    }

    // A template from before the payload's digest makes the locator that names none.
    std::string older = template_image;
    const std::string tag(payload_format::locator_digest_tag, sizeof payload_format::locator_digest_tag);
    for (std::size_t at = older.find(tag); at != std::string::npos; at = older.find(tag, at))
        older.replace(at, tag.size(), "OVERLAYX");
    write(folder_.outside() / "older.exe", older);
    const auto launcher = folder_.outside() / "Overlay1.exe";
    const auto built = run_packer("build " + folder_.app().string() + " app.exe -q --payload-after-image -o " +
                                      launcher.string() + " --template " + (folder_.outside() / "older.exe").string(),
                                  folder_);
    ASSERT_EQ(built.status, 0) << built.err;
    const auto verified = run_packer("verify " + launcher.string(), folder_);
    EXPECT_EQ(verified.status, 0) << verified.err;
    EXPECT_NE(verified.err.find("warning: the payload after the image names no digest (an OVERLAY1 locator"),
              std::string::npos)
        << verified.err;
}

// A team's manifest goes in byte for byte once it holds what Windows'
// reader and the launcher need; anything else is refused before packing,
// saying what is wrong.
TEST_F(LauncherBuild, ATeamsManifestGoesInAsItIsOrIsRefusedSayingWhy)
{
    // The manifest that the packer writes itself is the base of nearly all variants. Each then
    // differs from an accepted one in a single respect, which ties the refusal to that change.
    const std::string own = packer::pe_resource(build("Own.exe", ""), 24, 1);
    // Replaces the first occurrence. If the packer's manifest is reworded and the text is no
    // longer found, the check here reports it; otherwise the unchanged, valid manifest would make
    // the case fail in a puzzling way.
    const auto changed = [&](const std::string &from, const std::string &to) {
        std::string text = own;
        const std::size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
    const std::string settings = "<windowsSettings>";
    // The entry goes in as the first child of windowsSettings, and the existing settings stay.
    const auto with_setting = [&](const std::string &entry) { return changed(settings, settings + entry); };
    const auto output = folder_.outside() / "Team.exe";
    // Each call overwrites the same manifest file and, with -f, the same output, so a result has
    // to be read before the next call.
    const auto build_with = [&](const std::string &manifest, const std::string &options = "") {
        write(folder_.outside() / "team.manifest", manifest);
        return run_packer("build " + folder_.app().string() + " app.exe -f -o " + output.string() + " --manifest " +
                              (folder_.outside() / "team.manifest").string() + options,
                          folder_);
    };

    // Accepted as written, its own execution level and all.
    const std::string elevated =
        with_setting("<dpiAware xmlns=\"http://schemas.microsoft.com/SMI/2005/WindowsSettings\">false</dpiAware>") +
        "<!-- the team's own -->";
    const std::string team = changed("level=\"asInvoker\"", "level=\"requireAdministrator\"");
    for (const std::string &manifest : {own, elevated, team}) {
        // Both options are there so that nothing is printed for reasons other than the manifest:
        // the next check wants the error stream empty.
        const auto built = build_with(manifest, " -q --allow-unsigned");
        ASSERT_EQ(built.status, 0) << built.err;
        EXPECT_EQ(built.err, "");
        // Byte for byte, including the comment after the root element in one variant. A manifest
        // that was parsed and written again would not pass.
        EXPECT_EQ(packer::pe_resource(slurp(output), 24, 1), manifest);
    }
    // Long paths turned off are accepted with a warning, and this run leaves out -q so that the
    // warning is there to be read. The message begins with the path of the manifest.
    const auto short_paths = build_with(changed(">true</longPathAware>", ">false</longPathAware>"));
    EXPECT_EQ(short_paths.status, 0) << short_paths.err;
    EXPECT_NE(short_paths.err.find("warning: " + (folder_.outside() / "team.manifest").string() +
                                   ": the manifest does not declare longPathAware"),
              std::string::npos)
        << short_paths.err;

    // One refused manifest. It holds the document itself and not a path, since build_with writes
    // it to the file.
    struct refusal {
        const char *label;
        std::string manifest;
        const char *said;
    };
    // The UTF-16 case gives its length because of the zeros in it: two bytes of mark and four
    // characters make 10. The document type case drops the XML declaration and puts its own text
    // before the root. The last case adds 1,048,576 spaces, which XML allows after the root, so
    // its size is the one thing wrong. The per-monitor case has blanks around its value and
    // expects the message to show it without them.
    const std::vector<refusal> refusals = {
        {"not XML", "assembly", "not well-formed XML in UTF-8: syntax error (line 1, column 1)"},
        {"cut short", own.substr(0, own.size() / 2), "not well-formed XML in UTF-8: unclosed token"},
        {"UTF-16 declared", changed("encoding=\"UTF-8\"", "encoding=\"UTF-16\""), "it declares the encoding UTF-16"},
        {"UTF-16 bytes", std::string("\xFF\xFE<\0a\0/\0>\0", 10), "it is not UTF-8 (UTF-16?)"},
        {"another root", "<assembly manifestVersion=\"1.0\"/>", "its root is <assembly>, not an <assembly> of urn:"},
        {"no manifest version", changed(" manifestVersion=\"1.0\"", ""), "does not say manifestVersion=\"1.0\""},
        {"a document type", "<!DOCTYPE assembly [<!ENTITY a \"aaaa\">]>" + own.substr(own.find("<assembly")),
         "document type declaration"},
        {"a three-number version", changed("version=\"1.0.0.0\" processorArchitecture=\"amd64\"", "version=\"1.0.0\""),
         "in its assemblyIdentity, the version '1.0.0' is not four numbers"},
        {"an unknown level", changed("level=\"asInvoker\"", "level=\"root\""), "its requestedExecutionLevel is 'root'"},
        {"no common controls", changed("Microsoft.Windows.Common-Controls", "Microsoft.Windows.GdiPlus"),
         "no dependency on Common Controls 6"},
        {"common controls 5", changed("version=\"6.0.0.0\"", "version=\"5.82.0.0\""), "no dependency on Common Controls 6"},
        {"DPI aware", with_setting("<dpiAware xmlns=\"http://schemas.microsoft.com/SMI/2005/WindowsSettings\">true</dpiAware>"),
         "it declares DPI awareness (<dpiAware>true</dpiAware>)"},
        {"per-monitor aware", with_setting("<dpiAwareness xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\"> "
                                           "PerMonitorV2 </dpiAwareness>"),
         "it declares DPI awareness (<dpiAwareness>PerMonitorV2</dpiAwareness>)"},
        {"over 1 MiB", own + std::string(1 << 20, ' '), "the manifest takes at most 1048576"},
    };
    // The accepted manifests left Team.exe behind. It has to go before the loop, whose check is
    // that a refused build creates none.
    std::filesystem::remove(output);
    for (const auto &r : refusals) {
        SCOPED_TRACE(r.label);
        const auto refused = build_with(r.manifest);
        EXPECT_EQ(refused.status, 1);
        EXPECT_NE(refused.err.find(r.said), std::string::npos) << refused.err;
        EXPECT_FALSE(std::filesystem::exists(output));
    }
    const auto both = build_with(own, " --execution-level highestAvailable");
    // Status 2 marks a command line that contradicts itself, as against 1 for input that was read
    // and refused. The manifest given is a valid one, so the pair of options is the sole cause.
    EXPECT_EQ(both.status, 2) << "--manifest and --execution-level together are a usage error";
    EXPECT_NE(both.err.find("excludes"), std::string::npos) << both.err;
}

// A version of one to four numbers, as teams write them: the version block
// and the manifest hold four (padded with zeros), {VERSION} the text as
// written, but for the fourth 0 that launchers have always dropped.
TEST_F(LauncherBuild, AVersionOfOneToFourNumbersIsPaddedWhereFourAreHeld)
{
    struct version_case {
        const char *written, *template_text, *four;
        std::uint32_t high, low;  // VS_FIXEDFILEINFO's words
    };
    const std::vector<version_case> versions = {
        {"7", "7", "7.0.0.0", 0x70000, 0},
        {"2.3", "2.3", "2.3.0.0", 0x20003, 0},
        {"1.2.3", "1.2.3", "1.2.3.0", 0x10002, 0x30000},
        {"1.2.0", "1.2.0", "1.2.0.0", 0x10002, 0},
        {"1.1.4.0", "1.1.4", "1.1.4.0", 0x10001, 0x40000},
        {"2.3.0.7", "2.3.0.7", "2.3.0.7", 0x20003, 0x7},
        {"65535.65535.65535.65535", "65535.65535.65535.65535", "65535.65535.65535.65535", 0xFFFFFFFF, 0xFFFFFFFF},
        {"00001.02", "00001.02", "1.2.0.0", 0x10002, 0},
    };
    for (const auto &v : versions) {
        SCOPED_TRACE(v.written);
        const std::string image = build("versioned.exe", std::string("-f --product P --company C --version ") + v.written);
        const std::string texts = packer::pe_resource(image, 10, payload_format::launcher_identity_resource_id);
        EXPECT_EQ(texts, utf16(u"C") + utf16(u"P") + utf16(std::u16string(v.template_text, v.template_text +
                                                                         std::strlen(v.template_text))) +
                             utf16(u"{TEMP}\\onefile_{PID}_{TIME}"));
        const std::string block = packer::pe_resource(image, 16, 1);
        const std::size_t fixed = block.find(std::string("\xBD\x04\xEF\xFE", 4));
        ASSERT_NE(fixed, std::string::npos);
        for (const std::size_t words : {fixed + 8, fixed + 16}) {  // the file's version, then the product's
            EXPECT_EQ(packer::u32_at(block, words), v.high);
            EXPECT_EQ(packer::u32_at(block, words + 4), v.low);
        }
        const auto strings = packer::parse_version_block(block);
        ASSERT_TRUE(strings.has_value());
        EXPECT_EQ(strings->file_version, v.four);
        const std::string manifest = packer::pe_resource(image, 24, 1);
        EXPECT_NE(manifest.find(std::string("name=\"C.P\" version=\"") + v.four + "\""), std::string::npos) << manifest;
        // The launcher's own reader takes the identity as written.
        const auto verified = run_packer("verify " + (folder_.outside() / "versioned.exe").string(), folder_);
        EXPECT_EQ(verified.status, 0) << verified.err;
    }

    struct refusal {
        const char *written, *said;
    };
    const std::vector<refusal> refusals = {
        {"1.2.3.4.5", "the version '1.2.3.4.5' has more than four numbers: a version block holds one to four numbers "
                      "of at most 65535, such as 1.1.4 or 1.1.4.0"},
        {"1.65536", "the version '1.65536' has a number above 65535"},
        {"99999999999999999999", "the version '99999999999999999999' has a number above 65535"},
        {"1.000001", "the version '1.000001' has a number of more than five digits (the launcher reads no more)"},
        {"v1.2", "the version 'v1.2' holds something other than digits and dots"},
        {"1..2", "has a dot with no number beside it"},
        {"1.2.", "has a dot with no number beside it"},
        {"''", "the version '' is empty"},
        {"1.2.3-rc.1", "the version '1.2.3-rc.1' has a pre-release or build suffix ('-rc.1'), which a version block "
                       "cannot hold: it holds the numbers alone (--version 1.2.3)"},
        {"1.2.3+build.7", "has a pre-release or build suffix ('+build.7'), which a version block cannot hold: it holds "
                          "the numbers alone (--version 1.2.3)"},
        {"1.2.3.4.5-beta", "has more than four numbers"},
    };
    for (const auto &r : refusals) {
        SCOPED_TRACE(r.written);
        const auto refused = run_packer("build " + folder_.app().string() + " app.exe -q -o " +
                                            (folder_.outside() / "refused.exe").string() + " --version " + r.written,
                                        folder_);
        EXPECT_EQ(refused.status, 1);
        EXPECT_NE(refused.err.find(r.said), std::string::npos) << refused.err;
    }
}

// `manifest` prints what a build with the same options writes, and a
// build given it back with --manifest is the same launcher byte for byte.
TEST_F(LauncherBuild, ThePrintedManifestBuildsTheSameLauncher)
{
    const auto manifest_file = folder_.outside() / "printed.manifest";
    struct manifest_case {
        const char *options;     // to both commands and both builds
        const char *name;        // to the command and the build without --manifest, which holds it
        const char *only_build;  // to the builds alone
        const char *said;        // in the printed manifest
    };
    const std::vector<manifest_case> cases = {
        {"", "", "", "name=\"App.App\" version=\"1.0.0.0\""},
        {"--product 'Zephyr Notes' --company Brightwell --version 2.3 --description 'Notes & more'", "", "",
         "name=\"Brightwell.ZephyrNotes\" version=\"2.3.0.0\""},
        {"--product Z --version 1.2.3", " --manifest-name Brightwell.Zephyr",
         " --target-template '{CACHE_DIR}\\{PRODUCT}\\{VERSION}'", "name=\"Brightwell.Zephyr\" version=\"1.2.3.0\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options);
        const std::string without = build("App.exe", std::string("-f ") + c.options + c.name + c.only_build);
        const auto printed = run_packer(std::string("manifest ") + c.options + c.name, folder_);
        ASSERT_EQ(printed.status, 0) << printed.err;
        EXPECT_NE(printed.out.find(c.said), std::string::npos) << printed.out;
        EXPECT_EQ(printed.out, packer::pe_resource(without, 24, 1));
        write(manifest_file, printed.out);
        const std::string with = build("App.exe", std::string("-f ") + c.options + c.only_build + " --manifest " +
                                                      manifest_file.string());
        EXPECT_TRUE(with == without) << "the launcher built with the printed manifest differs";
    }
    for (const std::string level : {"highestAvailable", "requireAdministrator"}) {
        SCOPED_TRACE(level);
        const std::string without = build("App.exe", "-f --execution-level " + level);
        const auto written = run_packer("manifest --execution-level " + level + " -f -o " + manifest_file.string(), folder_);
        ASSERT_EQ(written.status, 0) << written.err;
        EXPECT_EQ(written.out, "");
        EXPECT_NE(slurp(manifest_file).find("level=\"" + level + "\""), std::string::npos);
        EXPECT_TRUE(build("App.exe", "-f --manifest " + manifest_file.string()) == without);
    }
    const auto kept = run_packer("manifest -o " + manifest_file.string(), folder_);
    EXPECT_EQ(kept.status, 1);
    EXPECT_NE(kept.err.find("exists; -f overwrites it"), std::string::npos) << kept.err;
    const auto refused = run_packer("manifest --execution-level root --version 1.2.3-rc.1", folder_);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
}

// The launcher's subsystem follows its main file's (a console program gets
// a console launcher), or what --console and --windowed ask; the checksum
// counts it, and verify and the reports say which.
TEST_F(LauncherBuild, AConsoleProgramGetsAConsoleLauncher)
{
    // The subsystem is the 16-bit field at 68 in the optional header: 2 is a windowed program and
    // 3 a console one.
    const auto subsystem = [](const std::string &image) {
        return packer::u16_at(image, optional_header(image) + 68);
    };
    std::string console = slurp(folder_.app() / "app.exe");
    // The console program is the folder's own app.exe with this one field changed, so the two
    // applications differ in nothing else that could sway the choice.
    packer::set_u16(console, optional_header(console) + 68, 3);
    app_folder console_folder;
    write(console_folder.app() / "app.exe", console);
    struct case_ {
        const app_folder *folder;
        const char *options;
        std::uint16_t expected;
    };
    // The first two rows follow the main file, the last two override it in both directions: a
    // console program made windowed, and a windowed one given a console.
    for (const auto &[folder, options, expected] : std::vector<case_>{{&folder_, "", 2},
                                                                      {&console_folder, "", 3},
                                                                      {&console_folder, "--windowed", 2},
                                                                      {&folder_, "--console", 3}}) {
        SCOPED_TRACE(std::string(options) + (folder == &folder_ ? " (GUI main)" : " (console main)"));
        // Each folder builds kind.exe twice, so the second build of each has to be allowed to
        // replace the first.
        const std::string image = build_launcher_file(*folder, "kind.exe", std::string("--force ") + options);
        EXPECT_EQ(subsystem(image), expected);
        // The stored checksum at 64 is compared with one computed over the finished image. Setting
        // the subsystem after the checksum was written would make them differ.
        EXPECT_EQ(packer::u32_at(image, optional_header(image) + 64), packer::pe_checksum(image));
        const auto verified = run_packer("verify " + (folder->outside() / "kind.exe").string(), *folder);
        EXPECT_NE(verified.out.find(expected == 3 ? "a console launcher" : "a windowed launcher"), std::string::npos)
            << verified.out;
    }
    const auto both = run_packer("build " + folder_.app().string() + " app.exe -o x.exe --console --windowed", folder_);
    // The contradiction is found while the options are read, so the relative name x.exe is not
    // written into the working directory.
    EXPECT_EQ(both.status, 2) << "--console and --windowed together are a usage error";
}

// The PE header's time stamp: derived from the launcher's own bytes (never
// the zero that scanners count against a file, the same for the same
// inputs), or SOURCE_DATE_EPOCH when it is set; a value that is no count of
// seconds is refused.
TEST_F(LauncherBuild, TheTimeStampIsReproducibleAndNeverZero)
{
    // The time stamp lies 8 bytes after the PE signature's start: 4 for the signature, then 4 into
    // the file header, past the machine and the section count.
    const auto time_stamp = [](const std::string &image) { return packer::u32_at(image, packer::u32_at(image, 0x3C) + 8); };
    // The packer inherits this process's environment, and a build system may have set the
    // variable. With it in place the derived stamp would not be tested.
    unsetenv("SOURCE_DATE_EPOCH");
    const std::uint32_t first = time_stamp(build("stamped.exe", ""));
    EXPECT_NE(first, 0u);
    EXPECT_EQ(time_stamp(build("stamped.exe", "--force")), first);
    // A different version changes the launcher's bytes, and the stamp is drawn from those, so it
    // has to change too. A fixed nonzero constant would pass the two checks before and fail here.
    EXPECT_NE(time_stamp(build("stamped.exe", "--force --version 2.0.0.0")), first);
    setenv("SOURCE_DATE_EPOCH", "1700000000", 1);
    EXPECT_EQ(time_stamp(build("stamped.exe", "--force")), 1700000000u);
    // A negative number, a word, 4294967296, which is 2^32 and one more than the 32-bit field
    // holds, and 0, which would bring back the zero stamp that the derived one avoids.
    for (const char *wrong : {"-5", "soon", "4294967296", "0"}) {
        SCOPED_TRACE(wrong);
        setenv("SOURCE_DATE_EPOCH", wrong, 1);
        const auto refused = run_packer("build " + folder_.app().string() + " app.exe -q -o " +
                                            (folder_.outside() / "refused.exe").string(),
                                        folder_);
        EXPECT_EQ(refused.status, 1);
        EXPECT_NE(refused.err.find("SOURCE_DATE_EPOCH"), std::string::npos) << refused.err;
    }
    // The environment belongs to the whole test process, so the variable is removed again, or the
    // last wrong value would make builds in later tests fail.
    unsetenv("SOURCE_DATE_EPOCH");
}

TEST_F(LauncherBuild, SameInputsGiveTheSameBytesOnAnyNumberOfThreadsAndAPayloadFileGoesInAsItIs)
{
    // Enough to make a frame of several jobs, which one thread and three must cut alike.
    const char *words[] = {"lantern ", "harbour ", "keeper ", "tide ", "shingle ", "gull ", "fog ", "beam "};
    std::string text;
    // A linear congruential generator with a fixed seed: unsigned arithmetic wraps by definition,
    // so the text is the same on each run and platform. The top three of 32 bits choose among the
    // eight words, as 32 - 3 = 29.
    std::uint32_t state = 12345;
    // 1,536 KiB is three times the 512K passed with -B below. A much shorter text could end up in
    // one job, and the comparison of thread counts would then show nothing.
    while (text.size() < 1536 * 1024) {
        state = state * 1103515245u + 12345u;
        text += words[state >> 29];
    }
    folder_.add("lib/chapters.txt", text);
    const std::string options = "--product Same -f -B 512K";
    const std::string first = build("same.exe", options + " --threads 3");
    // The options are the same except for the thread count, and the output name too, since the
    // product or the file name could otherwise change the bytes. A plain comparison avoids
    // printing two whole images.
    EXPECT_TRUE(build("same.exe", options + " --threads 1") == first) << "one thread wrote other bytes than three";

    // Packed without the -B of the builds above, so this payload may be cut differently from
    // theirs. It is compared with what build takes from the file and not with those launchers.
    ASSERT_EQ(run_packer("pack " + folder_.app().string() + " app.exe -q -f -o " + folder_.payload().string(), folder_)
                  .status,
              0);
    const auto given = run_packer("build --payload " + folder_.payload().string() + " -q -o " +
                                      (folder_.outside() / "given.exe").string(),
                                  folder_);
    ASSERT_EQ(given.status, 0) << given.err;
    EXPECT_EQ(packer::pe_resource(slurp(folder_.outside() / "given.exe"), 10, 27), slurp(folder_.payload()));
}

// Each refusal names its problem, ends with status 1 and leaves no file.
TEST_F(LauncherBuild, RefusesWhatTheLauncherCouldNotUse)
{
    const std::string template_image = slurp(LAUNCHER_TEMPLATE_PATH);
    const std::size_t optional = optional_header(template_image);
    auto patched = [&](std::size_t at, const std::string &bytes) {
        std::string image = template_image;
        image.replace(at, bytes.size(), bytes);
        return image;
    };
    const std::string marker = payload_format::template_marker;
    const std::size_t marker_at = template_image.find(marker);
    ASSERT_NE(marker_at, std::string::npos) << "the template carries no marker";
    std::string other_format = marker;
    other_format.back() = '9';
    const std::string signed_template = patched(optional + 112 + 8 * 4 + 4, std::string("\x10\x00\x00\x00", 4));
    const std::string console_program = patched(optional + 68, std::string("\x03\x00", 2));
    const std::string no_marker = patched(marker_at, std::string(marker.size(), 'x'));
    const std::string other_release = patched(marker_at, other_format);
    const std::string packed = build("packed.exe", "");
    const std::string with_overlay = template_image + "appended";

    struct refusal {
        const char *label;
        std::string options;
        std::string template_bytes;  // written as --template when not empty
        const char *said;
    };
    const std::vector<refusal> refusals = {
        {"a console program", "", console_program, "not a launcher template (it carries no template marker)"},
        {"no marker", "", no_marker, "not a launcher template"},
        {"another identity format", "", other_release, "a launcher template of another release"},
        {"a signed template", "", signed_template, "the template is signed"},
        {"a packed launcher", "", packed, "it has resources already"},
        {"bytes after the sections", "", with_overlay, "8 bytes after its last section"},
        {"a template cut short", "", template_image.substr(0, template_image.size() - 4096),
         "the file ends inside its sections"},
        {"a text file", "", "just text", "not a Windows executable"},
        {"company and product too long", "--company " + std::string(300, 'C') + " --product " + std::string(213, 'P'),
         "", "the company and the product together are 513 UTF-16 units long; the launcher's record holds at most 512"},
        {"five numbers", "--version 1.2.3.4.5", "", "the version '1.2.3.4.5' has more than four numbers"},
        {"a number too big", "--version 1.2.3.65536", "", "has a number above 65535"},
        {"an unknown variable", "--target-template '{TEMP}\\{USER}'", "", "uses {USER}, which is no variable"},
        {"a stray brace", "--target-template '{TEMP\\x'", "", "has a stray brace"},
        {"a brace that closes nothing", "--target-template 'x}'", "", "has a '}' that closes no '{'"},
        {"an empty template", "--target-template ''", "", "the target template is empty"},
        {"a product with a backslash", "--company C --product 'a\\b'", "", "the product 'a\\b' holds a character no folder name can"},
        {"a manifest name with a space", "--manifest-name 'Korvanta Quillark'", "", "is not an assembly name"},
        {"an icon that is text", "--icon " + folder_.payload().string(), "", "neither an icon file (.ico) nor a PNG"},
        {"a splash that is no PNG", "--splash " + (folder_.app() / "app.exe").string(), "",
         "the splash image is not a PNG"},
        {"a progress bar without a splash", "--splash-progress", "", "--splash-progress draws its bar on the splash"},
        {"a missing icon", "--icon " + (folder_.outside() / "missing.ico").string(), "", "missing.ico: cannot read"},
    };
    write(folder_.payload(), "an icon this is not");
    const auto output = folder_.outside() / "refused.exe";
    for (const auto &r : refusals) {
        SCOPED_TRACE(r.label);
        std::string options = r.options;
        if (!r.template_bytes.empty()) {
            write(folder_.outside() / "template.exe", r.template_bytes);
            options += " --template " + (folder_.outside() / "template.exe").string();
        }
        const auto result =
            run_packer("build " + folder_.app().string() + " app.exe -o " + output.string() + " " + options, folder_);
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.err.find(r.said), std::string::npos) << result.err;
        EXPECT_FALSE(std::filesystem::exists(output));
        EXPECT_EQ(partial_files(folder_.outside()), 0u);
    }

    write(output, "keep me");
    const auto kept = run_packer("build " + folder_.app().string() + " app.exe -o " + output.string(), folder_);
    EXPECT_EQ(kept.status, 1);
    EXPECT_NE(kept.err.find("refused.exe exists; -f overwrites it"), std::string::npos) << kept.err;
    EXPECT_EQ(slurp(output), "keep me");
    const auto nowhere = run_packer("build " + folder_.app().string() + " app.exe -o " +
                                        (folder_.outside() / "missing" / "app.exe").string(),
                                    folder_);
    EXPECT_EQ(nowhere.status, 1);
    EXPECT_NE(nowhere.err.find("missing does not exist"), std::string::npos) << nowhere.err;
    const auto neither = run_packer("build -o " + output.string() + " -f", folder_);
    EXPECT_EQ(neither.status, 1);
    EXPECT_NE(neither.err.find("an application folder and its main executable, or --payload"), std::string::npos)
        << neither.err;
}

}  // namespace
