#include "payload_inspect.h"

#include "app_folder.h"
#include "names.h"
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

std::uint32_t u32_at(const std::string &bytes, std::uint64_t offset)
{
    if (offset + 4 > bytes.size())
        throw packer_error("the PE image is cut short");
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = value << 8 | static_cast<unsigned char>(bytes[offset + i]);
    return value;
}

std::uint16_t u16_at(const std::string &bytes, std::uint64_t offset)
{
    if (offset + 2 > bytes.size())
        throw packer_error("the PE image is cut short");
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[offset]) |
                                      static_cast<unsigned char>(bytes[offset + 1]) << 8);
}

struct section {
    std::uint32_t virtual_address, virtual_size, raw_offset, raw_size;
};

struct pe_image {
    const std::string &bytes;
    std::vector<section> sections;
    std::uint32_t resource_rva = 0;

    explicit pe_image(const std::string &image) : bytes(image)
    {
        if (!looks_like_pe(image))
            throw packer_error("not a PE executable");
        const std::uint32_t pe = u32_at(image, 0x3C);
        const std::uint16_t section_count = u16_at(image, pe + 6);
        const std::uint16_t optional_size = u16_at(image, pe + 20);
        const std::uint64_t optional = pe + 24;
        const std::uint16_t magic = u16_at(image, optional);
        const std::uint64_t directories = optional + (magic == 0x20B ? 112 : 96);
        const std::uint32_t directory_count = u32_at(image, directories - 4);
        if (directory_count > 2)
            resource_rva = u32_at(image, directories + 2 * 8);
        const std::uint64_t table = optional + optional_size;
        for (std::uint16_t i = 0; i < section_count; ++i) {
            const std::uint64_t at = table + i * 40ull;
            sections.push_back({u32_at(image, at + 12), u32_at(image, at + 8), u32_at(image, at + 20),
                                u32_at(image, at + 16)});
        }
    }

    std::uint64_t file_offset(std::uint32_t rva) const
    {
        for (const auto &s : sections) {
            const std::uint32_t extent = std::max(s.virtual_size, s.raw_size);
            if (rva >= s.virtual_address && rva - s.virtual_address < extent && rva - s.virtual_address < s.raw_size)
                return static_cast<std::uint64_t>(s.raw_offset) + (rva - s.virtual_address);
        }
        throw packer_error(fmt::format("RVA {:#x} lies in no section of the file", rva));
    }

    // The entry of directory `directory_rva` whose integer id is `id` (any id when negative).
    std::uint32_t entry(std::uint32_t directory_offset, int id) const
    {
        const std::uint64_t at = file_offset(resource_rva) + directory_offset;
        const std::uint16_t named = u16_at(bytes, at + 12);
        const std::uint16_t numbered = u16_at(bytes, at + 14);
        for (std::uint32_t i = named; i < static_cast<std::uint32_t>(named) + numbered; ++i) {
            const std::uint64_t e = at + 16 + i * 8ull;
            if (id < 0 || u32_at(bytes, e) == static_cast<std::uint32_t>(id))
                return u32_at(bytes, e + 4);
        }
        throw packer_error(id < 0 ? "an empty resource directory" : fmt::format("no resource with id {}", id));
    }
};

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

std::uint64_t le_u64(const char *bytes)
{
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = value << 8 | static_cast<unsigned char>(bytes[i]);
    return value;
}

}  // namespace

std::string pe_resource(const std::string &image, int type, int id)
{
    const pe_image pe(image);
    if (pe.resource_rva == 0)
        throw packer_error("the executable has no resources");
    const std::uint32_t by_type = pe.entry(0, type);
    const std::uint32_t by_id = pe.entry(by_type & 0x7FFFFFFF, id);
    const std::uint32_t by_language = pe.entry(by_id & 0x7FFFFFFF, -1);
    const std::uint64_t data_entry = pe.file_offset(pe.resource_rva) + by_language;
    const std::uint64_t offset = pe.file_offset(u32_at(image, data_entry));
    const std::uint32_t size = u32_at(image, data_entry + 4);
    if (offset + size > image.size())
        throw packer_error("the resource runs past the end of the file");
    return image.substr(offset, size);
}

