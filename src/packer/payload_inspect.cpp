/*
 * Finds a payload in a bare payload file or inside a launcher, and decodes it to the end to report
 * its records, sizes, faults and warnings. locate_payload turns a file into a payload_source, a
 * length with a read callback, and throws when it cannot. inspect_payload then checks digest,
 * magic, frame header and index, walks the records, and compares what it decoded with the index,
 * the file list or the trailer. Most of the later checks run only while no fault is recorded,
 * because they rely on the earlier ones. A visitor gets the records as they are decoded, before
 * the payload as a whole has been judged.
 */
#include "payload_inspect.h"

#include "folded_names.h"
#include "packer_error.h"
#include "pe_image.h"
#include "launcher_image.h"
#include "names.h"
#include "output_file.h"
#include "frame_index.h"
#include "payload_format.h"
#include "identity_reader.h"
#include "product_identity.h"
#include "record_stream.h"
#include "sha256.h"

#include <fmt/format.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>

namespace packer {
namespace {

// The frame read from its source in pieces of 1 MiB, decoded piece by
// piece. Given frames, it goes from each into the next up to `end` (where
// the data frames end) and notes where each ended.
class stream_decoder {
public:
    // Keeps a reference to the source, which must outlive the decoder. Without frames_end the
    // input runs to the end of the source but decoding stops after one frame, so the last piece
    // may hold bytes that belong to no frame.
    stream_decoder(const payload_source &source, std::uint64_t start, std::optional<std::uint64_t> frames_end = {})
        : context_(ZSTD_createDCtx()), source_(source), start_(start), next_(start), end_(frames_end.value_or(source.length)),
          frames_(frames_end.has_value()), input_{nullptr, 0, 0}, buffer_(ZSTD_DStreamOutSize()), piece_(1 << 20)
    {
        if (!context_)
            throw packer_error("zstd: cannot create a decoding context");
    }

    // Fills `destination` with the next bytes of content; false if the frame ends first.
    bool read(char *destination, std::size_t count)
    {
        while (count > 0) {
            if (position_ == filled_) {
                if (!decode_more())
                    return false;
                // decode_more can succeed without giving any content, for instance while zstd is
                // still reading a header, so the buffer is tested again before copying.
                continue;
            }
            const std::size_t n = std::min(count, filled_ - position_);
            std::copy_n(buffer_.data() + position_, n, destination);
            position_ += n;
            destination += n;
            count -= n;
            // Counts only what read hands out; bytes that drain throws away are not in
            // content_bytes.
            content_bytes_ += n;
        }
        return true;
    }

    // Decodes what is left of the frame; returns how many content bytes it held.
    std::uint64_t drain()
    {
        // What is left in the buffer is counted before decode_more overwrites it.
        std::uint64_t left = filled_ - position_;
        position_ = filled_;
        while (decode_more()) {
            left += filled_;
            position_ = filled_;
        }
        return left;
    }

    // ZSTD_decompressStream returns 0 once a frame is fully decoded and flushed; any other value
    // means that more is to come.
    bool frame_complete() const { return last_result_ == 0; }
    // Takes off the part of the current piece that zstd has not used. With 5000 bytes fed and 40
    // of them unread, the frames took 4960; check_trailer finds the start of the tail this way.
    std::uint64_t consumed() const { return fed_ - (input_.size - input_.pos); }
    std::uint64_t content_bytes() const { return content_bytes_; }

    // Where each frame ended: its compressed end and its content's end, both counted from the start.
    struct frame_end {
        std::uint64_t compressed = 0, content = 0;
    };
    const std::vector<frame_end> &frame_ends() const { return frame_ends_; }

private:
    // Given frames, whether the data frames go on after the one that ended.
    bool more_frames() const { return frames_ && consumed() < end_ - start_; }

    // One step of zstd, replacing the contents of buffer_. True means that calling again makes
    // sense, not that content has arrived; false means that the decoding is over.
    bool decode_more()
    {
        // A single frame stops here even if bytes follow it. Given frames, the next call to zstd
        // begins the next frame by itself.
        if (last_result_ == 0 && !more_frames())
            return false;
        // Refills only when the piece is used up, since input_ points into piece_ and unread bytes
        // would be lost. At the end of the source zstd is called with no new input, so that it can
        // still flush what it holds.
        if (input_.pos == input_.size && next_ < end_) {
            const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(piece_.size(), end_ - next_));
            source_.read(next_, piece_.data(), count);
            next_ += count;
            fed_ += count;
            input_ = ZSTD_inBuffer{piece_.data(), count, 0};
        }
        ZSTD_outBuffer output = {buffer_.data(), buffer_.size(), 0};
        const std::size_t before = input_.pos;
        last_result_ = ZSTD_decompressStream(context_.get(), &output, &input_);
        if (ZSTD_isError(last_result_))
            throw packer_error(fmt::format("the frame does not decode: {}", ZSTD_getErrorName(last_result_)));
        filled_ = output.pos;
        position_ = 0;
        decoded_ += filled_;
        // Both ends are running totals. The size of one frame is the difference from the entry
        // before it.
        if (last_result_ == 0)
            frame_ends_.push_back({consumed(), decoded_});
        // No output, no input taken and the frame unfinished: zstd waits for bytes that do not
        // exist. Without this test read and drain would loop for ever on a truncated frame.
        if (filled_ == 0 && input_.pos == before && last_result_ != 0)
            throw packer_error("the frame is cut short");
        // A frame may end without output in this step while another follows, so the remaining
        // frames count as progress too.
        return filled_ > 0 || last_result_ != 0 || more_frames();
    }

