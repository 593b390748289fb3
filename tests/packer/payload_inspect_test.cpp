// Reading payloads back: listing, and verifying what the launcher would meet.
#include "crafted_files.h"
#include "frames_payload.h"
#include "payload_format.h"
#include "payload_extract.h"
#include "payload_inspect.h"
#include "record_stream.h"
#include "app_folder.h"
#include "payload_writer.h"
#include "names.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <cstdlib>

using namespace packer_test;

namespace {

// Tests reading payloads back: inspect_payload with its faults and warnings, load_payload_resource
// on whole files, and extract_payload writing a folder. Most payloads are built in layers,
// stream_of for the records, frame_of for the zstd frame and resource_of for what surrounds it,
// and a test damages just the layer it is about. The stream made here is the sound starting point,
// a program first and a library after it. Faults and warnings are separate lists, so the tests of
// allowed oddities also require that no fault is reported.
std::string good_stream()
{
    return stream_of({{u"app.exe", minimal_pe(5000)}, {u"lib\\a.dll", std::string(70000, 'a')}});
}

bool has(const std::vector<std::string> &messages, const std::string &part)
{
    for (const auto &message : messages) {
        if (message.find(part) != std::string::npos)
            return true;
    }
    return false;
}

TEST(PayloadInspect, GoodPayloadPassesWithItsEntries)
{
    const auto report = packer::inspect_payload(resource_of(frame_of(good_stream())));
    EXPECT_TRUE(report.faults.empty());
    EXPECT_TRUE(report.warnings.empty());
    ASSERT_EQ(report.entries.size(), 2u);
    EXPECT_EQ(report.entries[1].name, u"lib\\a.dll");
    EXPECT_EQ(report.entries[1].size, 70000u);
    // content_bytes is the size of the whole decompressed stream, records included, and not the
    // sum of the file sizes.
    EXPECT_EQ(report.content_bytes, good_stream().size());
}

struct damage_case {
    const char *what;
    std::string resource;
    std::string fault;
};

TEST(PayloadInspect, FaultsAreFound)
{
    const std::string frame = frame_of(good_stream());
    std::string flipped = frame;
    flipped[flipped.size() / 2] ^= 0x55;
    std::string bad_checksum = frame;
    // With a checksum on, a zstd frame ends in its four checksum bytes. Changing the last one
    // leaves the blocks intact, so only the final comparison can fail.
    bad_checksum[bad_checksum.size() - 1] ^= 0x01;
    // The rows go from the outer layer inwards: magic, frame, records, names. In the row cut to
    // 3000 bytes the frame itself is whole; the cut falls inside app.exe, whose data alone is 328
    // + 5000 = 5328 bytes.
    const std::vector<damage_case> cases = {
        {"no magic", "XJX" + frame, "does not start with \"QJX\""},
        {"no frame", "QJX not a frame at all", "no zstd frame follows the magic"},
        {"a damaged block", resource_of(flipped), "the frame does not decode"},
        {"a wrong checksum", resource_of(bad_checksum), "does not decode"},
        {"a cut frame", "QJX" + frame.substr(0, frame.size() - 20), "the frame is cut short"},
        {"no end record", resource_of(frame_of(stream_of({{u"app.exe", minimal_pe()}}, false))),
         "ends without its end record"},
        {"data cut short", resource_of(frame_of(good_stream().substr(0, 3000))), "ends inside the file's data"},
        {"a first file that is no PE", resource_of(frame_of(stream_of({{u"readme.txt", "hello"}}))),
         "is not a PE executable"},
        {"a name that climbs out", resource_of(frame_of(stream_of({{u"app.exe", minimal_pe()}, {u"..\\evil.dll", "x"}}))),
         "..\\evil.dll: it has a \".\" or \"..\" component"},
        {"an absolute name", resource_of(frame_of(stream_of({{u"app.exe", minimal_pe()}, {u"C:\\evil.dll", "x"}}))),
         "absolute or names a drive"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const auto report = packer::inspect_payload(c.resource);
        // Has to stop the test, because the next line calls front() for its message and that needs
        // an element.
        ASSERT_FALSE(report.faults.empty());
        EXPECT_TRUE(has(report.faults, c.fault)) << report.faults.front();
    }
}

TEST(PayloadInspect, WindowAboveTheDecodersLimitIsAFault)
{
    ZSTD_CCtx *context = ZSTD_createCCtx();
    // The frame will ask for a window of 2^28 = 268435456 bytes, twice the limit named in the
    // fault, although its content is far smaller.
    ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, 28);
    const std::string content = good_stream();
    std::string frame(ZSTD_compressBound(content.size()) + 64, '\0');
    ZSTD_outBuffer out = {frame.data(), frame.size(), 0};
    ZSTD_inBuffer in = {content.data(), content.size(), 0};
    ZSTD_compressStream2(context, &out, &in, ZSTD_e_flush);  // size unknown: the window stays
    ZSTD_compressStream2(context, &out, &in, ZSTD_e_end);
    ZSTD_freeCCtx(context);
    // Drops the unused end of the buffer, which would otherwise follow the frame as stray zero
    // bytes.
    frame.resize(out.pos);
    const auto report = packer::inspect_payload(resource_of(frame));
    EXPECT_TRUE(has(report.faults, "the launcher's decoder takes at most 134217728"));
}

TEST(PayloadInspect, AllowedOddsAreWarnings)
{
    // Names equal but for case are only a warning here, while collect_app_files refuses them.
    const auto twice = packer::inspect_payload(
        resource_of(frame_of(stream_of({{u"app.exe", minimal_pe()}, {u"a.txt", "1"}, {u"A.TXT", "2"}}))));
    EXPECT_TRUE(twice.faults.empty());
    EXPECT_TRUE(has(twice.warnings, "A.TXT: the same name as a.txt"));

    // These 13 characters are compressed with the stream, so they lie inside the frame but after
    // the end record; the "xyz" of the next case lies outside the frame.
    const auto beyond = packer::inspect_payload(resource_of(frame_of(good_stream() + "after the end")));
    EXPECT_TRUE(beyond.faults.empty());
    EXPECT_TRUE(has(beyond.warnings, "13 bytes follow the end record"));

    const auto foreign_trailer = packer::inspect_payload("QJX" + frame_of(good_stream()) + "xyz");
    EXPECT_TRUE(foreign_trailer.faults.empty());
    EXPECT_TRUE(has(foreign_trailer.warnings, "3 trailing bytes after the frame are not this packer's trailer"));

    const auto bare = packer::inspect_payload("QJX" + frame_of(good_stream(), false));
    EXPECT_TRUE(bare.faults.empty());
    EXPECT_TRUE(has(bare.warnings, "the frame has no content checksum"));
    EXPECT_FALSE(bare.has_checksum);
}

// `size` bytes that do not repeat, so that they do not compress away.
std::string noise_of(std::size_t size)
{
    std::string bytes(size, '\0');
    std::uint32_t state = 12345;
    for (char &byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

// A stream whose records fall on both sides of frame boundaries: small ones
// grouped, one larger than a group cut into pieces.
std::string framed_stream()
{
    return stream_of({{u"app.exe", minimal_pe(3000)},
                      {u"lib\\small.dll", std::string(700, 's')},
                      {u"lib\\big.dll", std::string(9000, 'b') + std::string(9000, 'c')},
                      {u"ui\\main.ui", std::string(1500, 'u')},
                      {u"empty.txt", ""}});
}
constexpr std::uint64_t test_group = 4096;

// The decoded frames of a payload of frames, one after the other, as a
// streaming reader sees them.
std::string streamed(const std::string &payload)
{
    std::string out;
    ZSTD_DCtx *context = ZSTD_createDCtx();
    ZSTD_inBuffer in = {payload.data() + 3, payload.size() - 3, 0};
    std::string buffer(ZSTD_DStreamOutSize(), '\0');
    while (in.pos < in.size) {
        ZSTD_outBuffer output = {buffer.data(), buffer.size(), 0};
        const std::size_t result = ZSTD_decompressStream(context, &output, &in);
        if (ZSTD_isError(result))
            break;
        out.append(buffer.data(), output.pos);
    }
    ZSTD_freeDCtx(context);
    return out;
}

TEST(PayloadFrames, ThePackersFramesReadAsTheRecordStreamAndMatchOneFrame)
{
    app_folder folder;
    folder.add("lib/big.dll", noise_of(300000));
    folder.add("lib/small.dll", std::string(5000, 's'));
    folder.add("data/notes.txt", "notes");
    folder.add("empty.txt", "");
    const auto files = packer::collect_app_files(folder.app(), "app.exe").files;
    packer::pack_options framed;
    framed.level = 3;
    framed.frame_size = payload_format::min_frame_content;
    packer::pack_options solid = framed;
    solid.solid = true;
    const auto frames_path = folder.outside() / "frames.bin", solid_path = folder.outside() / "solid.bin";
    packer::write_payload(files, frames_path, true, framed);
    packer::write_payload(files, solid_path, true, solid);

    const auto frames_report = packer::inspect_payload(packer::locate_payload(frames_path));
    const auto solid_report = packer::inspect_payload(packer::locate_payload(solid_path));
    ASSERT_TRUE(frames_report.faults.empty()) << frames_report.faults.front();
    ASSERT_TRUE(solid_report.faults.empty()) << solid_report.faults.front();
    EXPECT_TRUE(frames_report.warnings.empty()) << frames_report.warnings.front();
    EXPECT_GE(frames_report.frame_count, 5u);
    EXPECT_EQ(solid_report.frame_count, 1u);
    ASSERT_EQ(frames_report.entries.size(), solid_report.entries.size());
    for (std::size_t i = 0; i < solid_report.entries.size(); ++i) {
        EXPECT_EQ(frames_report.entries[i].name, solid_report.entries[i].name);
        EXPECT_EQ(frames_report.entries[i].size, solid_report.entries[i].size);
    }

    // The zstd command line, a plain streaming reader, gives the record stream.
    const std::string frames = slurp(frames_path);
    const std::string stream = streamed(slurp(solid_path));
    ASSERT_EQ(stream.size(), solid_report.content_bytes);
    write(folder.outside() / "frames.zst", frames.substr(3));
    const auto decoded = folder.outside() / "decoded.bin";
    ASSERT_EQ(std::system(("zstd -q -d -f '" + (folder.outside() / "frames.zst").string() + "' -o '" +
                           decoded.string() + "'").c_str()),
              0);
    EXPECT_EQ(slurp(decoded), stream);

    // extract writes the same files from both.
    const auto from_frames = folder.outside() / "from-frames", from_solid = folder.outside() / "from-solid";
    packer::extract_payload(frames_path, from_frames);
    packer::extract_payload(solid_path, from_solid);
    for (const auto &entry : solid_report.entries) {
        const auto name = std::filesystem::path(packer::utf16_to_utf8(entry.name));
        std::string relative = name.string();
        std::replace(relative.begin(), relative.end(), '\\', '/');
        EXPECT_EQ(slurp(from_frames / relative), slurp(from_solid / relative)) << relative;
        EXPECT_EQ(slurp(from_frames / relative), slurp(folder.app() / relative)) << relative;
    }
}

TEST(PayloadFrames, EveryDamageToTheIndexOrItsFramesIsAFault)
{
    const auto good = packer::inspect_payload(frames_test::grouped_payload(framed_stream(), test_group).bytes);
    ASSERT_TRUE(good.faults.empty()) << good.faults.front();
    ASSERT_GE(good.frame_count, 5u);
    for (const auto &c : frames_test::damaged_payloads(framed_stream(), test_group)) {
        SCOPED_TRACE(c.what);
        const auto report = packer::inspect_payload(c.payload);
        ASSERT_FALSE(report.faults.empty());
        EXPECT_TRUE(has(report.faults, c.fault)) << report.faults.front();
    }
}

// The index cut away: the frames that remain are no payload of one frame.
TEST(PayloadFrames, FramesWithoutTheirIndexAreCutShort)
{
    const std::string bytes = frames_test::grouped_payload(framed_stream(), test_group).bytes;
    const auto report = packer::inspect_payload(bytes.substr(0, bytes.size() - 20));
    EXPECT_TRUE(has(report.faults, "no frame index ends them")) << (report.faults.empty() ? "" : report.faults.front());
}

TEST(PayloadInspect, PayloadIsFoundInABuiltLauncher)
{
    const std::string resource = packer::load_payload_resource(BUILT_LAUNCHER_PATH);
    const auto report = packer::inspect_payload(resource);
    EXPECT_TRUE(report.faults.empty());
    ASSERT_GE(report.entries.size(), 10u);
    EXPECT_EQ(report.entries.front().name, u"child.exe");
}

// Both ways to miss are covered: a file that is no program at all, and one with valid headers but
// no sections, so nothing in it can hold a payload.
TEST(PayloadInspect, FileThatIsNeitherPayloadNorExecutableIsRefused)
{
    app_folder folder;
    write(folder.payload(), "plain text");
    EXPECT_THROW(packer::load_payload_resource(folder.payload()), std::runtime_error);
    write(folder.payload(), minimal_pe());
    EXPECT_THROW(packer::load_payload_resource(folder.payload()), std::runtime_error);
}

// extract gives the folder back byte for byte, from a payload or a
// launcher, and writes nothing for a name that would leave the folder.
TEST(PayloadExtract, GivesTheFolderBackAndNothingOutsideIt)
{
    app_folder folder;
    folder.add("lib/sub/b.dll", std::string(70000, 'b'));
    folder.add("docs/r\xC3\xA9sum\xC3\xA9.txt", "cv");
    folder.add("empty.txt", "");
    packer::write_payload(packer::collect_app_files(folder.app(), "app.exe").files, folder.payload(), true, {});
    for (const auto &source : {folder.payload(), std::filesystem::path(BUILT_LAUNCHER_PATH)}) {
        SCOPED_TRACE(source.string());
        // Each source gets its own target, since extraction refuses a folder that already has
        // something in it.
        const auto into = folder.outside() / ("out_" + source.filename().string());
        const auto done = packer::extract_payload(source, into);
        EXPECT_EQ(done.files, packer::inspect_payload(packer::locate_payload(source)).entries.size());
        // Only the payload packed above has its original folder at hand to compare with; for the
        // launcher the count of files has to do.
        if (source == folder.payload()) {
            for (const char *name : {"app.exe", "lib/sub/b.dll", "docs/r\xC3\xA9sum\xC3\xA9.txt", "empty.txt"})
                EXPECT_EQ(slurp(into / std::filesystem::u8path(name)), slurp(folder.app() / std::filesystem::u8path(name)))
                    << name;
        }
        // The first extraction has filled the folder, so repeating it must throw.
        EXPECT_THROW(packer::extract_payload(source, into), packer::packer_error) << "a folder that is not empty";
    }

    // The harmless app.exe comes before the bad name. As the target must still be empty
    // afterwards, no file may be left from the records ahead of the refused one.
    write(folder.payload(), resource_of(frame_of(stream_of({{u"app.exe", minimal_pe()}, {u"..\\evil.dll", "x"}}))));
    const auto refused = folder.outside() / "refused";
    EXPECT_THROW(packer::extract_payload(folder.payload(), refused), packer::packer_error);
    EXPECT_FALSE(std::filesystem::exists(folder.outside() / "evil.dll"));
    EXPECT_TRUE(std::filesystem::is_empty(refused));
}

}  // namespace
