#include "payload_inspect.h"

#include "packer_error.h"
#include "pe_image.h"
#include "names.h"
#include "output_file.h"
#include "payload_format.h"
#include "record_stream.h"

#include <fmt/format.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>

namespace packer {
namespace {

class stream_decoder {
public:
    explicit stream_decoder(const std::string &frame)
        : context_(ZSTD_createDCtx()), input_{frame.data(), frame.size(), 0}, buffer_(ZSTD_DStreamOutSize())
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
                continue;
            }
            const std::size_t n = std::min(count, filled_ - position_);
            std::copy_n(buffer_.data() + position_, n, destination);
            position_ += n;
            destination += n;
            count -= n;
            content_bytes_ += n;
        }
        return true;
    }

    // Decodes what is left of the frame; returns how many content bytes it held.
    std::uint64_t drain()
    {
        std::uint64_t left = filled_ - position_;
        position_ = filled_;
        while (decode_more()) {
            left += filled_;
            position_ = filled_;
        }
        return left;
    }

    bool frame_complete() const { return last_result_ == 0; }
    std::uint64_t consumed() const { return input_.pos; }
    std::uint64_t content_bytes() const { return content_bytes_; }

private:
    bool decode_more()
    {
        if (last_result_ == 0)
            return false;
        ZSTD_outBuffer output = {buffer_.data(), buffer_.size(), 0};
        const std::size_t before = input_.pos;
        last_result_ = ZSTD_decompressStream(context_.get(), &output, &input_);
        if (ZSTD_isError(last_result_))
            throw packer_error(fmt::format("the frame does not decode: {}", ZSTD_getErrorName(last_result_)));
        filled_ = output.pos;
        position_ = 0;
        if (filled_ == 0 && input_.pos == before && last_result_ != 0)
            throw packer_error("the frame is cut short");
        return filled_ > 0 || last_result_ != 0;
    }

    struct dctx_deleter {
        void operator()(ZSTD_DCtx *context) const { ZSTD_freeDCtx(context); }
    };
    std::unique_ptr<ZSTD_DCtx, dctx_deleter> context_;
    ZSTD_inBuffer input_;
    std::vector<char> buffer_;
    std::size_t filled_ = 0, position_ = 0;
    std::size_t last_result_ = 1;
    std::uint64_t content_bytes_ = 0;
};

}  // namespace

// A launcher Windows loads is below 2 GiB; a payload file, below 4 GiB.
constexpr std::uint64_t max_inspected_bytes = 4ull << 30;

std::string load_payload_resource(const std::filesystem::path &file)
{
    const std::string bytes = read_whole_file(file, max_inspected_bytes, "a payload or launcher");
    if (bytes.compare(0, payload_format::magic_size, payload_format::magic, payload_format::magic_size) == 0)
        return bytes;
    if (bytes.compare(0, 2, "MZ") != 0)
        throw packer_error(fmt::format("{}: neither a payload (\"QJX\") nor an executable", file.u8string()));
    try {
        return pe_resource(bytes, payload_format::rcdata_resource_type, payload_format::payload_resource_id);
    } catch (const packer_error &error) {
        throw packer_error(fmt::format("{}: no payload resource: {}", file.u8string(), error.what()));
    }
}