    struct dctx_deleter {
        void operator()(ZSTD_DCtx *context) const { ZSTD_freeDCtx(context); }
    };
    std::unique_ptr<ZSTD_DCtx, dctx_deleter> context_;
    const payload_source &source_;
    std::uint64_t start_;    // where the first frame starts in the source
    std::uint64_t next_;     // where the next piece starts in the source
    std::uint64_t end_;      // where the decoder's input ends in the source
    bool frames_;            // decode frame after frame up to end_
    std::uint64_t fed_ = 0;  // bytes handed to the decoder so far
    ZSTD_inBuffer input_;
    std::vector<char> buffer_;
    std::vector<char> piece_;
    // The bytes of buffer_ from position_ up to filled_ are decoded but not yet handed out.
    std::size_t filled_ = 0, position_ = 0;
    // Starts at a value other than 0, so that a frame not yet begun is not taken for a finished
    // one.
    std::size_t last_result_ = 1;
    std::uint64_t content_bytes_ = 0;
    std::uint64_t decoded_ = 0;
    std::vector<frame_end> frame_ends_;
};

}  // namespace

// The callback refers to the string and does not copy it, so the string must outlive the source
// and its copies. Reads have to stay within length; the callback does not check them.
payload_source source_of(const std::string &bytes)
{
    payload_source source;
    source.length = bytes.size();
    source.read = [&bytes](std::uint64_t offset, char *to, std::size_t count) {
        std::copy_n(bytes.data() + offset, count, to);
    };
    return source;
}

