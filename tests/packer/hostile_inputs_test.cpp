// The packer as the front door: files and texts a team hands it that once
// crashed it, blew it up or made it write a launcher Windows would refuse
// or misread. Each is refused with a message naming the problem, status 1,
// no output and nothing partial, within bounded time and memory; what is
// accepted comes out valid, read back by independent readers.
#include "crafted_files.h"

#include "little_endian.h"
#include "payload_format.h"
#include "pe_image.h"

#include <expat.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>

using namespace packer_test;
namespace fs = std::filesystem;

namespace {

// The defaults describe a run with no exit status of its own: -1 stays apart from the 1 of a
// refusal and from the 127 of a program that could not be started. `peak_kib` is in KiB because
// Linux reports the peak resident size in that unit.
struct bounded_result {
    int status = -1;
    std::string err;
    double seconds = 0;
    long peak_kib = 0;
};

// The packer run with its address space capped at 4 GiB and its processor
// time at 60 s, so that a bomb fails the test instead of the machine; its
// peak resident memory and wall time are measured for the bounds below.
bounded_result run_bounded(const std::string &arguments, const app_folder &folder)
{
    // The same file serves each run in a folder. It is truncated when the child opens it, so `err`
    // holds the messages of one run alone.
    const fs::path err_file = folder.outside() / "bounded_stderr.txt";
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        // The limits are set in the child before it executes anything. They survive the exec and
        // so bind the packer, while the test process keeps its own.
        const rlimit memory{4ull << 30, 4ull << 30}, cpu{60, 60};
        setrlimit(RLIMIT_AS, &memory);
        setrlimit(RLIMIT_CPU, &cpu);
        const int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(err, 2);
        const int out = open("/dev/null", O_WRONLY);
        dup2(out, 1);
        // The arguments go through a shell, so the cases below may use quotes and $(printf ...).
        // The leading "exec" makes the packer take the shell's place: the status and usage
        // collected by wait4 are then the packer's, and death by a signal is seen as such instead
        // of as a shell's exit code.
        const std::string command = "exec " + std::string(PACKER_PATH) + " " + arguments;
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
        // Reached when the exec failed. _exit leaves without running the test program's exit
        // handlers or flushing its copied buffers a second time.
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    // wait4 gives the usage of this one child. The peak from getrusage for children would be the
    // largest of all those waited for so far, and one heavy run would spoil the figures of the
    // later ones.
    wait4(child, &status, 0, &usage);
    bounded_result result;
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A packer that crashes or is killed at its processor limit did not exit, so it gets -1 and
    // cannot pass for a refusal, which must be 1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.peak_kib = usage.ru_maxrss;
    result.err = slurp(err_file);
    return result;
}

// Refusals are header reads and bounded decodes: a second and a few tens of
// MB at most on any machine. The bounds leave a loaded CI machine ten times
// that, and still catch the old behaviour (49 s and 1.3 GB for one icon).
constexpr double refusal_seconds = 15;
// In KiB, to match ru_maxrss: 400 × 1024 is 400 MiB, far under the 4 GiB address space cap, so a
// run that uses too much memory is normally measured rather than stopped by the cap.
constexpr long refusal_peak_kib = 400 * 1024;

// One command line the packer must turn down. `arguments` is read by a shell, so spaces and
// backslashes need quoting there; `said` is a piece of the expected message, specific enough to
// show that the intended check refused the input and not another one.
struct refusal {
    const char *label;
    std::string arguments;  // after "build <app> app.exe -o <out>"
    const char *said;
};

// GoogleTest makes a new fixture object for each test, so each starts with its own `folder_`, and
// files crafted in one test are not seen by the next.
class HostileInputs : public ::testing::Test {
protected:
    fs::path file(const std::string &name, const std::string &bytes) const
    {
        const fs::path path = folder_.outside() / name;
        write(path, bytes);
        return path;
    }

