// payload-packer: makes and checks the payload that a launcher carries.
//
//   payload-packer pack APP_FOLDER MAIN_EXECUTABLE -o PAYLOAD [--level N] [--window-log N] [--no-checksum]
//   payload-packer list PAYLOAD_OR_LAUNCHER
//   payload-packer verify PAYLOAD_OR_LAUNCHER
#include "app_folder.h"
#include "names.h"
#include "payload_inspect.h"
#include "payload_writer.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#ifdef _WIN32
#include <io.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

namespace {

int pack(const std::string &folder, const std::string &main_executable, const std::string &output,
         const packer::pack_options &options, bool quiet)
{
    const auto collected = packer::collect_app_files(std::filesystem::u8path(folder), main_executable);
    for (const auto &warning : collected.warnings)
        fmt::print(stderr, "warning: {}\n", warning);

    // Progress only on a terminal, and only for packs long enough to want it.
    const bool show_progress = !quiet && isatty(fileno(stderr));
    auto last = std::chrono::steady_clock::now();
    packer::progress_callback progress;
    if (show_progress) {
        progress = [&](std::uint64_t done, std::uint64_t total) {
            const auto now = std::chrono::steady_clock::now();
            if (now - last < std::chrono::milliseconds(250))
                return;
            last = now;
            fmt::print(stderr, "\rpacking: {:3}% ({} of {} MB)", done * 100 / total, done >> 20, total >> 20);
        };
    }
    const auto result = packer::write_payload(collected.files, std::filesystem::u8path(output), options, progress);
    if (show_progress)
        fmt::print(stderr, "\r\033[K");
    if (!quiet)
        fmt::print("{}: {} files, {} bytes packed into {} bytes ({:.2f} : 1)\n", output, collected.files.size(),
                   result.content_bytes, result.resource_bytes,
                   static_cast<double>(result.content_bytes) / static_cast<double>(result.resource_bytes));
    return 0;
}

int list(const std::string &file)
{
    const auto report = packer::inspect_payload(packer::load_payload_resource(std::filesystem::u8path(file)));
    for (const auto &entry : report.entries)
        fmt::print("{:>12}  {}\n", entry.size, packer::utf16_to_utf8(entry.name));
    for (const auto &fault : report.faults)
        fmt::print(stderr, "error: {}\n", fault);
    return report.faults.empty() ? 0 : 1;
}

int verify(const std::string &file)
{
    const auto report = packer::inspect_payload(packer::load_payload_resource(std::filesystem::u8path(file)));
    for (const auto &warning : report.warnings)
        fmt::print(stderr, "warning: {}\n", warning);
    for (const auto &fault : report.faults)
        fmt::print(stderr, "error: {}\n", fault);
    if (!report.faults.empty()) {
        fmt::print(stderr, "{}: the payload is damaged or would not unpack\n", file);
        return 1;
    }
    fmt::print("{}: ok, {} files, {} bytes of records, window {} bytes, {}\n", file, report.entries.size(),
               report.content_bytes, report.window_bytes,
               report.has_checksum ? "checksum verified" : "no checksum in the frame");
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    CLI::App app{"Makes and checks the payload that a single-file launcher carries."};
    app.require_subcommand(1);

    std::string folder, main_executable, output, file;
    packer::pack_options options;
    bool no_checksum = false, quiet = false;
    auto *pack_command = app.add_subcommand("pack", "pack an application folder into a payload resource");
    pack_command->add_option("folder", folder, "the application folder")->required();
    pack_command->add_option("main", main_executable, "the main executable, relative to the folder")->required();
    pack_command->add_option("-o,--output", output, "the payload file to write")->required();
    pack_command->add_option("--level", options.level, "zstd compression level")
        ->capture_default_str()->check(CLI::Range(1, 22));
    pack_command->add_option("--window-log", options.window_log, "zstd window log (at most 27)")
        ->capture_default_str()->check(CLI::Range(10, 27));
    pack_command->add_option("--threads", options.threads, "compression threads (0: every core)")->capture_default_str();
    pack_command->add_flag("--no-checksum", no_checksum, "leave the frame's content checksum out");
    pack_command->add_flag("-q,--quiet", quiet, "print nothing but warnings and errors");

    auto *list_command = app.add_subcommand("list", "list the files in a payload or a built launcher");
    list_command->add_option("file", file, "a payload file or a launcher .exe")->required();
    auto *verify_command = app.add_subcommand("verify", "decode a payload whole and check it");
    verify_command->add_option("file", file, "a payload file or a launcher .exe")->required();

    CLI11_PARSE(app, argc, argv);
    options.checksum = !no_checksum;
    try {
        if (*pack_command)
            return pack(folder, main_executable, output, options, quiet);
        if (*list_command)
            return list(file);
        return verify(file);
    } catch (const std::exception &error) {
        fmt::print(stderr, "payload-packer: {}\n", error.what());
        return 1;
    }
}