namespace {

// A launcher's image part (headers and sections) is below 2 GiB; what
// follows it is read where it lies.
constexpr std::uint64_t max_image_bytes = 2ull << 30;

payload_source source_in_file(const std::filesystem::path &file, std::uint64_t offset, std::uint64_t length)
{
    // Shared, because copies of the source copy the callback and then use the same stream. Each
    // read seeks first, so their order is free, but two threads must not read at once.
    auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
    if (!*in)
        throw packer_error(fmt::format("{}: cannot read", file.u8string()));
    payload_source source;
    source.length = length;
    const std::string shown = file.u8string();
    source.read = [in, offset, shown](std::uint64_t at, char *to, std::size_t count) {
        // An earlier read that hit the end leaves the stream in a failed state, in which the seek
        // would do nothing.
        in->clear();
        in->seekg(static_cast<std::streamoff>(offset + at));
        in->read(to, static_cast<std::streamsize>(count));
        if (static_cast<std::size_t>(in->gcount()) != count)
            throw packer_error(fmt::format("{}: the file ends inside its payload (cut short?)", shown));
    };
    return source;
}

std::uint64_t u64_at(const std::string &bytes, std::size_t at)
{
    std::uint64_t value = 0;
    // Little-endian, so the highest byte is taken first: 01 02 and six zero bytes give 0x0201,
    // which is 513. The caller makes sure that eight bytes are there.
    for (int i = 7; i >= 0; --i)
        value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// A launcher's file up to the end of its sections: what the loader maps,
// and where its resources lie.
std::string image_part(const std::filesystem::path &file, std::uint64_t file_size)
{
    std::ifstream in(file, std::ios::binary);
    const std::string head = read_pe_head(in);
    std::uint64_t end = head.size();
    try {
        // The image ends where the last raw data of a section ends, whatever the order of the
        // sections. The sum is made in 64 bits so that it cannot wrap.
        for (const pe_section &section : read_pe_headers(head).sections)
            end = std::max<std::uint64_t>(end, std::uint64_t{section.raw_offset} + section.raw_size);
    } catch (const packer_error &) {
        throw packer_error(fmt::format("{}: starts with \"MZ\" but its headers do not parse: not a launcher",
                                       file.u8string()));
    }
    // The headers may claim more than the file holds; the clamp bounds the allocation below by the
    // real file size and by the limit on images.
    end = std::min({end, file_size, max_image_bytes});
    std::string image(static_cast<std::size_t>(end), '\0');
    // Reading the head may have left the stream at its end, so its state is cleared before going
    // back to the start.
    in.clear();
    in.seekg(0);
    in.read(image.data(), static_cast<std::streamsize>(image.size()));
    if (static_cast<std::uint64_t>(in.gcount()) != end)
        throw packer_error(fmt::format("{}: reading failed", file.u8string()));
    return image;
}

}  // namespace

namespace {

// inspect_payload compares this text with the digest that hash_payload returns, so both must use
// the same letter case.
std::string hex_of(const std::string &bytes)
{
    std::string hex;
    for (const unsigned char byte : bytes)
        hex += fmt::format("{:02x}", byte);
    return hex;
}

// The launcher takes its payload and identity only from a single language
// entry, and shows no splash from several: what the tools read is then
// what the launcher reads.
void check_single_languages(const std::string &image, const std::string &shown, std::vector<std::string> &warnings)
{
    for (const int id : {payload_format::payload_resource_id, payload_format::launcher_identity_resource_id,
                         payload_format::payload_files_resource_id}) {
        // A count of 0 passes here. Whether the resource may be absent is decided where it is
        // read.
        const std::size_t languages = pe_resource_languages(image, payload_format::rcdata_resource_type, id);
        if (languages > 1)
            throw packer_error(fmt::format("{}: resource {} has {} language entries; the launcher refuses it (it "
                                           "takes one entry only)",
                                           shown, id, languages));
    }
    const std::size_t splashes =
        pe_resource_languages(image, payload_format::rcdata_resource_type, payload_format::splash_resource_id);
    // Several splash entries cost only the picture, so this is a warning and the payload can still
    // be read.
    if (splashes > 1)
        warnings.push_back(fmt::format("resource {} (the splash image) has {} language entries: the launcher shows "
                                       "no splash",
                                       payload_format::splash_resource_id, splashes));
}

// A member is empty when the image does not have that resource, which differs from a resource that
// is there and holds no bytes.
struct launcher_resources {
    std::optional<launcher_identity_read> identity;
    std::optional<std::string> listed_files;
    std::optional<std::string> payload_identity;
};

// A launcher reads its identity by the format its template's marker names:
// an option that format does not know (--arg and --env before format 3,
// any option before format 2) is a damaged identity for it, whatever this
// release's reader would take.
void check_options_known_to_format(const launcher_identity_read &identity, const std::string &image,
                                   const std::string &shown)
{
    // With the current marker there is nothing to hold back. An image with none of the known
    // markers is not judged here either.
    if (image.find(payload_format::template_marker) != std::string::npos)
        return;
    const bool format_2 = image.find(payload_format::template_marker_format_2) != std::string::npos;
    const bool format_1 = !format_2 && image.find(payload_format::template_marker_format_1) != std::string::npos;
    if (!format_1 && !format_2)
        return;
    // Format 2 knows the splash total, format 1 does not; neither knows arguments or environment.
    // So an identity with only a splash total passes for format 2 and is refused for format 1.
    if (identity.arguments.empty() && identity.environment.empty() && (format_2 || !identity.splash_progress_total))
        return;
    throw packer_error(fmt::format(
        "{}: the launcher's identity is damaged: {} (resource {}, read by identity format {}): it refuses to start",
        shown, identity_reader::identity_fault_words(identity_reader::identity_fault::unknown_option),
        payload_format::launcher_identity_resource_id, format_2 ? 2 : 1));
}

// Resources 30, 29 and 31 by the launcher's own reader: what it refuses to
// start with is refused here, in its words.
launcher_resources read_launcher_resources(const std::string &image, const std::string &shown)
{
    launcher_resources read;
    // Absence is found by the language count, so pe_resource is asked only for what is there.
    const auto resource_of = [&](int id) -> std::optional<std::string> {
        if (pe_resource_languages(image, payload_format::rcdata_resource_type, id) == 0)
            return std::nullopt;
        return pe_resource(image, payload_format::rcdata_resource_type, id);
    };
    const auto bytes_of = [](const std::string &bytes) {
        // The span points into the string without owning it, so it is good only while that string
        // lives.
        return identity_reader::byte_span{reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size()};
    };
    const auto identity = resource_of(payload_format::launcher_identity_resource_id);
    if (identity) {
        try {
            read.identity = read_launcher_identity(*identity);
        } catch (const packer_error &problem) {
            throw packer_error(fmt::format("{}: {}", shown, problem.what()));
        }
        // A problem with the template comes back as a field of the identity, not as an exception,
        // so it has to be tested apart from the catch above.
        if (!read.identity->template_problem.empty())
            throw packer_error(fmt::format("{}: {}", shown, read.identity->template_problem));
        check_options_known_to_format(*read.identity, image, shown);
    }
    read.listed_files = resource_of(payload_format::payload_files_resource_id);
    read.payload_identity = resource_of(payload_format::payload_identity_resource_id);
    // Both resources are already stored in `read`, so a per-run launcher returns them as they were
    // found, without the demands below.
    if (!read.identity || !read.identity->cached_mode)
        return read;
    // A cached-mode launcher names its payload and lists its files; a
    // per-run one reads neither.
    if (!read.payload_identity)
        throw packer_error(fmt::format("{}: a cached-mode launcher without its payload's identity (resource {}): "
                                       "the launcher refuses it (\"Error, couldn't find attached data header.\")",
                                       shown, payload_format::payload_identity_resource_id));
    if (!identity_reader::is_payload_identity(bytes_of(*read.payload_identity)))
        throw packer_error(fmt::format("{}: {}: the launcher refuses it (\"Error, couldn't find attached data "
                                       "header.\")",
                                       shown, identity_reader::payload_identity_fault_words));
    // The list may be absent even in cached mode; inspect_payload then has nothing to compare and
    // skips that check.
    if (read.listed_files && !identity_reader::is_file_list(bytes_of(*read.listed_files)))
        throw packer_error(fmt::format("{}: {}: the launcher refuses it (\"Error, couldn't decode attached data.\")",
                                       shown, identity_reader::file_list_fault_words));
    return read;
}

}  // namespace

// A file that starts with the magic is a payload as a whole. One that starts with "MZ" must carry
// a payload resource, which holds either the payload itself or a locator saying where it lies
// behind the image. Anything else is refused.
payload_source locate_payload(const std::filesystem::path &file)
{
    const std::string shown = file.u8string();
    std::error_code error;
    // Follows links, so a link to a regular file is accepted. With the error code, a missing file
    // shows up as a status and gets its own message below.
    const auto status = std::filesystem::status(file, error);
    if (status.type() == std::filesystem::file_type::directory)
        throw packer_error(fmt::format("{}: is a folder; a payload or launcher must be a file", shown));
    if (status.type() != std::filesystem::file_type::regular)
        throw packer_error(fmt::format("{}: cannot read: {}", shown,
                                       status.type() == std::filesystem::file_type::not_found
                                           ? "no such file"
                                           : "not a regular file; a payload or launcher must be a file"));
    const std::uint64_t size = std::filesystem::file_size(file);
    // A file shorter than the magic gives a shorter head, which then simply compares unequal.
    std::string head(static_cast<std::size_t>(std::min<std::uint64_t>(size, payload_format::magic_size)), '\0');
    std::ifstream(file, std::ios::binary).read(head.data(), static_cast<std::streamsize>(head.size()));
    if (head.compare(0, payload_format::magic_size, payload_format::magic, payload_format::magic_size) == 0)
        return source_in_file(file, 0, size);
    if (head.compare(0, 2, "MZ") != 0)
        throw packer_error(fmt::format("{}: neither a payload (\"QJX\") nor an executable", shown));
    const std::string image = image_part(file, size);
    std::vector<std::string> warnings;
    // Comes before any resource is read, so that none is picked from several language entries.
    check_single_languages(image, shown, warnings);
    std::string resource;
    try {
        resource = pe_resource(image, payload_format::rcdata_resource_type, payload_format::payload_resource_id);
    } catch (const packer_error &error) {
        throw packer_error(fmt::format("{}: no payload resource: {}", shown, error.what()));
    }
    // Size and tag must both fit; a resource that fails either test is treated as the payload
    // itself.
    const auto is_locator = [&](const char (&tag)[8], std::size_t locator_size) {
        return resource.size() == locator_size &&
               resource.compare(payload_format::magic_size, sizeof tag, tag, sizeof tag) == 0;
    };
    const launcher_resources read = read_launcher_resources(image, shown);
    // Every successful launcher path returns through this, so warnings and resources reach
    // inspect_payload wherever the payload lies. Warnings are appended, which keeps those the
    // source already has.
    const auto with_resources = [&](payload_source source) {
        source.warnings.insert(source.warnings.end(), warnings.begin(), warnings.end());
        source.listed_files = read.listed_files;
        source.identity = read.identity;
        if (read.identity)
            source.splash_progress_total = read.identity->splash_progress_total;
        source.payload_identity = read.payload_identity;
        return source;
    };
    const bool names_digest = is_locator(payload_format::locator_digest_tag, payload_format::locator_digest_size);
    if (!names_digest && !is_locator(payload_format::locator_tag, payload_format::locator_size)) {
        auto held = std::make_shared<std::string>(std::move(resource));
        payload_source source = source_of(*held);
        // Replaces the callback from source_of, which only refers to the string. This one shares
        // ownership, so the bytes outlive this function.
        source.read = [held](std::uint64_t offset, char *to, std::size_t count) {
            std::copy_n(held->data() + offset, count, to);
        };
        return with_resources(std::move(source));
    }
    // Both kinds of locator share this layout: the magic, a tag of 8 bytes, then offset and length
    // as 8 bytes each. The offset thus starts 8 bytes after the magic and the length 16 bytes
    // after it.
    const std::uint64_t offset = u64_at(resource, payload_format::magic_size + sizeof payload_format::locator_tag);
    const std::uint64_t length = u64_at(resource, payload_format::magic_size + sizeof payload_format::locator_tag + 8);
    // Written as a subtraction because offset + length could wrap. The first test keeps size -
    // offset from going below zero: with 1000 bytes and offset 900, a length of 200 is more than
    // the 100 left.
    if (offset > size || length > size - offset)
        throw packer_error(fmt::format("{}: the payload after the image is cut short: the file has {} bytes, its "
                                       "payload would end at {}",
                                       shown, size, offset + length));
    payload_source source = source_in_file(file, offset, length);
    // The digest follows the part that both locators share, so it starts at the size of the plain
    // one.
    if (names_digest)
        source.named_sha256 = hex_of(resource.substr(payload_format::locator_size, payload_format::payload_digest_size));
    else
        source.warnings.push_back("the payload after the image names no digest (an OVERLAY1 locator, from an older "
                                  "packer): a launcher whose file is replaced while it starts would unpack the other "
                                  "file's payload; build it again with this packer");
    return with_resources(std::move(source));
}

std::string load_payload_resource(const std::filesystem::path &file)
{
    const payload_source source = locate_payload(file);
    // Holds the whole payload in memory, unlike hash_payload and the decoder, which go through it
    // in pieces.
    std::string bytes(static_cast<std::size_t>(source.length), '\0');
    if (!bytes.empty())
        source.read(0, bytes.data(), bytes.size());
    return bytes;
}

payload_hashes hash_payload(const payload_source &payload, bool with_sha256)
{
    payload_hashes hashes;
    // Without with_sha256 no digest is computed and the field keeps its default; the checksum
    // words are gathered either way.
    std::unique_ptr<sha256_stream> hash = with_sha256 ? std::make_unique<sha256_stream>() : nullptr;
    std::vector<char> piece(1 << 20);
    for (std::uint64_t at = 0; at < payload.length;) {
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), payload.length - at));
        payload.read(at, piece.data(), count);
        if (hash)
            hash->update(std::string_view(piece.data(), count));
        // The words carry over from one piece to the next, so the file is read once for both
        // results.
        add_checksum_words(hashes.words, piece.data(), count);
        at += count;
    }
    if (hash)
        hashes.sha256 = hash->hex();
    return hashes;
}

