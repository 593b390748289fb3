#include "payload_writer.h"

#include "output_file.h"
#include "payload_format.h"
#include "record_stream.h"

#include <fmt/format.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameProgression
#include <zstd.h>

#include <exception>
#include <fstream>
#include <memory>
#include <thread>

namespace fs = std::filesystem;

namespace packer {
namespace {

struct cctx_deleter {
    void operator()(ZSTD_CCtx *context) const { ZSTD_freeCCtx(context); }
};

// At window log 27 zstd's own job is 512 MiB, so a product-sized folder
// would be one job on one core. Jobs of 16 MiB (zstd's smallest at this
// window) that reload an eighth of the window (overlap log 7) keep every core
// busy for 0.5 % more bytes; the README has the measured curve.
constexpr std::uint64_t default_job_size = 16ull << 20;
constexpr int default_overlap_log = 7;
constexpr int default_solid_window_log = 25;
constexpr int default_frames_window_log = 22;

int window_log_of(const pack_options &options)
{
    if (options.window_log)
        return options.window_log;
    return options.solid ? default_solid_window_log : default_frames_window_log;
}

// zstd returns sizes and error codes in the same size_t, so a result means nothing as a size until
// it has passed through here.
void check(std::size_t result, const char *what)
{
    if (ZSTD_isError(result))
        throw packer_error(fmt::format("zstd: {}: {}", what, ZSTD_getErrorName(result)));
}

// Feeds a record stream through one compression context into one output file.
class frame_writer {
public:
    frame_writer(std::ostream &out, const pack_options &options, std::uint64_t content_size, const pack_hooks &hooks)
        : out_(out), context_(ZSTD_createCCtx()), buffer_(ZSTD_CStreamOutSize()), hooks_(hooks), total_(content_size)
    {
        if (!context_)
            throw packer_error("zstd: cannot create a compression context");
        if (window_log_of(options) > static_cast<int>(payload_format::max_window_log))
            throw packer_error(fmt::format("window log {} is above {}, the most the launcher's decoder accepts",
                                           options.window_log, payload_format::max_window_log));
        const unsigned threads = options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
        set(ZSTD_c_compressionLevel, options.level, "compression level");
        set(ZSTD_c_windowLog, window_log_of(options), "window log");
        set(ZSTD_c_checksumFlag, options.checksum ? 1 : 0, "checksum");
        // Always in jobs, one worker or many: zstd then writes the same frame
        // whatever the number of threads, so the same folder gives the same
        // bytes on a machine of one core and on one of many. A zstd built
        // without threads compresses on one core, in one piece, instead.
        if (!ZSTD_isError(ZSTD_CCtx_setParameter(context_.get(), ZSTD_c_nbWorkers, static_cast<int>(threads)))) {
            const std::uint64_t job = options.job_size ? options.job_size : default_job_size;
            set(ZSTD_c_jobSize, static_cast<int>(job), "job size");
            set(ZSTD_c_overlapLog, options.overlap_log ? options.overlap_log : default_overlap_log, "overlap log");
        }
        check(ZSTD_CCtx_setPledgedSrcSize(context_.get(), content_size), "content size");
    }

    // One call may fill the output buffer before the input is used up, so it loops. While
    // continuing, zstd's return value is only a hint and the consumed position decides; when
    // ending, 0 means that everything is flushed. The caller may reuse `data` as soon as this
    // returns.
    void write(const char *data, std::size_t size, ZSTD_EndDirective mode = ZSTD_e_continue)
    {
        ZSTD_inBuffer in = {data, size, 0};
        for (;;) {
            ZSTD_outBuffer output = {buffer_.data(), buffer_.size(), 0};
            const std::size_t left = ZSTD_compressStream2(context_.get(), &output, &in, mode);
            check(left, "compressing");
            out_.write(buffer_.data(), static_cast<std::streamsize>(output.pos));
            frame_bytes_ += output.pos;
            report_progress();
            const bool done = mode == ZSTD_e_end ? left == 0 : in.pos == in.size;
            if (done)
                return;
        }
    }

    void finish() { write(nullptr, 0, ZSTD_e_end); }
    std::uint64_t frame_bytes() const { return frame_bytes_; }

private:
    void report_progress()
    {
        if (!hooks_.progress)
            return;
        const ZSTD_frameProgression done = ZSTD_getFrameProgression(context_.get());
        hooks_.progress(pack_progress{done.consumed, total_, done.produced});
    }

    void set(ZSTD_cParameter parameter, int value, const char *what)
    {
        check(ZSTD_CCtx_setParameter(context_.get(), parameter, value), what);
    }