namespace {

// The frame header: a zstd frame that the launcher's decoder takes.
bool check_frame_header(const std::string &frame, payload_report &report)
{
    ZSTD_frameHeader header{};
    const std::size_t header_result = ZSTD_getFrameHeader(&header, frame.data(), frame.size());
    if (ZSTD_isError(header_result) || header_result != 0 || header.frameType != ZSTD_frame) {
        report.faults.push_back("no zstd frame follows the magic");
        return false;
    }
    report.window_bytes = header.windowSize;
    report.has_checksum = header.checksumFlag != 0;
    if (!report.has_checksum)
        report.warnings.push_back("the frame has no content checksum: a damaged stored block would go unnoticed");
    if (header.windowSize > (1ull << payload_format::max_window_log))
        report.faults.push_back(fmt::format("the frame's window is {} bytes; the launcher's decoder takes at most {}",
                                            header.windowSize, 1ull << payload_format::max_window_log));
    if (header.dictID != 0)
        report.faults.push_back("the frame needs a dictionary, which the launcher does not have");
    return report.faults.empty();
}

// One record's data, read through; false when the stream ends inside it.
// Keeps its first bytes, for the check that the first file is a PE.
bool read_record_data(stream_decoder &decoder, std::uint64_t size, std::string &data_start)
{
    std::vector<char> chunk(1 << 16);
    for (std::uint64_t left = size; left > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
        if (!decoder.read(chunk.data(), n))
            return false;
        if (data_start.size() < 4096)
            data_start.append(chunk.data(), std::min<std::size_t>(n, 4096 - data_start.size()));
        left -= n;
    }
    return true;
}

// Every record up to the end record: its name, its data, the first one a PE.
void walk_records(stream_decoder &decoder, payload_report &report)
{
    const auto read = [&](unsigned char *destination, std::size_t count) {
        return decoder.read(reinterpret_cast<char *>(destination), count);
    };
    std::map<std::u16string, std::u16string> folded_names;
    for (;;) {
        std::u16string name;
        std::uint64_t size = 0;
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
        if (const auto problem = name_problem(name))
            report.faults.push_back(fmt::format("{}: {}", shown, *problem));
        const auto [existing, inserted] = folded_names.emplace(fold_case(name), name);
        if (!inserted)
            report.warnings.push_back(fmt::format("{}: the same name as {} ignoring letter case; the later file "
                                                  "replaces the earlier one",
                                                  shown, shown_name(existing->second)));
        std::string data_start;
        if (!read_record_data(decoder, size, data_start)) {
            report.faults.push_back(fmt::format("{}: the stream ends inside the file's data", shown));
            return;
        }
        if (report.entries.empty() && !looks_like_pe(data_start))
            report.faults.push_back(fmt::format("{}: the first file, which the launcher starts, is not a PE "
                                                "executable", shown));
        report.entries.push_back({name, size});
    }
}

// What lies between the end record and the frame's end, and the frame's end itself.
void check_frame_end(stream_decoder &decoder, payload_report &report)
{
    const std::uint64_t beyond = decoder.drain();
    if (beyond > 0)
        report.warnings.push_back(fmt::format("{} bytes follow the end record inside the frame; the launcher "
                                              "never reads them", beyond));
    if (!decoder.frame_complete())
        report.faults.push_back("the frame is cut short");
}

void check_trailer(const std::string &resource, const std::string &frame, payload_report &report)
{
    const std::string trailing = frame.substr(report.frame_bytes);
    if (!trailing.empty() && trailing != payload_format::trailer(resource.size()))
        report.warnings.push_back(fmt::format("{} trailing bytes after the frame are not this packer's trailer",
                                              trailing.size()));
}

}  // namespace

payload_report inspect_payload_header(const std::string &resource)
{
    payload_report report;
    if (resource.compare(0, payload_format::magic_size, payload_format::magic, payload_format::magic_size) != 0)
        report.faults.push_back("the payload does not start with \"QJX\"");
    else
        check_frame_header(resource.substr(payload_format::magic_size, 32), report);
    return report;
}

payload_report inspect_payload(const std::string &resource)
{
    payload_report report;
    if (resource.compare(0, payload_format::magic_size, payload_format::magic, payload_format::magic_size) != 0) {
        report.faults.push_back("the payload does not start with \"QJX\"");
        return report;
    }
    const std::string frame = resource.substr(payload_format::magic_size);
    if (!check_frame_header(frame, report))
        return report;
    try {
        stream_decoder decoder(frame);
        walk_records(decoder, report);
        if (report.faults.empty())
            check_frame_end(decoder, report);
        report.content_bytes = decoder.content_bytes();
        report.frame_bytes = decoder.consumed();
    } catch (const packer_error &error) {
        report.faults.push_back(error.what());
        return report;
    }
    check_trailer(resource, frame, report);
    return report;
}

}  // namespace packer