namespace {

// The frame header: a zstd frame that the launcher's decoder takes.
bool check_frame_header(const payload_source &payload, payload_report &report)
{
    // The subtraction needs a payload at least as long as the magic; the callers establish that
    // with starts_with_magic.
    std::string frame(static_cast<std::size_t>(std::min<std::uint64_t>(payload.length - payload_format::magic_size,
                                                                      ZSTD_FRAMEHEADERSIZE_MAX)),
                      '\0');
    payload.read(payload_format::magic_size, frame.data(), frame.size());
    ZSTD_frameHeader header{};
    const std::size_t header_result = ZSTD_getFrameHeader(&header, frame.data(), frame.size());
    // A result above 0 means that zstd wants more header bytes than there are, which counts as no
    // frame, just like an error. Skippable frames are refused by their type.
    if (ZSTD_isError(header_result) || header_result != 0 || header.frameType != ZSTD_frame) {
        report.faults.push_back("no zstd frame follows the magic");
        return false;
    }
    // Stored before the limits are tested, so the report shows the window even when it is too
    // large.
    report.window_bytes = header.windowSize;
    report.has_checksum = header.checksumFlag != 0;
    if (!report.has_checksum)
        report.warnings.push_back("the frame has no content checksum: a damaged stored block would go unnoticed");
    if (header.windowSize > (1ull << payload_format::max_window_log))
        report.faults.push_back(fmt::format("the frame's window is {} bytes; the launcher's decoder takes at most {}",
                                            header.windowSize, 1ull << payload_format::max_window_log));
    if (header.dictID != 0)
        report.faults.push_back("the frame needs a dictionary, which the launcher does not have");
    // The callers come here with no faults yet, so this tells whether the header itself passed.
    // The missing checksum is only a warning and does not stop the decoding.
    return report.faults.empty();
}

// One record's data, read through; false when the stream ends inside it.
// Keeps its first bytes, for the check that the first file is a PE.
bool read_record_data(stream_decoder &decoder, std::uint64_t size, std::string &data_start, record_visitor *visitor)
{
    // The size comes from the stream and may be wrong; a fixed chunk of 64 KiB keeps it from
    // setting how much memory is taken.
    std::vector<char> chunk(1 << 16);
    for (std::uint64_t left = size; left > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
        if (!decoder.read(chunk.data(), n))
            return false;
        // The visitor gets each chunk before the rest of the record is known to exist. An empty
        // record gives no call at all.
        if (visitor)
            visitor->data(chunk.data(), n);
        // Keeps at most 4096 bytes. A first chunk of 65536 bytes fills it at once; a shorter
        // record leaves it shorter.
        if (data_start.size() < 4096)
            data_start.append(chunk.data(), std::min<std::size_t>(n, 4096 - data_start.size()));
        left -= n;
    }
    return true;
}

// Every record up to the end record: its name, its data, the first one a PE.
void walk_records(stream_decoder &decoder, payload_report &report, record_visitor *visitor)
{
    const auto read = [&](unsigned char *destination, std::size_t count) {
        return decoder.read(reinterpret_cast<char *>(destination), count);
    };
    folded_names names;
    for (;;) {
        std::u16string name;
        std::uint64_t size = 0;
        // Returning from the loop is the only way out: on the end record without a fault,
        // otherwise with the fault that makes the rest of the stream unreadable.
        const auto header = payload_format::read_record_header(read, name, size);
        if (header == payload_format::record_header_result::end_record)
            return;
        if (header == payload_format::record_header_result::ended) {
            report.faults.push_back("the record stream ends without its end record");
            return;
        }
        const std::string shown = shown_name(name);
        if (header == payload_format::record_header_result::name_too_long) {
            report.faults.push_back(fmt::format("{}...: a record's name runs past the launcher's {} UTF-16 units",
                                                shown_text(utf16_to_utf8(name), 80), payload_format::max_name_units));
            return;
        }
        if (header == payload_format::record_header_result::cut_in_size) {
            report.faults.push_back(fmt::format("{}: the record ends before its size", shown));
            return;
        }
        // A refused name is recorded but the walk goes on, so one run can list several bad names.
        // The visitor still gets the record, so one that writes files has to check the name
        // itself, as extract_visitor does.
        if (const auto problem = name_problem(name))
            report.faults.push_back(fmt::format("{}: {}", shown, *problem));
        // Tells apart a clash that cannot be unpacked, which is a fault, from a later file that
        // takes the place of an earlier one, which is only a warning.
        const folded_names::placed place = names.add(name);
        if (place.conflict)
            report.faults.push_back(fmt::format("{}: {}", shown, *place.conflict));
        else if (place.replaces && *place.replaces == name)
            report.warnings.push_back(fmt::format("{}: the name of an earlier file; the later file replaces the "
                                                  "earlier one",
                                                  shown));
        else if (place.replaces)
            report.warnings.push_back(fmt::format("{}: the same name as {} ignoring letter case; the later file "
                                                  "replaces the earlier one",
                                                  shown, shown_name(*place.replaces)));
        std::string data_start;
        if (visitor)
            visitor->begin(name, size);
        // When the data breaks off, end is not called, so a visitor has to cope with a record that
        // stays open.
        if (!read_record_data(decoder, size, data_start, visitor)) {
            report.faults.push_back(fmt::format("{}: the stream ends inside the file's data", shown));
            return;
        }
        // The list is still empty only for the first record, since the entry is added at the end
        // of the loop. Adding it earlier would switch this check off.
        if (report.entries.empty() && !looks_like_pe(data_start))
            report.faults.push_back(fmt::format("{}: the first file, which the launcher starts, is not a PE "
                                                "executable", shown));
        if (visitor)
            visitor->end();
        report.entries.push_back({name, size});
    }
}

// What lies between the end record and the frame's end, and the frame's end itself.
void check_frame_end(stream_decoder &decoder, payload_report &report)
{
    // Draining comes first, because zstd reports a complete frame only after decoding to its very
    // end. With several frames this also collects the ends that check_frames_against_index needs.
    const std::uint64_t beyond = decoder.drain();
    if (beyond > 0)
        report.warnings.push_back(fmt::format("{} bytes follow the end record inside the frame; the launcher "
                                              "never reads them", beyond));
    if (!decoder.frame_complete())
        report.faults.push_back("the frame is cut short");
}

void check_trailer(const payload_source &payload, payload_report &report)
{
    // Relies on frame_bytes, which inspect_payload sets from the decoder just before.
    const std::uint64_t start = payload_format::magic_size + report.frame_bytes;
    const std::uint64_t count = payload.length - start;
    if (count == 0)
        return;
    // A payload of frames always ends with its index: frames after the
    // first without one are a payload of frames cut short.
    if (count >= 4) {
        unsigned char magic[4];
        payload.read(start, reinterpret_cast<char *>(magic), sizeof magic);
        const std::uint32_t value = payload_format::index_u32(magic);
        // Both kinds of zstd frame count: the data frame with its one magic number, and the
        // skippable frames, whose magic numbers differ only in the last four bits and are compared
        // under a mask.
        if (value == ZSTD_MAGICNUMBER || (value & ZSTD_MAGIC_SKIPPABLE_MASK) == ZSTD_MAGIC_SKIPPABLE_START) {
            report.faults.push_back("more frames follow the first, but no frame index ends them: the payload is "
                                    "cut short");
            return;
        }
    }
    const std::string expected = payload_format::trailer(payload.length);
    std::string trailing;
    // Read only when the size fits, so a tail of any other length is never loaded.
    if (count == expected.size()) {
        trailing.resize(expected.size());
        payload.read(start, trailing.data(), trailing.size());
    }
    if (trailing != expected)
        report.warnings.push_back(
            fmt::format("{} trailing bytes after the frame are not this packer's trailer", count));
}

// The index that ends a payload of frames, read into `held`.
payload_format::index_found read_payload_index(const payload_source &payload, std::string &held,
                                               payload_format::frame_index &index)
{
    using namespace payload_format;
    const std::uint64_t data = payload.length - magic_size;
    if (data < seek_footer_size)
        return index_found::none;
    unsigned char footer[seek_footer_size];
    // The footer is read by itself first, because only its frame count tells how long the index
    // is.
    payload.read(payload.length - seek_footer_size, reinterpret_cast<char *>(footer), sizeof footer);
    const std::uint32_t frames = frames_claimed(footer);
    // The claimed count sizes the read only when it is between 1 and max_frames, and never beyond
    // the data there is. Otherwise just the footer is passed on, and read_frame_index judges it.
    const std::uint64_t wanted =
        frames > 0 && frames <= max_frames ? std::min<std::uint64_t>(index_bytes(frames), data) : seek_footer_size;
    held.resize(static_cast<std::size_t>(wanted));
    // The caller owns these bytes and keeps them as long as it uses `index`.
    payload.read(payload.length - wanted, held.data(), held.size());
    return read_frame_index(reinterpret_cast<const unsigned char *>(held.data()), wanted, data, index);
}

// What the frames decoded to against what their index says: each frame's
// compressed and content size, where it lies in the record stream and the
// records it holds.
void check_frames_against_index(const stream_decoder &decoder, const payload_format::frame_index &index,
                                payload_report &report)
{
    using namespace payload_format;
    // Complete only after check_frame_end has drained the decoder.
    const auto &ends = decoder.frame_ends();
    if (ends.size() != index.frame_count) {
        report.faults.push_back(fmt::format("the payload holds {} frames, its index says {}: the launcher refuses it",
                                            ends.size(), index.frame_count));
        return;
    }
    std::vector<record_span> spans;
    for (const auto &entry : report.entries)
        spans.push_back({record_header_size(entry.name.size()), entry.size});
    // The end record takes part as a span with a header and no data, so that the spans cover the
    // record stream to its end.
    spans.push_back({end_record_size, 0});
    std::vector<std::uint64_t> content_sizes;
    std::uint64_t compressed = 0, content = 0;
    for (std::uint32_t k = 0; k < index.frame_count; ++k) {
        const frame_entry listed = frame_at(index, k, compressed);
        // The decoder's ends are totals: ends at 100 and 250 mean frames of 100 and 150 bytes.
        const std::uint64_t compressed_size = ends[k].compressed - compressed;
        const std::uint64_t content_size = ends[k].content - content;
        if (compressed_size != listed.compressed_size || content_size != listed.content_size) {
            report.faults.push_back(fmt::format("frame {} is {} bytes holding {} bytes of records; its index says {} "
                                                "holding {}: the launcher refuses it",
                                                k, compressed_size, content_size, listed.compressed_size,
                                                listed.content_size));
            return;
        }
        content_sizes.push_back(content_size);
        compressed = ends[k].compressed;
        content = ends[k].content;
    }
    std::vector<frame_records> expected;
    // Works out from the record sizes and the real frame sizes what each frame must hold, without
    // using the index. The second loop can then compare the two.
    const std::string fault = frames_over_records(spans, content_sizes, expected);
    if (!fault.empty()) {
        report.faults.push_back(fault + ": the launcher refuses it");
        return;
    }
    // Starts over, since the first loop left the total of all frames here. Adding up the listed
    // sizes is sound now, because that loop found them equal to the decoded ones.
    compressed = 0;
    for (std::uint32_t k = 0; k < index.frame_count; ++k) {
        const frame_entry listed = frame_at(index, k, compressed);
        compressed += listed.compressed_size;
        const frame_records &holds = expected[k];
        if (listed.stream_offset != holds.stream_offset || listed.first_record != holds.first_record ||
            listed.record_count != holds.record_count || listed.data_offset != holds.data_offset) {
            report.faults.push_back(fmt::format("frame {} holds records from {} ({} bytes into its data) and {} "
                                                "headers; its index says from {} ({} bytes in) and {}: the "
                                                "launcher refuses it",
                                                k, holds.first_record, holds.data_offset, holds.record_count,
                                                listed.first_record, listed.data_offset, listed.record_count));
            return;
        }
    }
}

bool starts_with_magic(const payload_source &payload)
{
    // Prevents a read past a short payload. A true result is also what allows later code to
    // subtract magic_size from the length.
    if (payload.length < payload_format::magic_size)
        return false;
    char magic[payload_format::magic_size];
    payload.read(0, magic, sizeof magic);
    return std::equal(magic, magic + sizeof magic, payload_format::magic);
}

// Each record's digest, size and name as the decoder hands them over.
class file_list_visitor final : public record_visitor {
public:
    explicit file_list_visitor(std::string &list) : list_(list) {}
    void begin(const std::u16string &name, std::uint64_t size) override
    {
        name_ = name;
        size_ = size;
        // A new hash for each record, so that no digest includes the bytes of an earlier file.
        hash_ = std::make_unique<sha256_stream>();
    }
    void data(const char *bytes, std::size_t count) override { hash_->update(std::string_view(bytes, count)); }
    // Appends the entry only when the record is complete: 32 bytes of digest, 8 of size, then the
    // name. inspect_payload compares the whole list byte for byte, so order and widths must not
    // change.
    void end() override
    {
        const std::string hex = hash_->hex();
        // Turns the digest from hex back into bytes, two digits at a time: "a1" becomes the byte
        // 0xA1.
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            list_ += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        // Lowest byte first: a size of 513 gives 01 02 and six zero bytes.
        for (int i = 0; i < 8; ++i)
            list_ += static_cast<char>(size_ >> (8 * i) & 0xFF);
        // The added zero unit ends the name, as the entry holds no length for it. Units go low
        // byte first, so "A" is 41 00.
        for (const char16_t unit : name_ + u'\0') {
            list_ += static_cast<char>(unit & 0xFF);
            list_ += static_cast<char>(unit >> 8);
        }
    }

private:
    std::string &list_;
    std::u16string name_;
    std::uint64_t size_ = 0;
    std::unique_ptr<sha256_stream> hash_;
};


// Two visitors of one decoding: the caller's, and the list's.
class tee_visitor final : public record_visitor {
public:
    // The first visitor may be null, the second may not. The caller's goes first, so if it throws,
    // the list gets nothing from that call.
    tee_visitor(record_visitor *first, record_visitor &second) : first_(first), second_(second) {}
    void begin(const std::u16string &name, std::uint64_t size) override
    {
        if (first_)
            first_->begin(name, size);
        second_.begin(name, size);
    }
    void data(const char *bytes, std::size_t count) override
    {
        if (first_)
            first_->data(bytes, count);
        second_.data(bytes, count);
    }
    void end() override
    {
        if (first_)
            first_->end();
        second_.end();
    }

private:
    record_visitor *first_;
    record_visitor &second_;
};

}  // namespace