    std::ostream &out_;
    std::unique_ptr<ZSTD_CCtx, cctx_deleter> context_;
    std::vector<char> buffer_;
    const pack_hooks &hooks_;
    std::uint64_t total_ = 0;
    std::uint64_t frame_bytes_ = 0;
};

// Must count exactly what write_payload feeds to the frame. With no files the stream is the end
// record alone.
std::uint64_t record_stream_size(const std::vector<app_file> &files)
{
    std::uint64_t total = payload_format::end_record_size;
    for (const auto &file : files)
        total += payload_format::record_header_size(file.name.size()) + file.size;
    return total;
}

std::vector<payload_format::record_span> record_spans(const std::vector<app_file> &files)
{
    std::vector<payload_format::record_span> spans;
    for (const auto &file : files)
        spans.push_back({payload_format::record_header_size(file.name.size()), file.size});
    spans.push_back({payload_format::end_record_size, 0});
    return spans;
}

// `count` bytes of `file` from `offset`, appended to `out`; the file must
// still be as long as it was when the folder was read.
void append_file_piece(const app_file &file, std::uint64_t offset, std::uint64_t count, std::string &out)
{
    std::ifstream in(file.source, std::ios::binary);
    if (!in)
        throw packer_error(fmt::format("{}: cannot read", file.source.u8string()));
    in.seekg(static_cast<std::streamoff>(offset));
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(count));
    in.read(out.data() + at, static_cast<std::streamsize>(count));
    if (static_cast<std::uint64_t>(in.gcount()) != count)
        throw packer_error(fmt::format("{}: the file shrank while it was packed", file.source.u8string()));
    if (offset + count == file.size && in.peek() != std::ifstream::traits_type::eof())
        throw packer_error(fmt::format("{}: the file grew while it was packed", file.source.u8string()));
}

// The record stream's bytes that `entry` describes, read from the files.
std::string frame_content(const std::vector<app_file> &files, const payload_format::frame_records &entry)
{
    std::string content;
    content.reserve(static_cast<std::size_t>(entry.content_size));
    std::size_t record = entry.first_record;
    std::uint64_t offset = entry.data_offset;
    while (content.size() < entry.content_size) {
        if (record == files.size()) {
            payload_format::append_end_record(content);
            break;
        }
        const app_file &file = files[record];
        if (offset == 0)
            payload_format::append_record_header(content, file.name, file.size);
        const std::uint64_t take = std::min(file.size - offset, entry.content_size - content.size());
        append_file_piece(file, offset, take, content);
        offset += take;
        if (offset == file.size) {
            ++record;
            offset = 0;
        }
    }
    return content;
}

// One independent frame, the same bytes on any machine: one context, no
// workers, its content size in its header (so that a decoder holds no
// larger window than the frame), a window no larger than the chosen one.
std::string compress_frame(const std::string &content, const pack_options &options)
{
    std::unique_ptr<ZSTD_CCtx, cctx_deleter> context(ZSTD_createCCtx());
    if (!context)
        throw packer_error("zstd: cannot create a compression context");
    check(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, options.level), "compression level");
    check(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_windowLog, window_log_of(options)), "window log");
    check(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, options.checksum ? 1 : 0), "checksum");
    // Left unwritten beyond what the frame takes, so that only that much is held.
    const std::size_t bound = ZSTD_compressBound(content.size());
    const std::unique_ptr<char[]> frame(new char[bound]);
    const std::size_t size = ZSTD_compress2(context.get(), frame.get(), bound, content.data(), content.size());
    check(size, "compressing");
    return std::string(frame.get(), size);
}

// Each thread holds its frame's content and the frame's compressed bytes,
// about twice the group: the threads are as many as fit 1 GiB that way
// (one at least), so that large groups compress fewer frames at a time
// rather than hold gigabytes (8 MiB groups keep every core).
constexpr std::uint64_t frames_held_bytes = 1ull << 30;

unsigned threads_for_frames(unsigned wanted, std::uint64_t frame_size)
{
    const std::uint64_t fit = std::max<std::uint64_t>(1, frames_held_bytes / (2 * frame_size));
    return static_cast<unsigned>(std::min<std::uint64_t>(wanted, fit));
}

