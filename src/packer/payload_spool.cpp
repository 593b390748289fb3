#include "payload_spool.h"

#include "names.h"
#include "output_file.h"
#include "packer_error.h"
#include "payload_format.h"
#include "pe_image.h"

#include <fmt/format.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#else
#include <unistd.h>
#endif

namespace packer {
namespace {

struct dctx_deleter {
    void operator()(ZSTD_DCtx *context) const { ZSTD_freeDCtx(context); }
};

// The record stream as the frames give it, piece by piece: each name held
// to the launcher's rules once it is whole, the first file a PE, as verify
// holds them; what follows the end record is verify's to judge.
class arriving_records {
public:
    // Why the stream cannot be a payload's, once it is known; empty until then.
    std::string take(const char *bytes, std::size_t count)
    {
        for (std::size_t at = 0; at < count;) {
            const unsigned char byte = static_cast<unsigned char>(bytes[at]);
            switch (stage_) {
            case stage::name:
                ++at;
                if (!half_) {
                    low_ = byte;
                    half_ = true;
                    break;
                }
                half_ = false;
                if (const char16_t unit = static_cast<char16_t>(low_ | byte << 8); unit != 0) {
                    name_ += unit;
                    if (name_.size() > payload_format::max_name_units)
                        return fmt::format("{}...: a record's name runs past the launcher's {} UTF-16 units",
                                           shown_text(utf16_to_utf8(name_), 80), payload_format::max_name_units);
                } else if (name_.empty()) {
                    stage_ = stage::ended;
                } else if (const auto problem = name_problem(name_)) {
                    return fmt::format("{}: {}", shown_name(name_), *problem);
                } else {
                    stage_ = stage::size;
                }
                break;
            case stage::size:
                ++at;
                left_ |= static_cast<std::uint64_t>(byte) << (8 * size_bytes_);
                if (++size_bytes_ == 8 && left_ == 0)
                    return end_of_record();
                if (size_bytes_ == 8)
                    stage_ = stage::data;
                break;
            case stage::data: {
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, count - at));
                if (first_ && head_.size() < head_bytes)
                    head_.append(bytes + at, std::min<std::size_t>(n, head_bytes - head_.size()));
                at += n;
                left_ -= n;
                if (first_ && head_.size() == head_bytes) {
                    if (std::string fault = first_file_fault(); !fault.empty())
                        return fault;
                }
                if (left_ == 0) {
                    if (std::string fault = end_of_record(); !fault.empty())
                        return fault;
                }
                break;
            }
            case stage::ended:
                return {};
            }
        }
        return {};
    }

private:
    // As much of the first file as verify looks at.
    static constexpr std::size_t head_bytes = 4096;

    // Known as soon as its head is whole (or the file ends before).
    std::string first_file_fault()
    {
        if (!looks_like_pe(head_))
            return fmt::format("{}: the first file, which the launcher starts, is not a PE executable",
                               shown_name(name_));
        first_ = false;
        return {};
    }

    std::string end_of_record()
    {
        if (first_) {
            if (std::string fault = first_file_fault(); !fault.empty())
                return fault;
        }
        first_ = false;
        name_.clear();
        left_ = 0;
        size_bytes_ = 0;
        stage_ = stage::name;
        return {};
    }

    enum class stage { name, size, data, ended } stage_ = stage::name;
    std::u16string name_;
    unsigned char low_ = 0;
    bool half_ = false;       // the low byte of a name's unit is in low_
    int size_bytes_ = 0;      // of the record's size, read so far
    std::uint64_t left_ = 0;  // the size, then the data still to come
    bool first_ = true;       // the first file, until its head is checked
    std::string head_;        // the first file's first bytes
};

// The checks of the payload, made as its bytes come: the magic byte by
// byte, the first frame's header once it is whole, then every block of
// every frame as it decodes (one frame, or independent frames and skippable
// ones) and the records it gives, and the trailer's length after them.
class arriving_payload {
public:
    explicit arriving_payload(const std::string &shown)
        : shown_(shown), context_(ZSTD_createDCtx()), decoded_(ZSTD_DStreamOutSize())
    {
        if (!context_)
            throw packer_error("zstd: cannot create a decoding context");
        // The launcher's decoder: a window of at most 128 MiB, no dictionary.
        ZSTD_DCtx_setParameter(context_.get(), ZSTD_d_windowLogMax, payload_format::max_window_log);
    }

    void take(const char *bytes, std::size_t count)
    {
        std::size_t at = 0;
        for (; at < count && seen_ < payload_format::magic_size; ++at, ++seen_) {
            if (bytes[at] != payload_format::magic[seen_])
                throw packer_error(fmt::format("{}: not a payload (it does not start with \"QJX\")", shown_));
        }
        if (!header_checked_) {
            header_.append(bytes + at, std::min<std::size_t>(count - at, ZSTD_FRAMEHEADERSIZE_MAX - header_.size()));
            check_header();
        }
        while (at < count) {
            if (stage_ == stage::in_frame) {
                at += decode(bytes + at, count - at);
            } else if (stage_ == stage::between_frames) {
                // Another frame (independent frames, an index in a skippable
                // one), or the trailer.
                next_.push_back(bytes[at++]);
                if (next_.size() < 4)
                    continue;
                const std::uint32_t magic = static_cast<unsigned char>(next_[0]) |
                                            static_cast<unsigned char>(next_[1]) << 8 |
                                            static_cast<unsigned char>(next_[2]) << 16 |
                                            static_cast<std::uint32_t>(static_cast<unsigned char>(next_[3])) << 24;
                if (magic == ZSTD_MAGICNUMBER || (magic & ZSTD_MAGIC_SKIPPABLE_MASK) == ZSTD_MAGIC_SKIPPABLE_START) {
                    stage_ = stage::in_frame;
                    decode(next_.data(), next_.size());
                } else {
                    stage_ = stage::trailer;
                    trailing_ = next_.size();
                }
                next_.clear();
            } else {
                trailing_ += count - at;
                at = count;
            }
        }
        if (trailing_ > payload_format::trailer_size)
            refuse(fmt::format("more bytes follow the frames than their {}-byte trailer; a payload read from standard "
                               "input ends there",
                               payload_format::trailer_size));
    }