// Reads only the magic and the first frame header and decodes nothing, so the report has no
// entries and no totals.
payload_report inspect_payload_header(const payload_source &payload)
{
    payload_report report;
    if (!starts_with_magic(payload))
        report.faults.push_back("the payload does not start with \"QJX\"");
    else
        check_frame_header(payload, report);
    return report;
}

payload_report inspect_payload(const payload_source &payload, record_visitor *visitor)
{
    payload_report report;
    report.warnings = payload.warnings;
    // Hashes the whole payload before any decoding, so a visitor sees no record of a payload other
    // than the one named. An empty digest means that none was named.
    if (!payload.named_sha256.empty() && hash_payload(payload).sha256 != payload.named_sha256) {
        report.faults.push_back("the payload after the image is not the one the image names (its SHA-256 differs): "
                                "the launcher refuses it");
        return report;
    }
    if (!starts_with_magic(payload)) {
        report.faults.push_back("the payload does not start with \"QJX\"");
        return report;
    }
    try {
        if (!check_frame_header(payload, report))
            return report;
        std::string held_index;
        payload_format::frame_index index;
        const payload_format::index_found found = read_payload_index(payload, held_index, index);
        if (found == payload_format::index_found::damaged) {
            report.faults.push_back("the frame index at the payload's end does not hold together: the launcher "
                                    "refuses it");
            return report;
        }
        // Without an index the payload counts as one frame, and check_trailer looks at what
        // follows it.
        const bool frames = found == payload_format::index_found::frames;
        report.frame_count = frames ? index.frame_count : 1;
        // Given frames, the input stops where the data frames end, so the index itself is not fed
        // to zstd.
        stream_decoder decoder(payload, payload_format::magic_size,
                               frames ? std::optional<std::uint64_t>(payload_format::magic_size + index.frames_bytes)
                                      : std::nullopt);
        std::string listed;
        file_list_visitor list_visitor(listed);
        tee_visitor both(visitor, list_visitor);
        // The hashing for the list is done only when there is a list to compare with.
        walk_records(decoder, report, payload.listed_files ? &both : visitor);
        // Runs only after a clean walk: after a fault the decoder may stand in the middle of a
        // record, and what is left would be mistaken for bytes behind the end record.
        if (report.faults.empty())
            check_frame_end(decoder, report);
        if (report.faults.empty() && frames)
            check_frames_against_index(decoder, index, report);
        if (report.faults.empty() && payload.listed_files && listed != *payload.listed_files)
            report.faults.push_back(fmt::format("the list of the payload's files (resource {}) does not match the "
                                                "payload: the launcher refuses it",
                                                payload_format::payload_files_resource_id));
        for (const auto &entry : report.entries)
            report.data_bytes += entry.size;
        if (report.faults.empty() && payload.splash_progress_total &&
            *payload.splash_progress_total != report.data_bytes)
            report.warnings.push_back(fmt::format("the splash's progress bar counts to {} bytes, but the payload's "
                                                  "files hold {}: the bar will not show the unpacking as it is",
                                                  *payload.splash_progress_total, report.data_bytes));
        // Set after the checks, so that consumed covers what drain read as well; check_trailer
        // needs frame_bytes in place.
        report.content_bytes = decoder.content_bytes();
        report.frame_bytes = decoder.consumed();
        if (!frames)
            check_trailer(payload, report);
    } catch (const packer_error &error) {
        // Errors that a visitor throws as packer_error end up here too and become faults. Other
        // types pass through, which first_record_head relies on.
        report.faults.push_back(error.what());
    }
    return report;
}