    // Each refusal: status 1, its message, no output, nothing partial, in bounds.
    void expect_refusals(const std::vector<refusal> &refusals, const std::string &command = "")
    {
        // This path is shared by all refusals and is not cleared between them. A caller that
        // passes its own `command` has to name the same file as output, or the check that nothing
        // was written looks at the wrong place.
        const fs::path output = folder_.outside() / "refused.exe";
        for (const auto &r : refusals) {
            SCOPED_TRACE(r.label);
            // A given `command` is joined to the arguments as it is, so it must end in a space.
            const std::string head =
                command.empty() ? "build " + folder_.app().string() + " app.exe -o " + output.string() + " " : command;
            const auto result = run_bounded(head + r.arguments, folder_);
            EXPECT_EQ(result.status, 1) << result.err;
            EXPECT_NE(result.err.find(r.said), std::string::npos) << result.err;
            EXPECT_FALSE(fs::exists(output));
            EXPECT_EQ(partial_files(folder_.outside()), 0u);
            EXPECT_LT(result.seconds, refusal_seconds);
            EXPECT_LT(result.peak_kib, refusal_peak_kib);
        }
    }

    std::string build(const std::string &output, const std::string &options)
    {
        return build_launcher_file(folder_, output, options);
    }

    app_folder folder_;
};

// A template with its optional header's field at `at` (from the optional header) set to `value`.
std::string patched_template(std::size_t at, std::uint32_t value, int size = 4)
{
    std::string image = slurp(LAUNCHER_TEMPLATE_PATH);
    // The 32-bit value at 0x3C is the offset of the PE signature; the 4 bytes of the signature and
    // the 20 of the COFF header lie between it and the optional header, hence 24. The value is
    // written lowest byte first: 0x80000000 at field 36, the file alignment, becomes 00 00 00 80.
    const std::size_t optional = packer::u32_at(image, 0x3C) + 24;
    for (int i = 0; i < size; ++i)
        image[optional + at + i] = static_cast<char>(value >> (8 * i) & 0xFF);
    return image;
}

// A template of 65,535 sections, with room in its headers for one more:
// the count of the finished launcher's would wrap to 0.
std::string template_of_many_sections()
{
    std::string image = slurp(LAUNCHER_TEMPLATE_PATH);
    // The offsets read here stay right for the grown image as well, since everything up to the end
    // of the old section table is copied to the same place.
    const packer::pe_headers headers = packer::read_pe_headers(image);
    const std::size_t optional = headers.optional;
    const std::uint32_t file_alignment = packer::u32_at(image, optional + 36);
    const std::size_t old_table_end = headers.section_table + 40 * headers.sections.size();
    // A section header takes 40 bytes. Space is made for 65,536 of them, 2,621,440 bytes, though
    // 65,535 are filled in, so a refusal cannot be put down to a lack of room for the added one.
    const std::size_t table_end = headers.section_table + 40 * 65536;
    // Rounded up to a multiple of the file alignment, as section data must start on one. For
    // example, a table ending at 2,621,832 with an alignment of 512 gives 2,621,952.
    const std::size_t headers_size = (table_end + file_alignment - 1) / file_alignment * file_alignment;
    const std::uint32_t old_headers = packer::u32_at(image, optional + 60);
    std::string grown = image.substr(0, old_table_end);
    // The template's own sections, moved behind the larger headers; the rest empty.
    grown.resize(headers_size, '\0');
    // The distance by which all section data moves. It is added to the file offset at +20 of each
    // section whose raw size at +16 is not zero; a section without data in the file has no offset
    // to correct.
    const std::size_t shift = headers_size - old_headers;
    for (std::size_t i = 0; i < headers.sections.size(); ++i) {
        const std::size_t at = headers.section_table + 40 * i;
        if (packer::u32_at(grown, at + 16) != 0)
            packer::set_u32(grown, at + 20, static_cast<std::uint32_t>(packer::u32_at(grown, at + 20) + shift));
    }
    // The added sections get one page of addresses each, in rising order: the first starts 0x1000
    // after the start of the template's last section, the next 0x2000 after it. Together they span
    // less than 256 MiB, so the steps themselves stay well within 32 bits.
    const std::uint32_t last_rva = headers.sections.back().virtual_address;
    for (std::size_t i = headers.sections.size(); i < 65535; ++i) {
        const std::size_t at = headers.section_table + 40 * i;
        // The name field is exactly 8 bytes, not necessarily terminated. The raw size and file
        // offset of these sections stay zero from the resize, so they take no space in the file.
        std::memcpy(&grown[at], ".empty\0\0", 8);
        packer::set_u32(grown, at + 8, 0x1000);
        packer::set_u32(grown, at + 12, static_cast<std::uint32_t>(last_rva + 0x1000 * (i - headers.sections.size() + 1)));
    }
    packer::set_u16(grown, headers.coff + 2, 65535);
    // The stated size of the headers has to agree with the new start of the section data. The
    // return below appends the old image from its former end of headers, which lands at
    // `headers_size`, just where the shifted offsets point.
    packer::set_u32(grown, optional + 60, static_cast<std::uint32_t>(headers_size));
    return grown + image.substr(old_headers);
}

TEST_F(HostileInputs, CrashesAndBombsAreRefusedWithinBounds)
{
    // An .ico whose 16,383 entries all name the whole file; three that share one image; one inside the directory.
    std::vector<ico_entry> whole_file(16383, ico_entry{0, 256 * 1024});
    // The directory takes 6 + 16 × 16,383 = 262,134 bytes, and 10 bytes of filler bring the file
    // to 262,144, the size each entry states. Copying the image once per entry would make nearly 4
    // GiB out of 256 KiB.
    const std::string multiplying = ico_file(whole_file, std::string(256 * 1024 - 6 - 16 * 16383, 'i'));
    const std::string image = icon_bitmap_32();
    const auto size = static_cast<std::uint32_t>(image.size());
    // Three entries make a directory of 6 + 3 × 16 = 54 bytes, so offset 54 is where an image may
    // start, and sharing it is the one thing wrong here.
    const std::string sharing = ico_file({{54, size}, {54, size}, {54, size}}, image);
    // With one entry the directory ends at 22. Offset 6 points at the entry itself, yet 6 + 4,264
    // bytes still end within the 4,286 of the file, so a check against the file's size alone would
    // let it pass.
    const std::string in_directory = ico_file({{6, size}}, image);
    // PNGs whose headers promise more pixels than any icon or screen has, and
    // one of 64 × 64 pixels whose data inflates to 100 MB.
    const std::string huge_square = png_with_data(16384, 16384, std::string(1 << 16, '\0'));
    // 1 × 16,777,216 is as many pixels as 4096 × 4096, the most an icon may have. A limit on the
    // pixel count would accept it; the length of each side has to be checked.
    const std::string one_column = png_with_data(1, 16777216, std::string(1 << 16, '\0'));
    // The header is modest and passes any check of dimensions. It promises 64 rows of 1 filter
    // byte and 256 bytes of pixels, 16,448 in all, so the excess shows when the data is inflated,
    // which must stop there and not at the end.
    const std::string inflating = png_with_data(64, 64, std::string(100 << 20, '\0'));
    // The signature and the header chunk take 33 bytes and survive whole; the cut falls inside the
    // image data. The dimensions are thus readable and allowed, and the damage lies behind them.
    const std::string splash_fragment = solid_png(400, 300).substr(0, 100);
    // A payload whose first name never ends: 50 MB of one letter in a few KB.
    std::string endless_name;
    // Each pair of bytes is one UTF-16 'A', lowest byte first, so 26,214,400 units follow each
    // other with no zero unit among them.
    endless_name.reserve(50 << 20);
    while (endless_name.size() < (50 << 20))
        endless_name.append("A\0", 2);
    const fs::path endless = file("endless.bin", resource_of(frame_of(endless_name)));

    // The alignments are chosen around the edges of the rule: 0x80000000 and 1 are powers of two
    // but out of range, 3 is neither, and 0x10001 lies one past 64 KiB. Field 36 of the optional
    // header is the file alignment, field 32 the section alignment.
    expect_refusals({
        {"a manifest name of 26,000 characters", "--manifest-name " + std::string(26000, 'a'), "is not an assembly name"},
        {"a version of 100,000 characters", "--version " + std::string(100000, '1'), "is longer than 23 characters"},
        {"icon entries that all name the whole file", "--icon " + file("many.ico", multiplying).string(),
         "lists 16383 images; at most 64"},
        {"icon entries that share an image", "--icon " + file("shared.ico", sharing).string(), "share bytes"},
        {"an icon entry inside the directory", "--icon " + file("inside.ico", in_directory).string(),
         "does not lie in the file after the icon's directory"},
        {"an icon PNG of 16384 × 16384", "--icon " + file("square.png", huge_square).string(),
         "is 16384 × 16384 pixels; an icon drawn from a PNG takes at most 4096 × 4096"},
        {"an icon PNG of 1 × 16777216", "--icon " + file("column.png", one_column).string(), "is 1 × 16777216 pixels"},
        {"an icon PNG whose data inflates past its size", "--icon " + file("bomb.png", inflating).string(),
         "does not inflate to the 16448 bytes its header promises"},
        {"a splash of 16384 × 16384", "--splash " + file("big-splash.png", huge_square).string(),
         "the splash image takes at most 7680 × 7680"},
        {"a splash that is a fragment", "--splash " + file("fragment.png", splash_fragment).string(), "fragment.png: "},
        {"a file alignment of 2 GiB", "--template " + file("fa.exe", patched_template(36, 0x80000000)).string(),
         "file alignment 0x80000000 is not a power of two from 512 to 64 KiB"},
        {"a file alignment of 1", "--template " + file("fa1.exe", patched_template(36, 1)).string(),
         "file alignment 0x1 is not"},
        {"a file alignment of 3", "--template " + file("fa3.exe", patched_template(36, 3)).string(),
         "file alignment 0x3 is not"},
        {"a file alignment of 0x10001", "--template " + file("fa4.exe", patched_template(36, 0x10001)).string(),
         "file alignment 0x10001 is not"},
        {"a section alignment below a page", "--template " + file("sa.exe", patched_template(32, 0x200)).string(),
         "section alignment 0x200 is not a power of two of at least a page"},
        {"65,535 sections", "--template " + file("sections.exe", template_of_many_sections()).string(),
         "it has 65535 sections"},
    });

    // list and verify stop a name at the launcher's limit.
    for (const char *command : {"list", "verify"}) {
        SCOPED_TRACE(command);
        const auto result = run_bounded(std::string(command) + " " + endless.string(), folder_);
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.err.find("a record's name runs past the launcher's 1023 UTF-16 units"), std::string::npos)
            << result.err;
        EXPECT_LT(result.seconds, refusal_seconds);
        EXPECT_LT(result.peak_kib, refusal_peak_kib);
    }
}

}  // namespace