std::string load_payload_resource(const std::filesystem::path &file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw packer_error(fmt::format("{}: cannot read", file.u8string()));
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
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

payload_report inspect_payload(const std::string &resource)
{
    payload_report report;
    if (resource.compare(0, payload_format::magic_size, payload_format::magic, payload_format::magic_size) != 0) {
        report.faults.push_back("the payload does not start with \"QJX\"");
        return report;
    }
    const std::string frame = resource.substr(payload_format::magic_size);
    ZSTD_frameHeader header{};
    const std::size_t header_result = ZSTD_getFrameHeader(&header, frame.data(), frame.size());
    if (ZSTD_isError(header_result) || header_result != 0 || header.frameType != ZSTD_frame) {
        report.faults.push_back("no zstd frame follows the magic");
        return report;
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
    if (!report.faults.empty())
        return report;

    try {
        stream_decoder decoder(frame);
        std::map<std::u16string, std::u16string> folded_names;
        for (;;) {
            std::u16string name;
            char unit[2];
            bool ended = false;
            for (;;) {
                if (!decoder.read(unit, 2)) {
                    ended = true;
                    break;
                }
                const char16_t value = static_cast<char16_t>(static_cast<unsigned char>(unit[0]) |
                                                             static_cast<unsigned char>(unit[1]) << 8);
                if (value == 0)
                    break;
                name.push_back(value);
            }
            if (ended) {
                report.faults.push_back("the record stream ends without its end record");
                break;
            }
            if (name.empty())
                break;  // the end record
            const std::string shown = utf16_to_utf8(name);
            char size_bytes[8];
            if (!decoder.read(size_bytes, 8)) {
                report.faults.push_back(fmt::format("{}: the record ends before its size", shown));
                break;
            }
            const std::uint64_t size = le_u64(size_bytes);
            if (const auto problem = name_problem(name))
                report.faults.push_back(fmt::format("{}: {}", shown, *problem));
            const auto [existing, inserted] = folded_names.emplace(fold_case(name), name);
            if (!inserted)
                report.warnings.push_back(fmt::format("{}: the same name as {} ignoring letter case; the later file "
                                                      "replaces the earlier one",
                                                      shown, utf16_to_utf8(existing->second)));
            std::string data_start;
            std::vector<char> chunk(1 << 16);
            std::uint64_t left = size;
            bool cut = false;
            while (left > 0) {
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
                if (!decoder.read(chunk.data(), n)) {
                    cut = true;
                    break;
                }
                if (data_start.size() < 4096)
                    data_start.append(chunk.data(), std::min<std::size_t>(n, 4096 - data_start.size()));
                left -= n;
            }
            if (cut) {
                report.faults.push_back(fmt::format("{}: the stream ends inside the file's data", shown));
                break;
            }
            if (report.entries.empty() && !looks_like_pe(data_start))
                report.faults.push_back(fmt::format("{}: the first file, which the launcher starts, is not a PE "
                                                    "executable", shown));
            report.entries.push_back({name, size});
        }
        if (report.faults.empty()) {
            const std::uint64_t beyond = decoder.drain();
            if (beyond > 0)
                report.warnings.push_back(fmt::format("{} bytes follow the end record inside the frame; the launcher "
                                                      "never reads them", beyond));
            if (!decoder.frame_complete())
                report.faults.push_back("the frame is cut short");
        }
        report.content_bytes = decoder.content_bytes();
        report.frame_bytes = decoder.consumed();
    } catch (const packer_error &error) {
        report.faults.push_back(error.what());
        return report;
    }

    const std::string trailing = frame.substr(report.frame_bytes);
    if (!trailing.empty() && trailing != payload_format::trailer(resource.size()))
        report.warnings.push_back(fmt::format("{} trailing bytes after the frame are not this packer's trailer",
                                              trailing.size()));
    return report;
}

}  // namespace packer