payload_report inspect_payload(const std::string &resource)
{
    return inspect_payload(source_of(resource));
}

namespace {

// Thrown by the head's visitor once it has what it wants: the decoding
// stops there.
struct head_taken {};

// Gathers up to bytes_ bytes of the first record and then leaves by exception. head_taken is not a
// packer_error, so inspect_payload does not turn it into a fault.
class head_visitor final : public record_visitor {
public:
    head_visitor(std::string &head, std::size_t bytes) : head_(head), bytes_(bytes) {}
    void begin(const std::u16string &, std::uint64_t) override {}
    void data(const char *bytes, std::size_t count) override
    {
        // Takes no more than is still missing: with 64 wanted and 60 held, a chunk of 100 adds 4.
        head_.append(bytes, std::min(count, bytes_ - head_.size()));
        if (head_.size() == bytes_)
            throw head_taken{};
    }
    // A first record shorter than wanted stops here, so that the second one adds nothing.
    void end() override { throw head_taken{}; }

private:
    std::string &head_;
    std::size_t bytes_;
};

}  // namespace

std::string first_record_head(const payload_source &payload, std::size_t bytes)
{
    std::string head;
    head_visitor visitor(head, bytes);
    // A copy without list and digest, so that looking at a few bytes does not first hash the whole
    // payload. It reads through the same callback.
    payload_source unlisted = payload;
    unlisted.listed_files.reset();
    unlisted.named_sha256.clear();
    try {
        // The report is dropped: a payload with faults gives whatever was gathered before them,
        // which may be nothing.
        inspect_payload(unlisted, &visitor);
    } catch (const head_taken &) {
    }
    return head;
}

std::string payload_file_list(const payload_source &payload)
{
    std::string list;
    file_list_visitor visitor(list);
    const payload_report report = inspect_payload(payload, &visitor);
    // The list is returned only for a payload without faults, never one that stops at the damage.
    // If the source carries its own list, a mismatch with it counts as a fault here as well.
    if (!report.faults.empty())
        throw packer_error(fmt::format("the payload cannot be listed: {}", report.faults.front()));
    return list;
}

}  // namespace packer