namespace {

// The version block's texts by key, walked as Windows' readers walk it:
// every node by its own length, children from the four-byte boundary after
// its value.
void walk_version_node(const std::string &block, std::size_t at, std::size_t end,
                       std::vector<std::pair<std::u16string, std::u16string>> &texts)
{
    // A node starts with three 16-bit numbers: its length, the length of its value and its type, 1
    // for text and 0 for binary. The key follows at +6. `at` is counted from the start of the
    // block, and so are the four-byte boundaries.
    const std::size_t length = packer::u16_at(block, at), value_units = packer::u16_at(block, at + 2);
    const std::size_t node_end = at + length;
    // A fatal assertion needs a function returning void, which is why the texts come back through
    // a parameter. It ends this call alone; the caller's walk goes on.
    ASSERT_LE(node_end, end) << "a node runs past its parent";
    std::u16string key;
    std::size_t p = at + 6;
    for (; packer::u16_at(block, p) != 0; p += 2)
        key += static_cast<char16_t>(packer::u16_at(block, p));
    // Steps over the key's zero unit and rounds up to four. For the root, whose key
    // VS_VERSION_INFO has 15 units, the zero unit is at 36 and the value starts at 40.
    p = (p + 2 + 3) / 4 * 4;
    if (packer::u16_at(block, at + 4) == 1 && value_units > 0) {
        std::u16string value;
        // The length of a text counts its terminating zero, which is dropped: "Long" is stated as
        // 5 units and 4 are copied.
        for (std::size_t i = 0; i + 1 < value_units; ++i)
            value += static_cast<char16_t>(packer::u16_at(block, p + 2 * i));
        texts.emplace_back(key, value);
        return;
    }
    // A binary value states its length in bytes, a text in units of two bytes. The root's fixed
    // block of 52 bytes runs from 40 to 92, where its first child begins.
    p += packer::u16_at(block, at + 4) == 0 ? value_units : value_units * 2;
    // A child's length does not include the padding behind it, so the position is rounded up again
    // before the next one: a child of 30 bytes at 92 ends at 122, and its sibling starts at 124.
    for (p = (p + 3) / 4 * 4; p < node_end; p = (p + 3) / 4 * 4) {
        walk_version_node(block, p, node_end, texts);
        p += packer::u16_at(block, p);
    }
}

std::u16string version_text(const std::string &image, const std::u16string &key)
{
    // Resource type 16 is the version block.
    const std::string block = packer::pe_resource(image, 16, 1);
    std::vector<std::pair<std::u16string, std::u16string>> texts;
    walk_version_node(block, 0, block.size(), texts);
    for (const auto &[k, v] : texts) {
        if (k == key)
            return v;
    }
    // A text no test expects, so a missing key fails the comparison with a readable value.
    return u"(missing)";
}

// Whether expat, a strict XML reader, takes the manifest whole; the description's text.
bool well_formed_xml(const std::string &xml, std::string &description)
{
    // Expat's handlers are plain C functions and can capture nothing, so what they share travels
    // through the parser's user data. It lives on this stack frame and must outlast the parse.
    struct state {
        bool inside = false;
        std::string text;
    } s;
    XML_Parser parser = XML_ParserCreate("UTF-8");
    XML_SetUserData(parser, &s);
    XML_SetElementHandler(
        parser,
        [](void *data, const XML_Char *name, const XML_Char **) {
            static_cast<state *>(data)->inside = std::string(name) == "description";
        },
        [](void *data, const XML_Char *) { static_cast<state *>(data)->inside = false; });
    // Expat may hand over one text in several calls, typically splitting it at escaped characters,
    // so the pieces are appended.
    XML_SetCharacterDataHandler(parser, [](void *data, const XML_Char *text, int length) {
        auto *s = static_cast<state *>(data);
        if (s->inside)
            s->text.append(text, static_cast<std::size_t>(length));
    });
    // The last argument marks the end of the document: with it an element left open is an error
    // too, not a wait for more input.
    const bool ok = XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(parser);
    description = s.text;
    return ok;
}

TEST_F(HostileInputs, WhatIsWrittenIsValidAndWhatCannotBeIsRefused)
{
    // Texts at the bound go into a version block whose every text reads back.
    const std::string long_text(1024, 'd');
    // 1,024 units is the longest text the version block accepts, so this tests the bound from the
    // permitted side; the refusals at the end of this test take the other.
    const std::string image = build("long.exe", "--product Long --description " + long_text + " --copyright " +
                                                     long_text + " --original-filename long.exe");
    EXPECT_EQ(version_text(image, u"ProductName"), u"Long");
    EXPECT_EQ(version_text(image, u"OriginalFilename"), u"long.exe");
    EXPECT_EQ(version_text(image, u"LegalCopyright").size(), 1024u);

    // Markup in the description is escaped: the manifest stays well-formed XML.
    const std::string markup = "Tides ]]> & <keepers> \"quoted\"";
    // Single quotes keep the shell from acting on the markup. The text holds what XML does not
    // allow bare in content, and it must come back from the parser unchanged, neither lost nor
    // escaped twice.
    const std::string marked = build("markup.exe", "--product Markup --description '" + markup + "'");
    std::string description;
    EXPECT_TRUE(well_formed_xml(packer::pe_resource(marked, 24, 1), description)) << packer::pe_resource(marked, 24, 1);
    EXPECT_EQ(description, markup);
    for (const std::string level : {"highestAvailable", "requireAdministrator"}) {
        const std::string manifest =
            packer::pe_resource(build(level + ".exe", "--product Markup --execution-level " + level), 24, 1);
        EXPECT_TRUE(well_formed_xml(manifest, description)) << manifest;
    }

    // An .ico's group states what its images are, not the directory's zeros.
    const std::string bitmap = icon_bitmap_32();
    // Offset 22 is the end of a directory of one entry. The entry states 0 planes and 0 bits,
    // while the bitmap's own header says 1 and 32, so the values checked below can come from the
    // image and not from the directory.
    const fs::path ico = file("zeros.ico", ico_file({{22, static_cast<std::uint32_t>(bitmap.size()), 0, 0}}, bitmap));
    const std::string group = packer::pe_resource(build("icon.exe", "--product Icon --icon " + ico.string()), 14, 1);
    // A group resource has the same 6-byte header as an .ico, but its entries take 14 bytes, not
    // 16: a 2-byte resource number stands in place of the 4-byte file offset. A fatal check, since
    // the reads below depend on the size.
    ASSERT_EQ(group.size(), 6u + 14u);
    EXPECT_EQ(packer::u16_at(group, 6 + 4), 1u) << "planes";
    EXPECT_EQ(packer::u16_at(group, 6 + 6), 32u) << "bits per pixel";

    // A target template written with '/' is stored with the launcher's separator.
    const std::string slashed = build("slashed.exe", "--product Slashed --target-template '{TEMP}/sub/zed_{PID}_{TIME}'");
    const std::string identity = packer::pe_resource(slashed, 10, payload_format::launcher_identity_resource_id);
    // The identity holds its texts as UTF-16, lowest byte first, so each ASCII character is
    // followed by a zero byte in the bytes searched for.
    std::string expected;
    for (const char c : std::string("{TEMP}\\sub\\zed_{PID}_{TIME}"))
        expected += c, expected += '\0';
    EXPECT_NE(identity.find(expected), std::string::npos);

    expect_refusals({
        {"a description past the version block's bound", "--description " + std::string(40000, 'd'),
         "the description (--description) is 40000 UTF-16 units long; a version block's text takes at most 1024"},
        {"a copyright past the bound", "--copyright " + std::string(33000, 'c'), "the copyright (--copyright) is 33000"},
        {"a description with a control character", "--description \"$(printf 'a\\001b')\"", "holds U+0001, which the manifest (XML)"},
        {"a description with U+FFFF", "--description \"$(printf 'a\\357\\277\\277b')\"", "holds U+FFFF"},
        {"a description with U+FFFE", "--description \"$(printf 'a\\357\\277\\276b')\"", "holds U+FFFE"},
    });
}

TEST_F(HostileInputs, NamesAndTemplatesThatNoFolderCouldHold)
{
    // Each name is tried as the product and as the company, with the other one valid, so the
    // message has to blame the right option. Windows reserves device names whatever their case or
    // extension and counts the superscript ¹ as a port's digit; it also drops a trailing dot or
    // space.
    std::vector<refusal> refusals;
    for (const char *name : {"CON", "con.txt", "NUL", "COM1", "LPT\u00b9", ".", "..", "Name.", "'Name '"}) {
        refusals.push_back({name, std::string("--company Acme --product ") + name, "is no name a folder can have"});
        refusals.push_back({name, std::string("--product Zed --company ") + name, "(--company)"});
    }
    // The paths are judged after their ".." parts are resolved: '{CACHE_DIR}/a/../../x' goes down
    // one folder and up two, and '{TEMP}\sub\..' ends at the variable's folder itself.
    const std::vector<refusal> templates = {
        {"a template that climbs out of TEMP", "--target-template '{TEMP}\\..\\x'", "leaves the folder that {TEMP} names"},
        {"a template that climbs with '/'", "--target-template '{CACHE_DIR}/a/../../x'", "leaves the folder"},
        {"a template not rooted in a folder", "--target-template 'x\\{TEMP}'", "does not start with a folder variable"},
        {"a template rooted in the company", "--target-template '{COMPANY}\\x'", "starts with {COMPANY}, which names no folder"},
        {"a sibling of TEMP", "--target-template '{TEMP}x_{PID}'", "without a backslash"},
        {"TEMP itself", "--target-template '{TEMP}\\sub\\..'", "names the folder {TEMP} itself"},
    };
    refusals.insert(refusals.end(), templates.begin(), templates.end());
    expect_refusals(refusals);

    // The output's name is the product's default, and the message says so.
    const auto from_output = run_packer("build " + folder_.app().string() + " app.exe -o " +
                                            (folder_.outside() / "CON.exe").string(),
                                        folder_);
    EXPECT_EQ(from_output.status, 1);
    EXPECT_NE(from_output.err.find("the product 'CON' is no name a folder can have"), std::string::npos)
        << from_output.err;
    EXPECT_NE(from_output.err.find("taken from the output's name; --product sets it"), std::string::npos)
        << from_output.err;
}

TEST_F(HostileInputs, PayloadsGivenToBuildAreCheckedFirst)
{
    // Fatal if it fails, since the damaged payload below is cut from this one.
    ASSERT_EQ(run_packer("pack " + folder_.app().string() + " app.exe -q -o " + folder_.payload().string(), folder_)
                  .status,
              0);
    const std::string good = slurp(folder_.payload());
    const fs::path cut = file("cut.bin", good.substr(0, good.size() - 20));
    // The same path that `expect_refusals` watches, because the command passed to it replaces the
    // default one.
    const std::string out = (folder_.outside() / "refused.exe").string();
    expect_refusals({
        {"a text file", "--payload /etc/passwd", "not a payload (it does not start with \"QJX\")"},
        {"the bare magic", "--payload " + file("bare.bin", "QJX").string(), "no zstd frame follows the magic"},
        {"a payload cut short", "--payload " + cut.string(), "the payload is damaged or would not unpack"},
        {"a folder", "--payload " + folder_.app().string(), "is a folder; a payload must be a file"},
    }, "build -o " + out + " ");
    // Told not to decode it, build still checks the magic and the frame's header.
    const auto unverified = run_packer("build -q --no-verify --payload " + cut.string() + " -o " + out, folder_);
    EXPECT_EQ(unverified.status, 0) << unverified.err;
}

// A template whose last section ends just below 2 GiB: any payload takes
// the image past what Windows loads.
TEST_F(HostileInputs, AnImageWindowsWouldNotLoadIsRefused)
{
    std::string image = slurp(LAUNCHER_TEMPLATE_PATH);
    const packer::pe_headers headers = packer::read_pe_headers(image);
    const std::size_t last = headers.section_table + 40 * (headers.sections.size() - 1);
    // Field +12 of a section header is its virtual address. 0x7FFFE000 is 8,192 bytes, two pages,
    // short of 2 GiB.
    packer::set_u32(image, last + 12, 0x7FFFE000);
    const fs::path high = file("high.exe", image);
    expect_refusals({{"past 2 GiB", "--template " + high.string(), "Windows loads images below 2 GiB (2147483648 bytes)"}});
}

TEST_F(HostileInputs, OutputsNeverGoThroughALinkAndReplaceRegularFilesOnly)
{
    const fs::path victim = file("victim.txt", "the user's own file");
    chmod(victim.c_str(), 0600);
    const fs::path output = folder_.outside() / "out.exe";
    // A link planted under the output's name with ".partial" added: a packer that simply opened
    // that name for writing would overwrite the victim through it.
    fs::create_symlink(victim, folder_.outside() / "out.exe.partial");
    const std::string build_to = "build " + folder_.app().string() + " app.exe -q -o ";
    const auto built = run_packer(build_to + output.string(), folder_);
    EXPECT_EQ(built.status, 0) << built.err;
    EXPECT_EQ(slurp(victim), "the user's own file");
    // symlink_status looks at the output itself without following it, so a link moved into its
    // place would fail here.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(output)));
    EXPECT_EQ((fs::status(victim).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);

    const fs::path link = folder_.outside() / "link.exe";
    fs::create_symlink(victim, link);
    const fs::path fifo = folder_.outside() / "fifo.exe";
    // Opening a FIFO for writing normally waits until somebody reads from it, so the packer has to
    // look at the kind of file before it opens it.
    mkfifo(fifo.c_str(), 0600);
    const std::string long_name = std::string(240, 'n') + ".exe";
    struct output_case {
        const char *label;
        std::string arguments;
        const char *said;
    };
    // The identity cases read the launcher built above, so that build has to come first. Most of
    // these outputs exist already, which is why the checks of `expect_refusals` do not fit and the
    // cases carry whole command lines.
    const std::vector<output_case> cases = {
        {"a link with -f", build_to + link.string() + " -f", "is not a regular file"},
        {"a FIFO with -f", build_to + fifo.string() + " -f", "is not a regular file"},
        {"pack to a link with -f", "pack " + folder_.app().string() + " app.exe -o " + link.string() + " -f",
         "is not a regular file"},
        {"identity over an existing file", "identity " + output.string() + " -o " + victim.string(),
         "exists; -f overwrites it"},
        {"identity over its own input", "identity " + output.string() + " -o " + output.string(), "exists"},
        {"a folder as output", build_to + (folder_.outside().string() + "/"), "names no file"},
        {"dot as output", build_to + ".", "names no file"},
        {"an empty output", build_to + "''", "names no file"},
        {"a folder as input", "list " + folder_.app().string(), "is a folder; a payload or launcher must be a file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const auto result = run_packer(c.arguments, folder_);
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.err.find(c.said), std::string::npos) << result.err;
    }
    EXPECT_EQ(slurp(victim), "the user's own file");
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::is_fifo(fifo));
    // The planted link is still there after the successful build, so it was neither used nor
    // removed, and none of the refused runs left a partial file beside it.
    EXPECT_EQ(partial_files(folder_.outside()), 1u) << "only the planted link";

    // A name as long as the file system allows still gets its partial file.
    const auto long_output = run_packer(build_to + (folder_.outside() / long_name).string(), folder_);
    EXPECT_EQ(long_output.status, 0) << long_output.err;
}

TEST_F(HostileInputs, TheOutputIsLeftOutOfItsOwnFolderAndNamesAreShownEscaped)
{
    // U+009B starts a terminal control sequence, and followed by "2J" it clears the screen. The
    // C++ escape takes exactly four hex digits, so the "2Jb" after it is ordinary text.
    folder_.add("a\u009b2Jb.txt", "a C1 control in a name");
    const fs::path inside = folder_.app() / "app-launcher.exe";
    const std::string build_inside = "build " + folder_.app().string() + " app.exe -o " + inside.string() + " -f";
    // Built twice on purpose: the launcher is in the folder from the start of the second run, and
    // -f lets that run replace it.
    ASSERT_EQ(run_packer(build_inside, folder_).status, 0);
    const auto rebuilt = run_packer(build_inside, folder_);
    ASSERT_EQ(rebuilt.status, 0) << rebuilt.err;
    EXPECT_NE(rebuilt.err.find("app-launcher.exe: the output being written, left out of the payload"),
              std::string::npos)
        << rebuilt.err;
    const auto listed = run_packer("list " + inside.string(), folder_);
    EXPECT_EQ(listed.out.find("app-launcher.exe"), std::string::npos) << listed.out;
    // The doubled backslash makes this the visible escape as printed; the check after it looks for
    // the character's own UTF-8 bytes, which must not appear.
    EXPECT_NE(listed.out.find("a\\u{009B}2Jb.txt"), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find("\u009b"), std::string::npos) << "a raw control character reached the terminal";
}

}  // namespace