    // At the end of the input: what stands there is at least the start of a payload.
    void finish() const
    {
        if (seen_ < payload_format::magic_size)
            throw packer_error(fmt::format("{}: not a payload (it does not start with \"QJX\")", shown_));
        if (!header_checked_)
            refuse("no zstd frame follows the magic");
    }

private:
    [[noreturn]] void refuse(const std::string &fault) const
    {
        throw packer_error(fmt::format("{}: the payload is damaged or would not unpack: {}", shown_, fault));
    }

    void check_header()
    {
        ZSTD_frameHeader header{};
        const std::size_t result = ZSTD_getFrameHeader(&header, header_.data(), header_.size());
        if (ZSTD_isError(result))
            refuse("no zstd frame follows the magic");
        if (result != 0)
            return;  // more of it to come
        if (header.frameType != ZSTD_frame)
            refuse("no zstd frame follows the magic");
        if (header.windowSize > (1ull << payload_format::max_window_log))
            refuse(fmt::format("the frame's window is {} bytes; the launcher's decoder takes at most {}",
                               header.windowSize, 1ull << payload_format::max_window_log));
        if (header.dictID != 0)
            refuse("the frame needs a dictionary, which the launcher does not have");
        header_checked_ = true;
    }

    // How many of the bytes the frame took.
    std::size_t decode(const char *bytes, std::size_t count)
    {
        ZSTD_inBuffer input{bytes, count, 0};
        while (input.pos < input.size) {
            ZSTD_outBuffer output{decoded_.data(), decoded_.size(), 0};
            const std::size_t result = ZSTD_decompressStream(context_.get(), &output, &input);
            if (ZSTD_isError(result))
                refuse(fmt::format("the frame does not decode: {}", ZSTD_getErrorName(result)));
            if (const std::string fault = records_.take(decoded_.data(), output.pos); !fault.empty())
                refuse(fault);
            if (result == 0) {
                stage_ = stage::between_frames;
                break;
            }
        }
        return input.pos;
    }

    const std::string &shown_;
    std::unique_ptr<ZSTD_DCtx, dctx_deleter> context_;
    std::vector<char> decoded_;   // the record stream, a piece at a time
    arriving_records records_;
    std::size_t seen_ = 0;        // bytes of the magic seen
    std::string header_;
    bool header_checked_ = false;
    enum class stage { in_frame, between_frames, trailer } stage_ = stage::in_frame;
    std::string next_;            // between frames: the next one's magic, or the trailer's start
    std::uint64_t trailing_ = 0;  // bytes after the last frame
};

}  // namespace

std::uint64_t spool_payload(const std::function<long long(char *, std::size_t)> &read,
                            const std::function<void(const char *, std::size_t)> &spool, std::uint64_t limit,
                            const std::string &shown)
{
    arriving_payload arriving(shown);
    std::vector<char> piece(ZSTD_DStreamInSize());
    std::uint64_t total = 0;
    for (;;) {
        // One byte past the limit is as far as the read goes.
        const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), limit - total + 1));
        const long long got = read(piece.data(), room);
        if (got < 0)
            throw packer_error(fmt::format("{}: reading failed", shown));
        if (got == 0)
            break;
        total += static_cast<std::uint64_t>(got);
        if (total > limit)
            throw packer_error(fmt::format("{}: more than {} bytes, the most build takes from standard input; give "
                                           "a larger payload as a file (--payload FILE)",
                                           shown, limit));
        arriving.take(piece.data(), static_cast<std::size_t>(got));
        spool(piece.data(), static_cast<std::size_t>(got));
    }
    arriving.finish();
    return total;
}

namespace {

long long read_standard_input(char *to, std::size_t count)
{
#ifdef _WIN32
    static const bool binary = _setmode(_fileno(stdin), _O_BINARY) != -1;
    (void)binary;
    return _read(0, to, static_cast<unsigned>(std::min<std::size_t>(count, 1u << 30)));
#else
    for (;;) {
        const ssize_t got = ::read(0, to, count);
        if (got >= 0 || errno != EINTR)
            return got;
    }
#endif
}

}  // namespace

void spool_standard_input(const std::filesystem::path &spool)
{
    const int fd = create_new_file(spool);
    if (fd < 0)
        throw packer_error(fmt::format("{}: cannot create the spool ({})", spool.u8string(), std::strerror(errno)));
    struct closed_after {
        int fd;
        ~closed_after() { close_new_file(fd); }
    } closing{fd};
    spool_payload(
        read_standard_input, [&](const char *bytes, std::size_t count) { write_fully(fd, bytes, count, spool); },
        max_piped_payload_bytes, "standard input");
}

}  // namespace packer
