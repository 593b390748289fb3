/*
 * Streams a set of application files into a payload: the magic, one zstd frame holding a header
 * and data for each file plus an end record, then a trailer. The length of the record stream is
 * summed up front and pledged to zstd, so the files must still have the sizes they were listed
 * with when their bytes are read. A frame_writer owns the compression context and counts the
 * frame's bytes, which the trailer needs once the frame is closed. The overload that takes a path
 * runs the stream overload on an output_file and commits only after it returns.
 */
#include "payload_writer.h"

#include "output_file.h"
#include "payload_format.h"
#include "record_stream.h"

#include <fmt/format.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameProgression
#include <zstd.h>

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
    // Every parameter and the pledged size are set here, before the first write, because zstd
    // fixes them when the frame starts. The stream and the hooks are held by reference and must
    // outlive the writer.
    frame_writer(std::ostream &out, const pack_options &options, std::uint64_t content_size, const pack_hooks &hooks)
        : out_(out), context_(ZSTD_createCCtx()), buffer_(ZSTD_CStreamOutSize()), hooks_(hooks), total_(content_size)
    {
        if (!context_)
            throw packer_error("zstd: cannot create a compression context");
        if (options.window_log > static_cast<int>(payload_format::max_window_log))
            throw packer_error(fmt::format("window log {} is above {}, the most the launcher's decoder accepts",
                                           options.window_log, payload_format::max_window_log));
        // hardware_concurrency may return 0 when the count is unknown. Zero workers would switch
        // zstd to its single-threaded mode, so the count is raised to at least 1.
        const unsigned threads = options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
        set(ZSTD_c_compressionLevel, options.level, "compression level");
        set(ZSTD_c_windowLog, options.window_log, "window log");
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
        // zstd stores this size in the frame header and reports an error at the end if the bytes
        // fed differ from it. It must therefore equal the sum of all the write calls.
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

}  // namespace

// Bytes reach `out` as they are made, so an exception halfway leaves a partial payload in the
// stream.
pack_result write_payload(const std::vector<app_file> &files, std::ostream &out, const pack_options &options,
                          const pack_hooks &hooks)
{
    const std::uint64_t content_size = record_stream_size(files);
    // The magic lies outside the frame, so frame_bytes does not count it and the resource size
    // adds it separately.
    out.write(payload_format::magic, payload_format::magic_size);
    frame_writer frame(out, options, content_size, hooks);
    // Memory use does not grow with file size: a file of 2.5 MiB goes through this buffer as 1
    // MiB, 1 MiB and 0.5 MiB.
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
            // The header already in the frame promises file.size bytes, so a short read cannot be
            // made good and ends the packing.
            if (static_cast<std::size_t>(in.gcount()) != want)
                throw packer_error(fmt::format("{}: the file shrank while it was packed", file.source.u8string()));
            frame.write(chunk.data(), want);
            left -= want;
        }
        // Exactly file.size bytes have been read, so one more readable byte means the file grew.
        // An empty file skips the loop and is still checked here.
        if (in.peek() != std::ifstream::traits_type::eof())
            throw packer_error(fmt::format("{}: the file grew while it was packed", file.source.u8string()));
    }
    std::string end;
    payload_format::append_end_record(end);
    frame.write(end.data(), end.size());
    frame.finish();

    pack_result result;
    result.content_bytes = content_size;
    // The trailer is built from the whole resource's size, its own length included, so this sum
    // comes first. frame_bytes is final only after finish has flushed the frame.
    result.resource_bytes = payload_format::magic_size + frame.frame_bytes() + payload_format::trailer_size;
    const std::string trailer = payload_format::trailer(result.resource_bytes);
    out.write(trailer.data(), static_cast<std::streamsize>(trailer.size()));
    return result;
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