// Independent frames, compressed side by side a batch at a time (one frame
// per thread) and written in order, so that at most a batch of frames is
// held at once.
pack_result write_frames(const std::vector<app_file> &files, std::ostream &out, const pack_options &options,
                         const pack_hooks &hooks)
{
    if (options.frame_size < payload_format::min_frame_content || options.frame_size > payload_format::max_frame_content)
        throw packer_error(fmt::format("frame size {} is outside {} to {} bytes", options.frame_size,
                                       payload_format::min_frame_content, payload_format::max_frame_content));
    if (window_log_of(options) > static_cast<int>(payload_format::max_window_log))
        throw packer_error(fmt::format("window log {} is above {}, the most the launcher's decoder accepts",
                                       options.window_log, payload_format::max_window_log));
    const auto spans = record_spans(files);
    std::vector<payload_format::frame_records> entries;
    const std::string fault = payload_format::frames_over_records(spans, payload_format::group_records(spans, options.frame_size), entries);
    if (!fault.empty())
        throw packer_error("cannot cut the record stream into frames: " + fault);
    if (entries.size() > payload_format::max_frames)
        throw packer_error(fmt::format("{} frames are more than the launcher reads ({}): choose a larger --frame-size",
                                       entries.size(), payload_format::max_frames));
    std::uint64_t content_size = 0;
    for (const auto &entry : entries)
        content_size += entry.content_size;

    out.write(payload_format::magic, payload_format::magic_size);
    const unsigned threads = threads_for_frames(
        options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency()), options.frame_size);
    std::vector<std::uint64_t> compressed_sizes;
    std::uint64_t consumed = 0, produced = 0;
    std::size_t announced = 0;
    for (std::size_t batch = 0; batch < entries.size(); batch += threads) {
        const std::size_t count = std::min<std::size_t>(threads, entries.size() - batch);
        for (; announced < files.size() && announced < entries[batch + count - 1].first_record +
                                                        entries[batch + count - 1].record_count;
             ++announced)
            if (hooks.file_started)
                hooks.file_started(files[announced]);
        std::vector<std::string> compressed(count);
        std::vector<std::exception_ptr> failures(count);
        std::vector<std::thread> workers;
        for (std::size_t i = 0; i < count; ++i)
            workers.emplace_back([&, i] {
                try {
                    compressed[i] = compress_frame(frame_content(files, entries[batch + i]), options);
                } catch (...) {
                    failures[i] = std::current_exception();
                }
            });
        for (auto &worker : workers)
            worker.join();
        for (std::size_t i = 0; i < count; ++i) {
            if (failures[i])
                std::rethrow_exception(failures[i]);
            if (compressed[i].size() > UINT32_MAX)
                throw packer_error("a frame compresses to more than 4 GiB: choose a smaller --frame-size");
            out.write(compressed[i].data(), static_cast<std::streamsize>(compressed[i].size()));
            compressed_sizes.push_back(compressed[i].size());
            consumed += entries[batch + i].content_size;
            produced += compressed[i].size();
        }
        if (hooks.progress)
            hooks.progress(pack_progress{consumed, content_size, produced});
    }
    const std::string index = payload_format::frame_index_bytes(entries, compressed_sizes);
    out.write(index.data(), static_cast<std::streamsize>(index.size()));

    pack_result result;
    result.content_bytes = content_size;
    result.resource_bytes = payload_format::magic_size + produced + index.size();
    return result;
}

pack_result write_solid(const std::vector<app_file> &files, std::ostream &out, const pack_options &options,
                        const pack_hooks &hooks)
{
    const std::uint64_t content_size = record_stream_size(files);
    out.write(payload_format::magic, payload_format::magic_size);
    frame_writer frame(out, options, content_size, hooks);
    std::vector<char> chunk(1 << 20);
    for (const auto &file : files) {
        if (hooks.file_started)
            hooks.file_started(file);
        std::string header;
        payload_format::append_record_header(header, file.name, file.size);
        frame.write(header.data(), header.size());
        std::ifstream in(file.source, std::ios::binary);
        if (!in)
            throw packer_error(fmt::format("{}: cannot read", file.source.u8string()));
        std::uint64_t left = file.size;
        while (left > 0) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
            in.read(chunk.data(), static_cast<std::streamsize>(want));
            if (static_cast<std::size_t>(in.gcount()) != want)
                throw packer_error(fmt::format("{}: the file shrank while it was packed", file.source.u8string()));
            frame.write(chunk.data(), want);
            left -= want;
        }
        if (in.peek() != std::ifstream::traits_type::eof())
            throw packer_error(fmt::format("{}: the file grew while it was packed", file.source.u8string()));
    }
    std::string end;
    payload_format::append_end_record(end);
    frame.write(end.data(), end.size());
    frame.finish();

    pack_result result;
    result.content_bytes = content_size;
    result.resource_bytes = payload_format::magic_size + frame.frame_bytes() + payload_format::trailer_size;
    const std::string trailer = payload_format::trailer(result.resource_bytes);
    out.write(trailer.data(), static_cast<std::streamsize>(trailer.size()));
    return result;
}

}  // namespace

pack_result write_payload(const std::vector<app_file> &files, std::ostream &out, const pack_options &options,
                          const pack_hooks &hooks)
{
    return options.solid ? write_solid(files, out, options, hooks) : write_frames(files, out, options, hooks);
}

pack_result write_payload(const std::vector<app_file> &files, const fs::path &output, bool force,
                          const pack_options &options, const pack_hooks &hooks)
{
    output_file out(output, force);
    const pack_result result = write_payload(files, out.stream(), options, hooks);
    // An exception from the packing above leaves before this line, so an incomplete payload is not
    // committed.
    out.commit();
    return result;
}

}  // namespace packer
