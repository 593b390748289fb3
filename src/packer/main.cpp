// payload-packer: makes and checks the payload that a launcher carries.
//
//   payload-packer pack APP_FOLDER MAIN_EXECUTABLE -o PAYLOAD [--solid] [--frame-size SIZE] [--level N] [--window-log N] [-B SIZE] [--overlap-log N] [--no-checksum]
//                       [-f] [-q|-v]     (- as PAYLOAD writes to standard output)
//   payload-packer list PAYLOAD_OR_LAUNCHER
//   payload-packer verify PAYLOAD_OR_LAUNCHER
//   payload-packer identity PAYLOAD_OR_LAUNCHER [-o FILE [-f]]
//   payload-packer build APP_FOLDER MAIN_EXECUTABLE -o LAUNCHER.exe [identity, icon, splash, pack options]
//   payload-packer build --payload PAYLOAD -o LAUNCHER.exe [...]
//   payload-packer manifest [--execution-level LEVEL] [--product ...] [-o FILE [-f]]
#include "app_folder.h"
#include "bill_of_materials.h"
#include "interruption.h"
#include "launcher_build.h"
#include "launcher_manifest.h"
#include "names.h"
#include "output_file.h"
#include "packer_error.h"
#include "payload_format.h"
#include "payload_extract.h"
#include "payload_inspect.h"
#include "payload_spool.h"
#include "payload_writer.h"
#include "pe_image.h"
#include "product_identity.h"
#include "sha256.h"
#include "signing.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <functional>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <streambuf>
#include <utility>
#include <string>
#include <vector>
#ifdef _WIN32
#include <windows.h>
#include <io.h>
#include <fcntl.h>
// Microsoft's C runtime spells these two names with an underscore; the macros let on_terminal use
// one spelling on both platforms.
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

namespace {

// "1 file", "2 files".
std::string files_counted(std::size_t count)
{
    return fmt::format("{} file{}", count, count == 1 ? "" : "s");
}

// What the pack options fill in. The build command holds one of these too, so add_pack_options
// serves both commands. The strings are UTF-8 and go through u8path before they are used as paths;
// pack takes "-" as output for standard output.
struct pack_settings {
    std::string folder, main_executable, output;
    std::vector<std::string> excludes;  // globs of paths below the folder to leave out
    packer::pack_options options;
    bool force = false, quiet = false, verbose = false;
};

bool on_terminal(std::FILE *stream)
{
    return isatty(fileno(stream)) != 0;
}

// "12.3 MB": sizes in messages, in decimal megabytes as disks are sold.
std::string megabytes(std::uint64_t bytes)
{
    return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1e6);
}

// Drawn from what the compressor has consumed, not what it has been handed
// (it buffers whole jobs ahead), with the rate and the frame so far.
packer::pack_hooks progress_hooks(const pack_settings &settings, std::chrono::steady_clock::time_point start)
{
    // A hook left unset means that the event is not reported. The callers also test hooks.progress
    // afterwards to learn whether there may be a progress line to erase.
    packer::pack_hooks hooks;
    if (settings.verbose)
        hooks.file_started = [](const packer::app_file &file) {
            fmt::print(stderr, "{:>12}  {}\n", file.size, file.display_name);
        };
    // The line redraws itself in place, which would only fill a log file with control characters,
    // and with --verbose it would collide with the file names.
    if (settings.quiet || settings.verbose || !on_terminal(stderr))
        return hooks;
    // The hook outlives this function and std::function may copy it, so the time of the last
    // drawing is shared by the copies. Starting it at `start` keeps the first 200 ms silent.
    auto last = std::make_shared<std::chrono::steady_clock::time_point>(start);
    hooks.progress = [start, last](const packer::pack_progress &done) {
        const auto now = std::chrono::steady_clock::now();
        // Limits the drawing to five times a second. A total of zero, as with nothing but empty
        // files, is left out because the percentage divides by it.
        if (now - *last < std::chrono::milliseconds(200) || done.total == 0)
            return;
        *last = now;
        // 300,000,000 of 1,200,000,000 bytes consumed after 2 seconds show as 25% and 150.0 MB/s.
        // The lower bound of a millisecond below keeps the rate from dividing by zero.
        const double seconds = std::chrono::duration<double>(now - start).count();
        fmt::print(stderr, "\rpacking: {:3}%  {} of {}, {:.1f} MB/s, {} packed so far\033[K",
                   done.consumed * 100 / done.total, megabytes(done.consumed), megabytes(done.total),
                   static_cast<double>(done.consumed) / 1e6 / std::max(seconds, 1e-3), megabytes(done.produced));
    };
    return hooks;
}


// With --json, each command prints one document on standard output instead
// of its lines (its messages stay on standard error); the keys are the
// README's.
bool json_output = false;

// "console" or "windowed" for a launcher, empty for a payload file.
std::string launcher_kind(const std::string &file)
{
    // u8path takes the name as UTF-8 on Windows too, where a plain path constructor would read it
    // in the system's code page. Only the head is read, as a launcher may be far larger than what
    // its headers need.
    std::ifstream in(std::filesystem::u8path(file), std::ios::binary);
    const std::string head = packer::read_pe_head(in);
    if (!packer::looks_like_pe(head))
        return "";
    return packer::is_console_program(head) ? "console" : "windowed";
}

// A payload file gives null rather than leaving the key out, so readers of the JSON find
// "launcher" either way.
nlohmann::json launcher_json(const std::string &file)
{
    const std::string kind = launcher_kind(file);
    return kind.empty() ? nlohmann::json(nullptr) : nlohmann::json(kind);
}

void print_json(const nlohmann::json &document)
{
    // Names and signer texts may hold bytes that are not valid UTF-8, for which dump would throw
    // by default; the replace handler puts U+FFFD in their place and the document still comes out.
    fmt::print("{}\n", document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Going through a vector gives an array whatever its length: no texts print as [], and a single
// one as a list of one.
nlohmann::json json_strings(const std::vector<std::string> &texts)
{
    return nlohmann::json(texts);
}

// A launcher's fixed arguments and variables for its child, as its reports show them.
nlohmann::json arguments_json(const packer::payload_source &payload)
{
    // A payload without an identity reports an empty list, not null, so that a reader can loop
    // over it without a special case.
    return payload.identity ? nlohmann::json(payload.identity->arguments) : nlohmann::json::array();
}

nlohmann::json environment_json(const packer::payload_source &payload)
{
    return payload.identity ? nlohmann::json(payload.identity->environment) : nlohmann::json::array();
}

// "runs its child with --arg A --env N=V": the lines verify and list add.
void print_child_options(const packer::payload_source &payload)
{
    if (!payload.identity)
        return;
    for (const auto &argument : payload.identity->arguments)
        fmt::print("argument: {}\n", packer::shown_text(argument, 32768));
    for (const auto &variable : payload.identity->environment)
        fmt::print("environment: {}\n", packer::shown_text(variable, 32768));
}

// The cheap refusals come first, before the folder is walked and packed: a terminal as the target,
// then an output that check_output rejects. Exceptions from any step go up to run_packer, which
// prints them and returns 1.
int pack(const pack_settings &settings)
{
    const bool to_stdout = settings.output == "-";
    const auto output = std::filesystem::u8path(settings.output);
    if (to_stdout && on_terminal(stdout)) {
        fmt::print(stderr, "payload-packer: not writing a binary payload to a terminal\n");
        return 1;
    }
    if (!to_stdout)
        packer::check_output(output, settings.force);
    // Standard output has no path of its own, so the collector gets an empty one instead of a file
    // named "-".
    const auto collected = packer::collect_app_files(std::filesystem::u8path(settings.folder), settings.main_executable,
                                                     to_stdout ? std::filesystem::path() : output, settings.excludes);
    for (const auto &warning : collected.warnings)
        fmt::print(stderr, "warning: {}\n", warning);

    // The clock starts after the folder has been collected, so the time in the summary is that of
    // the packing alone. In build it covers collecting and signing as well.
    const auto start = std::chrono::steady_clock::now();
    const auto hooks = progress_hooks(settings, start);
    packer::pack_result result;
    if (to_stdout) {
        // Lets std::cout buffer for itself instead of passing its output through C stdio. It comes
        // before the first byte written there; the messages go to standard error and do not mix
        // with the payload.
        std::ios::sync_with_stdio(false);
        result = packer::write_payload(collected.files, std::cout, settings.options, hooks);
        std::cout.flush();
        // Tested after the flush, so that bytes still in the buffer count too: a full disk or a
        // closed pipe ends in an error, not in a short payload with exit status 0.
        if (!std::cout)
            throw packer::packer_error("writing to standard output failed");
    } else {
        result = packer::write_payload(collected.files, output, settings.force, settings.options, hooks);
    }
    if (hooks.progress)
        fmt::print(stderr, "\r\033[K");
    // The summary goes to standard error, since standard output may carry the payload. 10,000,000
    // bytes in and 4,000,000 out show as "2.50 : 1".
    if (!settings.quiet) {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        fmt::print(stderr, "{}: {}, {} bytes in, {} bytes out ({:.2f} : 1), {:.1f} s\n",
                   to_stdout ? "standard output" : settings.output, files_counted(collected.files.size()),
                   result.content_bytes,
                   result.resource_bytes,
                   static_cast<double>(result.content_bytes) / static_cast<double>(result.resource_bytes), seconds);
    }
    return 0;
}

// Each program file with what its signature says, and a summary line.
int list_signatures(const std::string &file)
{
    // One entry per program file found. The JSON branch and the lines below both count a file as
    // signed only when its signature holds, not when it merely has one.
    const auto found = packer::program_signatures(std::filesystem::u8path(file));
    std::size_t signed_count = 0, broken = 0;
    if (json_output) {
        nlohmann::json programs = nlohmann::json::array();
        for (const auto &program : found) {
            const auto &info = program.info;
            const bool holds = info.holds();
            signed_count += holds ? 1 : 0;
            programs.push_back({{"name", program.name},
                                {"state", !info.has_signature ? "unsigned" : holds ? "signed" : "damaged"},
                                {"digest_algorithm", info.digest_algorithm},
                                {"key_type", info.key_type},
                                {"signer", info.signer},
                                {"problem", info.problem}});
        }
        print_json({{"ok", true}, {"file", file}, {"programs", programs}, {"signed", signed_count},
                    {"total", found.size()}});
        return 0;
    }
    for (const auto &program : found) {
        const auto &info = program.info;
        if (!info.has_signature) {
            fmt::print("unsigned  {:8} {:4} {:30} {}\n", "-", "-", "-", program.name);
            continue;
        }
        const bool holds = info.holds();  // has a signature: the unsigned went above
        signed_count += holds ? 1 : 0;
        broken += holds ? 0 : 1;
        fmt::print("{:9} {:8} {:4} {:30} {}{}\n", holds ? "signed" : "damaged", info.digest_algorithm, info.key_type,
                   packer::shown_text(info.signer, 30), program.name, holds ? "" : ": " + info.problem);
    }
    // Five files, of which three hold, one is damaged and one is unsigned, give "3 of 5 program
    // files are signed (1 carries a signature that does not hold)".
    fmt::print("{} of {} program files are signed{}\n", signed_count, found.size(),
               broken ? fmt::format(" ({} {} a signature that does not hold)", broken, broken == 1 ? "carries" : "carry")
                      : "");
    // Damaged signatures do not change the exit status: this command reports what it finds, and a
    // script that must refuse them has to read the counts.
    return 0;
}

int list(const std::string &file)
{
    const auto payload = packer::locate_payload(std::filesystem::u8path(file));
    // Damage comes back as faults in the report, not as an exception, so the entries that could be
    // read are still listed and the faults follow them with exit status 1.
    const auto report = packer::inspect_payload(payload);
    if (json_output) {
        nlohmann::json files = nlohmann::json::array();
        for (const auto &entry : report.entries)
            files.push_back({{"name", packer::utf16_to_utf8(entry.name)}, {"size", entry.size}});
        print_json({{"ok", report.faults.empty()},
                    {"file", file},
                    {"launcher", launcher_json(file)},
                    {"arguments", arguments_json(payload)},
                    {"environment", environment_json(payload)},
                    {"files", files},
                    {"errors", json_strings(report.faults)}});
        // The faults are in the document as well; on standard error they reach whoever watches the
        // terminal while a script reads the JSON.
        for (const auto &fault : report.faults)
            fmt::print(stderr, "error: {}\n", fault);
        return report.faults.empty() ? 0 : 1;
    }
    print_child_options(payload);
    for (const auto &entry : report.entries)
        fmt::print("{:>12}  {}\n", entry.size, packer::shown_name(entry.name));
    for (const auto &fault : report.faults)
        fmt::print(stderr, "error: {}\n", fault);
    return report.faults.empty() ? 0 : 1;
}

int verify(const std::string &file)
{
    const auto payload = packer::locate_payload(std::filesystem::u8path(file));
    // Not const, because the comparison below may add a warning. That comparison reads the payload
    // again to hash it, so it is kept to undamaged payloads in cached-mode launchers that name an
    // identity.
    auto report = packer::inspect_payload(payload);
    const bool bar = payload.splash_progress_total.has_value();
    // A cached copy is found by the identity the image names, whatever it holds.
    if (report.faults.empty() && payload.identity && payload.identity->cached_mode && payload.payload_identity &&
        *payload.payload_identity != packer::hash_payload(payload).sha256)
        report.warnings.push_back(fmt::format("the payload's identity (resource {}) names another payload than the "
                                              "launcher carries: its cached copy will not be this payload's",
                                              payload_format::payload_identity_resource_id));
    // Printed before the return for faults, so a damaged payload still yields a document, with
    // "ok" false and its errors listed.
    if (json_output)
        print_json({{"ok", report.faults.empty()},
                    {"file", file},
                    {"launcher", launcher_json(file)},
                    {"splash_progress", bar},
                    {"arguments", arguments_json(payload)},
                    {"environment", environment_json(payload)},
                    {"files", report.entries.size()},
                    {"record_bytes", report.content_bytes},
                    {"window_bytes", report.window_bytes},
                    {"frames", report.frame_count},
                    {"checksum", report.has_checksum},
                    {"warnings", json_strings(report.warnings)},
                    {"errors", json_strings(report.faults)}});
    for (const auto &warning : report.warnings)
        fmt::print(stderr, "warning: {}\n", warning);
    for (const auto &fault : report.faults)
        fmt::print(stderr, "error: {}\n", fault);
    // Only faults fail the check; warnings have been printed above and leave the status at 0.
    if (!report.faults.empty()) {
        fmt::print(stderr, "{}: the payload is damaged or would not unpack\n", file);
        return 1;
    }
    const std::string kind = launcher_kind(file);
    if (!json_output)
        fmt::print("{}: ok, {}{}{}, {} bytes of records in {}, window {} bytes, {}\n", file,
                   kind.empty() ? "" : "a " + kind + " launcher, ", bar ? "a progress bar on its splash, " : "",
                   files_counted(report.entries.size()), report.content_bytes,
                   report.frame_count == 1 ? "one frame" : fmt::format("{} independent frames", report.frame_count),
                   report.window_bytes,
               report.has_checksum ? "checksum verified" : "no checksum in the frame");
    if (!json_output)
        print_child_options(payload);
    return 0;
}

// The payload's identity, which a cached-mode launcher carries: the SHA-256
// of the whole resource, in 64 lower-case hex digits.
int identity(const std::string &file, const std::string &output, bool force)
{
    // The output is checked before the payload is hashed, which reads it whole; an output that
    // cannot be written is refused without that wait.
    if (!output.empty() && output != "-")
        packer::check_output(std::filesystem::u8path(output), force);
    const auto payload = packer::locate_payload(std::filesystem::u8path(file));
    const std::string hex = packer::hash_payload(payload).sha256;
    // A mismatch is only a warning, and what gets printed or written is the computed hash, not the
    // one that the launcher names.
    if (const auto named = payload.payload_identity; named && payload.identity && payload.identity->cached_mode && *named != hex)
        fmt::print(stderr, "warning: {} names another payload identity ({}, resource {}), under which its cached copy "
                           "is found\n",
                   file, packer::shown_text(*named), payload_format::payload_identity_resource_id);
    if (json_output && (output.empty() || output == "-")) {
        print_json({{"ok", true}, {"file", file}, {"launcher", launcher_json(file)}, {"sha256", hex}});
        return 0;
    }
    if (output.empty() || output == "-") {
        fmt::print("{}\n", hex);
        return 0;
    }
    // The file gets the 64 digits alone, without the line end that the same value has on standard
    // output.
    packer::write_whole_file(std::filesystem::u8path(output), hex, force);
    // Reported only after the file has been written: a failed write throws, and run_packer prints
    // its document with "ok" false instead.
    if (json_output)
        print_json({{"ok", true}, {"file", file}, {"sha256", hex}, {"output", output}});
    return 0;
}

struct manifest_settings {
    packer::product_identity identity;  // what shapes the manifest, as build's options give it
    std::string output;                 // empty or -: standard output
    bool force = false;
};

// The manifest a build with the same options writes, as a team's own
// manifest starts from: --manifest takes it back unchanged. A build takes
// the product's default from its output's name, which is unknown here.
int print_manifest(manifest_settings settings)
{
    const bool to_file = !settings.output.empty() && settings.output != "-";
    if (to_file)
        packer::check_output(std::filesystem::u8path(settings.output), settings.force);
    // The defaults need an output name, and "App.exe" stands in for it, so a product that is not
    // given becomes "App". The settings are passed by value, so completing them does not touch the
    // caller's.
    packer::complete_identity(settings.identity, "App.exe");
    const std::string manifest = packer::launcher_manifest(settings.identity);
    if (to_file) {
        packer::write_whole_file(std::filesystem::u8path(settings.output), manifest, settings.force);
        return 0;
    }
#ifdef _WIN32
    // In text mode the C runtime would turn each \n into \r\n, and the output would differ from
    // what a build carries.
    _setmode(_fileno(stdout), _O_BINARY);  // its line ends as a build writes them
#endif
    std::fwrite(manifest.data(), 1, manifest.size(), stdout);
    // A write error may show only when the buffer is flushed, so the exit status rests on the
    // flush.
    return std::fflush(stdout) == 0 ? 0 : 1;
}

// What the build command's options fill in. The payload comes either from pack.folder and
// pack.main_executable or from payload_file, where "-" means standard input; an empty payload_file
// means that a folder is packed.
struct build_settings {
    pack_settings pack;
    packer::build_request request;
    std::string payload_file;
    // Matters only for a payload given with --payload. run_packer sets it from the opposite flag,
    // --no-verify, after parsing.
    bool verify_payload = true;
    bool payload_after_image = false;  // even when the payload would fit in the image
    std::string sign_command;          // the team's signing command, {file} for the file; empty: none
    bool sign_payload = false;         // sign the payload's unsigned program files too
    std::vector<std::string> resign;   // program files the team changed on purpose: signed anew
    bool allow_unsigned = false;       // no warning about unsigned program files
    std::string sbom_file;             // the bill of materials to write; empty: none
    bool console = false, windowed = false;  // the launcher's subsystem asked for; neither: the main file's
};

// Signing's progress, drawn as pack's is: only on a terminal.
std::function<void(std::size_t, std::size_t)> signing_progress(const pack_settings &settings)
{
    // An empty function tells the signer that there is nothing to call. The rules are those of the
    // packing line, except that --verbose does not turn this one off.
    if (settings.quiet || !on_terminal(stderr))
        return {};
    return [](std::size_t done, std::size_t total) {
        fmt::print(stderr, "\rsigning: {} of {} program files\033[K", done, total);
        // The last call erases the line, so no caller has to clean up after the signing as it does
        // after the packing.
        if (done == total)
            fmt::print(stderr, "\r\033[K");
    };
}

// A payload given to build is checked as verify checks it (unless told not
// to), so that no launcher is written that could not unpack.
// Its files' data bytes go to `data_bytes`; a splash's progress bar needs
// them, and so a whole decode even without the payload's check.
packer::payload_source checked_payload(const build_settings &settings, const std::filesystem::path &file,
                                       std::uint64_t &data_bytes)
{
    // Standard input has been spooled to a scratch file by now; messages name the source the user
    // gave, not that file.
    const std::string shown = settings.payload_file == "-" ? "standard input" : settings.payload_file;
    // The error_code overload does not throw for a path that cannot be examined. Such a path goes
    // on to the magic test, where the bytes stay zero and the file is refused as no payload.
    std::error_code error;
    if (std::filesystem::is_directory(file, error))
        throw packer::packer_error(fmt::format("{}: is a folder; a payload must be a file", shown));
    // Zeroed first, so a file shorter than the magic leaves zeros behind and does not match. The
    // test also keeps out a finished launcher, which locate_payload would take but which is no
    // bare payload.
    char magic[payload_format::magic_size] = {};
    std::ifstream(file, std::ios::binary).read(magic, sizeof magic);
    if (!std::equal(magic, magic + sizeof magic, payload_format::magic))
        throw packer::packer_error(fmt::format("{}: not a payload (it does not start with \"QJX\")",
                                               shown));
    const packer::payload_source payload = packer::locate_payload(file);
    const auto report = settings.verify_payload || settings.request.identity.splash_progress
                            ? packer::inspect_payload(payload)
                            : packer::inspect_payload_header(payload);
    // Only the first fault is quoted, since one is enough to refuse the payload; the verify
    // command prints the full list.
    if (!report.faults.empty())
        throw packer::packer_error(fmt::format("{}: the payload is damaged or would not unpack: {}{}",
                                               shown, report.faults.front(),
                                               report.faults.size() > 1 ? " (and more; verify lists them)" : ""));
    for (const auto &warning : report.warnings)
        fmt::print(stderr, "warning: {}\n", warning);
    // After a header check alone this number has no decode behind it. That does no harm, because
    // build uses it only for a splash's progress bar, and asking for that bar forces the full
    // decode above.
    data_bytes = report.data_bytes;
    return payload;
}

packer::signing_options signing_options(const build_settings &settings)
{
    return {settings.sign_command, settings.pack.verbose};
}

// Authenticode's certificate table lies at a 32-bit offset.
constexpr std::uint64_t largest_signable_bytes = 0xFFFFFFFFull;

// The launcher in one of its two layouts: a payload up to the threshold (and
// not asked otherwise) inside the image, as a resource; a larger one after
// the image, copied from where it lies in pieces, so that the packer never
// holds it whole.
std::uint64_t write_launcher(const packer::launcher_parts &parts, const packer::payload_source &payload,
                             const std::filesystem::path &output, const build_settings &settings,
                             packer::signing_folder *signing)
{
    // A launcher to sign is made in the signing folder, where the command
    // sees a name of the packer's own.
    packer::output_file out = signing ? packer::output_file(output, settings.pack.force, signing->fresh_name(".exe"))
                                      : packer::output_file(output, settings.pack.force);
    std::uint64_t written = 0;
    // A payload of exactly the threshold still goes inside the image. The build function repeats
    // this condition for its reports, so a change here has to be made there as well.
    if (!settings.payload_after_image && payload.length <= payload_format::overlay_threshold) {
        // The one place where the payload is held whole in memory; the threshold above bounds its
        // size.
        std::string bytes(static_cast<std::size_t>(payload.length), '\0');
        if (!bytes.empty())
            payload.read(0, bytes.data(), bytes.size());
        const std::string image = packer::build_launcher(parts, std::move(bytes));
        out.stream().write(image.data(), static_cast<std::streamsize>(image.size()));
        written = image.size();
    } else {
        // Asked only in this branch, because a payload inside the image is part of the file that
        // Windows maps, whereas one behind the image is read from the file later.
        if (!packer::template_reads_payload_digest(parts.template_image))
            fmt::print(stderr, "warning: the launcher template predates the payload's digest: a launcher whose file "
                               "is replaced while it starts would unpack the other file's payload\n");
        // The image is written before the payload, yet its checksum and its digest cover the
        // payload. So the payload is read twice, once here for hash and word sum and once below
        // for the copy, and must not change in between.
        const packer::payload_hashes hashes = packer::hash_payload(payload);
        // The list is made only for cached mode, where launches of one version share a folder;
        // otherwise the image gets an empty one.
        const std::string files = packer::names_one_folder_per_version(parts.identity.target_template)
                                      ? packer::payload_file_list(payload)
                                      : std::string();
        const std::string image =
            packer::build_launcher_image(parts, {payload.length, hashes.sha256, hashes.words, files});
        // Tested before the copy, so that a launcher that cannot be signed is refused without
        // writing gigabytes first.
        if (signing && image.size() + payload.length > largest_signable_bytes)
            throw packer::packer_error(fmt::format(
                "{} would be {} bytes; a signature's certificate table lies at a 32-bit offset, so a launcher over "
                "4 GiB cannot be signed: build it without --sign-command",
                settings.pack.output, image.size() + payload.length));
        out.stream().write(image.data(), static_cast<std::streamsize>(image.size()));
        // Pieces of 1 MiB; the last may be shorter. A payload of 2.5 MiB goes out in three: 1, 1
        // and 0.5 MiB.
        std::vector<char> piece(1 << 20);
        for (std::uint64_t at = 0; at < payload.length;) {
            const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), payload.length - at));
            payload.read(at, piece.data(), count);
            out.stream().write(piece.data(), static_cast<std::streamsize>(count));
            at += count;
        }
        written = image.size() + payload.length;
        // With a signing command this size was refused above, so only an unsigned launcher gets
        // here, and for that the size is a note and not an error.
        if (written > largest_signable_bytes && !settings.pack.quiet)
            fmt::print(stderr, "note: {} is {} bytes; a signature's certificate table lies at a 32-bit offset, so a "
                               "launcher over 4 GiB cannot be signed (it runs unsigned)\n",
                       settings.pack.output, written);
    }
    if (!signing) {
        out.commit(true);
        return written;
    }
    // Signed last, after the checksum, before it is put in place.
    out.commit(true, [&](const std::filesystem::path &partial) {
        // The command works on the partial file, while messages name the output the user asked
        // for.
        packer::sign_file(signing_options(settings), partial, settings.pack.output);
        // Signing appends a certificate table, so the size counted while writing no longer holds
        // and is read from the file again.
        written = std::filesystem::file_size(partial);
    });
    return written;
}

// The bill of materials of the finished launcher: its payload read back
// from the launcher itself, so that it lists what ships.
void write_bill_of_materials(const build_settings &settings, const packer::launcher_parts &parts,
                             const std::filesystem::path &output, const std::string &launcher_sha256, bool cached)
{
    packer::launcher_materials materials;
    materials.file_name = output.filename().u8string();
    materials.sha256 = launcher_sha256;
    materials.identity = parts.identity;
    materials.cached_mode = cached;
    materials.template_sha256 = packer::sha256_hex(parts.template_image);
    // The newest format is asked for first, then the one before it; a template that reads neither
    // counts as format 1. The choice follows what the template can read, not what this build
    // happens to use.
    const std::string marker = packer::template_reads_child_options(parts.template_image) ? payload_format::template_marker
                               : packer::template_reads_identity_options(parts.template_image)
                                   ? payload_format::template_marker_format_2
                                   : payload_format::template_marker_format_1;
    // Keeps what follows the comma and the blank of the marker, the same part that --version
    // prints.
    materials.template_identity = marker.substr(marker.find(", ") + 2);
    materials.packer_version = PACKER_VERSION;
    // The time is set only from this variable and never from the clock, so two builds of the same
    // inputs do not differ by the moment they ran.
    if (const char *epoch = std::getenv("SOURCE_DATE_EPOCH"); epoch && *epoch) {
        const std::time_t seconds = static_cast<std::time_t>(std::strtoll(epoch, nullptr, 10));
        // The text is always UTC and needs 20 characters and a terminator for four-digit years:
        // 86400 gives "1970-01-02T00:00:00Z".
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&seconds));
        materials.timestamp = text;
    }
    materials.files = packer::payload_materials(packer::locate_payload(output));
    packer::write_whole_file(std::filesystem::u8path(settings.sbom_file), packer::cyclonedx_document(materials),
                             settings.pack.force);
}

// Everything is read and checked first: a refusal comes before minutes of
// packing. A folder is packed into a scratch file beside the output, never
// into memory.
int build(build_settings &settings)
{
    const auto output = std::filesystem::u8path(settings.pack.output);
    packer::check_output(output, settings.pack.force);
    const auto folder = output.parent_path();
    // An output without a folder part has an empty parent path, which means the current directory
    // and needs no test.
    if (!folder.empty() && !std::filesystem::is_directory(folder)) {
        fmt::print(stderr, "payload-packer: {}: the folder {} does not exist\n", settings.pack.output, folder.u8string());
        return 1;
    }
    settings.request.output_file_name = output.filename().u8string();
    const std::string extension = output.extension().u8string();
    // The extension includes its dot, so ".exe" has size 4. Setting bit 0x20 turns an ASCII
    // capital into its small letter ('E' 0x45 into 'e' 0x65), so ".EXE" passes too. Another ending
    // only brings a warning.
    if (extension.size() != 4 || (extension[1] | 0x20) != 'e' || (extension[2] | 0x20) != 'x' || (extension[3] | 0x20) != 'e')
        fmt::print(stderr, "warning: {} does not end in .exe: Windows starts a program only by that extension\n",
                   settings.pack.output);
    // Needs output_file_name from above, because names left out on the command line default to the
    // output's. It runs before any packing, so a bad icon, manifest or template is found early.
    packer::launcher_parts parts = packer::prepare_launcher(settings.request);
    for (const auto &warning : parts.warnings)
        fmt::print(stderr, "warning: {}\n", warning);
    // These combinations depend on several options at once and are refused here, before the
    // scratch folders are made and the payload is read or packed.
    if (!settings.sign_command.empty())
        packer::check_sign_command(settings.sign_command);
    else if (settings.sign_payload)
        throw packer::packer_error("--sign-payload signs with --sign-command, which is missing");
    if (!settings.pack.excludes.empty() && !settings.payload_file.empty())
        throw packer::packer_error("--exclude leaves files of a folder out; a payload given with --payload is taken "
                                   "as it is");
    if (settings.sign_payload && !settings.payload_file.empty())
        throw packer::packer_error("--sign-payload signs an application folder's files; a payload given with "
                                   "--payload is taken as it is");

    const auto start = std::chrono::steady_clock::now();
    // Declared in this scope because the payload may lie in the scratch file or in the spool, and
    // write_launcher reads it from there. `payload` is declared after them and so is destroyed
    // before them.
    std::optional<packer::output_file> scratch;
    std::optional<packer::signing_folder> signing, spool_folder;
    if (!settings.sign_command.empty())
        signing.emplace();
    packer::payload_source payload;
    std::size_t file_count = 0;
    std::uint64_t data_bytes = 0;
    if (settings.payload_file == "-") {
        // Standard input (what pack -o - writes), checked as it arrives, into
        // a spool of the packer's own scratch folder.
        spool_folder.emplace("spool");
        // The spooled file is then treated like a payload named on the command line, since
        // checking and copying need to read it more than once and a pipe cannot be read again.
        const std::filesystem::path spool = spool_folder->fresh_name(".bin");
        packer::spool_standard_input(spool);
        payload = checked_payload(settings, spool, data_bytes);
    } else if (!settings.payload_file.empty()) {
        payload = checked_payload(settings, std::filesystem::u8path(settings.payload_file), data_bytes);
    } else {
        const auto collected = packer::collect_app_files(std::filesystem::u8path(settings.pack.folder),
                                                         settings.pack.main_executable, output, settings.pack.excludes);
        for (const auto &warning : collected.warnings)
            fmt::print(stderr, "warning: {}\n", warning);
        file_count = collected.files.size();
        for (const auto &file : collected.files)
            data_bytes += file.size;  // the packing refuses a file whose size changes
        // A copy that signing may work on, as `collected` is const.
        std::vector<packer::app_file> files = collected.files;
        if (settings.sign_payload) {
            // `signing` holds a value here: --sign-payload without --sign-command was refused
            // above, and the command is what creates the folder.
            const auto resigned =
                packer::sign_program_files(files, signing_options(settings), *signing, settings.pack.options.threads,
                                           settings.resign, signing_progress(settings.pack));
            if (!resigned.empty() && !settings.pack.quiet)
                fmt::print(stderr, "signed anew, as --resign asks, {} program file{} whose signature did not hold: {}\n",
                           resigned.size(), resigned.size() == 1 ? "" : "s", fmt::join(resigned, ", "));
        } else if (!settings.allow_unsigned) {
            const auto count = packer::count_program_files(files);
            // Files whose signature holds and files whose signature is broken are both taken off:
            // of 10 programs with 6 holding and 1 broken, 3 are unsigned.
            const std::size_t unsigned_count = count.programs - count.holding - count.broken;
            if (unsigned_count > 0 || count.broken > 0)
                fmt::print(stderr, "warning: {} of {} program files are unsigned{}; Smart App Control blocks them: "
                                   "--sign-payload{}\n",
                           unsigned_count, count.programs,
                           count.broken == 0 ? std::string()
                                             : fmt::format(", {} {} a signature that does not hold (first: {})",
                                                           count.broken, count.broken == 1 ? "has" : "have",
                                                           count.first_broken),
                           count.broken == 0 ? "" : " (and the vendor's own file back, or --resign NAME for one your "
                                                    "team changed on purpose)");
        }
        const auto hooks = progress_hooks(settings.pack, start);
        scratch.emplace(packer::output_file::scratch_beside(output));
        packer::write_payload(files, scratch->stream(), settings.pack.options, hooks);
        // locate_payload opens the file anew by its path, so bytes still in the stream's buffer
        // would be missing from what it reads.
        scratch->flush();
        if (hooks.progress)
            fmt::print(stderr, "\r\033[K");
        payload = packer::locate_payload(scratch->partial_path());
    }
    // A console program gets a console launcher, which a Command Prompt
    // waits for and whose console its child shares; a GUI one a GUI launcher.
    parts.console = settings.console ||
                    (!settings.windowed && packer::is_console_program(packer::first_record_head(payload, 4096)));
    // The total is known only once the payload has been packed or decoded, and it has to be in the
    // identity before write_launcher builds the image from it.
    if (parts.identity.splash_progress)
        parts.identity.splash_progress_bytes = data_bytes;
    const std::uint64_t launcher_bytes = write_launcher(parts, payload, output, settings, signing ? &*signing : nullptr);
    // Must stay the same condition as in write_launcher, or the report would name the wrong
    // layout.
    const bool after_image = settings.payload_after_image || payload.length > payload_format::overlay_threshold;
    const bool cached = packer::names_one_folder_per_version(parts.identity.target_template);
    // Hashed after the launcher is in place, as signing changes its bytes, and only when the JSON
    // or the bill of materials will use it, since that reads the whole file.
    std::string launcher_sha256;
    if (json_output || !settings.sbom_file.empty())
        launcher_sha256 = packer::file_sha256(output);
    // Comes after the launcher has been put in place, because the payload's files are read back
    // from it.
    if (!settings.sbom_file.empty())
        write_bill_of_materials(settings, parts, output, launcher_sha256, cached);
    // For cached mode the identity is computed from the payload inside the finished launcher; a
    // per-run launcher reports an empty string there.
    if (json_output)
        print_json({{"ok", true},
                    {"output", settings.pack.output},
                    {"bytes", launcher_bytes},
                    {"sha256", launcher_sha256},
                    {"product", parts.identity.product},
                    {"version", parts.identity.version},
                    {"mode", cached ? "cached" : "per-run"},
                    {"launcher", parts.console ? "console" : "windowed"},
                    {"payload_bytes", payload.length},
                    {"payload_after_image", after_image},
                    {"payload_identity", cached ? packer::hash_payload(packer::locate_payload(output)).sha256 : ""},
                    {"splash_progress", parts.identity.splash_progress},
                    {"arguments", parts.identity.arguments},
                    {"environment", parts.identity.environment},
                    {"sbom", settings.sbom_file}});
    // --quiet drops this summary but not the JSON, which goes to standard output on its own
    // condition.
    if (!settings.pack.quiet) {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        fmt::print(stderr, "{}: {} {} {}, payload {} bytes{}, {} launcher {} bytes, {:.1f} s\n", settings.pack.output,
                   parts.identity.product, parts.identity.version,
                   settings.payload_file.empty() ? fmt::format("({})", files_counted(file_count)) : "(payload as given)",
                   payload.length,
                   settings.payload_after_image || payload.length > payload_format::overlay_threshold
                       ? " after the image"
                       : "",
                   parts.console ? "console" : "windowed", launcher_bytes, seconds);
    }
    return 0;
}

void add_pack_options(CLI::App *command, pack_settings &settings, bool &no_checksum)
{
    command->add_flag("-f,--force", settings.force, "overwrite an existing output");
    command->add_option("--level", settings.options.level, "zstd compression level")
        ->capture_default_str()->check(CLI::Range(1, 22));
    // No default is captured for the help, because it depends on --solid. The upper limit of 27
    // stands for 2^27 bytes, which is 128 MiB.
    command->add_option("--window-log", settings.options.window_log,
                        "zstd window log (at most 27, the launcher's 128 MiB; default 22 in frames, 25 with --solid)")
        ->check(CLI::Range(10, 27));
    command->add_option("--threads", settings.options.threads, "compression threads (0: every core)")
        ->capture_default_str();
    command->add_flag("--solid", settings.options.solid,
                      "the record stream as one frame: the smallest payload, unpacked on one core");
    // AsSizeValue(false) counts in powers of 1024 even for plain suffixes, so 16M means 16,777,216
    // bytes.
    command->add_option("--frame-size", settings.options.frame_size,
                        "bytes of records in each independent frame, e.g. 16M (default 8 MiB; not with --solid)")
        ->transform(CLI::AsSizeValue(false));
    command->add_option("-B,--block-size", settings.options.job_size,
                             "with --solid, bytes each thread compresses as one job, e.g. 64M (default 16 MiB)")
        ->transform(CLI::AsSizeValue(false));
    command->add_option("--overlap-log", settings.options.overlap_log,
                             "how much of the window each job reloads, 1 (none) to 9 (all; default 7, an eighth)")
        ->check(CLI::Range(1, 9));
    command->add_flag("--no-checksum", no_checksum, "leave the frame's content checksum out");
    command->add_option("--exclude", settings.excludes,
                        "leave out files as a gitignore line would: a name alone at any depth (a folder with all "
                        "below it), a path with / or \\ from the folder's top; * and ? within a name, ** across "
                        "names; letter case ignored; repeatable; one that matches no file is refused");
    auto *quiet = command->add_flag("-q,--quiet", settings.quiet, "print nothing but warnings and errors");
    command->add_flag("-v,--verbose", settings.verbose, "name each file as it is packed")->excludes(quiet);

}

// The options write straight into the request. Those left out keep the identity's initial values,
// and the defaults that depend on other names are worked out after parsing.
void add_identity_options(CLI::App *command, packer::build_request &request)
{
    auto &identity = request.identity;
    command->add_option("--product", identity.product, "product name (default: the output's name)");
    command->add_option("--company", identity.company, "company (default: the product)");
    command->add_option("--version", identity.version, "version: one to four numbers, such as 1.2.3")
        ->capture_default_str();
    command->add_option("--description", identity.description, "file description (default: the product)");
    command->add_option("--copyright", identity.copyright, "copyright notice (default: none)");
    command->add_option("--internal-name", identity.internal_name, "the version block's internal name (default: the output's name without .exe)");
    command->add_option("--original-filename", identity.original_filename,
                        "the version block's original file name (default: the output's file name)");
    auto *manifest_name = command->add_option("--manifest-name", identity.manifest_name,
                                              "the manifest's assembly name (default: Company.Product)");
    command->add_option("--target-template", identity.target_template,
                        "where the launcher unpacks; without {PID} and {TIME}: cached mode, one folder per version")
        ->capture_default_str();
    auto *level = command->add_option("--execution-level", identity.execution_level,
                                      "what the manifest asks Windows for: asInvoker, highestAvailable or "
                                      "requireAdministrator")
                      ->capture_default_str();
    // A manifest of the team's own already states the assembly name and the execution level, so
    // giving either option beside it would be a contradiction and is refused by the parser.
    command->add_option("--manifest", request.manifest_file,
                        "the team's own manifest, carried as it is once checked (it must depend on Common "
                        "Controls 6 and declare no DPI awareness; payload-packer manifest prints the packer's own)")
        ->excludes(manifest_name)
        ->excludes(level);
    command->add_option("--icon", request.icon_file, "the icon: an .ico, or a PNG drawn into six sizes (default: none)");
    command->add_option("--splash", request.splash_file, "the splash image, a PNG (default: none)");
    command->add_flag("--splash-progress", request.identity.splash_progress,
                      "a thin bar along the splash's bottom edge shows the unpacking's progress (needs --splash)");
    // An option bound to a vector would otherwise take the words after it as further values. With
    // this, "--arg a folder" gives one argument and leaves "folder" to the positional options.
    command->add_option("--arg", request.identity.arguments,
                        "a fixed argument of the child, after its element 0 and before the caller's (repeatable); "
                        "{APP_DIR} stands for the folder the launcher unpacked into")
        ->allow_extra_args(false);
    command->add_option("--env", request.identity.environment,
                        "NAME=VALUE: a variable set for the child (repeatable); {APP_DIR} as for --arg")
        ->allow_extra_args(false);
    command->add_option("--template", request.template_file,
                        "the launcher template to start from (default: the one this packer carries)");
}

// Offers just the identity options that shape the manifest. The command is returned so that
// run_packer can ask after parsing whether it was the one given.
CLI::App *add_manifest_command(CLI::App &app, manifest_settings &settings)
{
    auto &identity = settings.identity;
    auto *command = app.add_subcommand("manifest", "print the manifest that build writes, a start for --manifest "
                                                   "(which takes it back unchanged)");
    command->add_option("--product", identity.product, "product name (default: App)");
    command->add_option("--company", identity.company, "company (default: the product)");
    command->add_option("--version", identity.version, "version: one to four numbers")->capture_default_str();
    command->add_option("--description", identity.description, "description (default: the product)");
    command->add_option("--manifest-name", identity.manifest_name, "the assembly name (default: Company.Product)");
    command->add_option("--execution-level", identity.execution_level,
                        "asInvoker, highestAvailable or requireAdministrator")
        ->capture_default_str();
    command->add_option("-o,--output", settings.output, "write it to this file instead");
    command->add_flag("-f,--force", settings.force, "overwrite an existing output");
    return command;
}

// A command line the packer cannot read; refusals and failures end with 1.
constexpr int usage_status = 2;

// Must name the same commands as run_packer registers: one added only there would be turned away
// here before CLI11 could parse it.
constexpr const char *commands[] = {"pack", "list", "verify", "identity", "build", "extract", "manifest"};

// Before CLI11 sees it: a first word that is no option and no command.
bool unknown_command(int argc, char **argv)
{
    // No word at all, or an option such as --help, is left to CLI11; the count is tested first
    // because argv[1] is null when there is no argument.
    if (argc < 2 || argv[1][0] == '-')
        return false;
    for (const char *command : commands) {
        if (std::strcmp(argv[1], command) == 0)
            return false;
    }
    fmt::print(stderr, "payload-packer: unknown command '{}'; the commands are pack, build, list, verify, identity, extract "
               "and manifest\n",
               argv[1]);
    return true;
}

}  // namespace

// Exit status 0 on success, 1 on a refusal or failure, 2 on a usage error.
int run_packer(int argc, char **argv)
{
    packer::handle_interruptions();
    CLI::App app{"Makes and checks the payload that a single-file launcher carries.", "payload-packer"};
    // Exactly one command has to be given. The dispatch at the end relies on this when it takes
    // verify as the remaining case.
    app.require_subcommand(1);
    // The release, and which launcher templates it takes: those of its identity format.
    const std::string marker = payload_format::template_marker;
    app.set_version_flag("--version", fmt::format("payload-packer {}, for launcher templates of {}", PACKER_VERSION,
                                                  marker.substr(marker.find(", ") + 2)));

    // One variable serves list, verify, identity and extract, as only one command runs;
    // no_checksum is shared by pack and build in the same way.
    std::string file;
    pack_settings settings;
    bool no_checksum = false;
    auto *pack_command = app.add_subcommand("pack", "pack an application folder into a payload resource");
    pack_command->add_option("folder", settings.folder, "the application folder")->required();
    pack_command->add_option("main", settings.main_executable, "the main executable, relative to the folder")
        ->required();
    pack_command->add_option("-o,--output", settings.output, "the payload file to write; - for standard output")
        ->required();
    add_pack_options(pack_command, settings, no_checksum);

    build_settings building;
    auto *build_command = app.add_subcommand("build", "pack an application folder into a finished launcher .exe");
    // Neither of these is marked as required, because --payload can take their place; that one of
    // the two ways was chosen is tested after parsing.
    auto *folder = build_command->add_option("folder", building.pack.folder, "the application folder");
    auto *main_executable = build_command->add_option("main", building.pack.main_executable,
                                                      "the main executable, relative to the folder");
    build_command->add_option("-o,--output", building.pack.output, "the launcher to write, such as app.exe")->required();
    auto *payload = build_command->add_option("--payload", building.payload_file,
                                              "a payload that pack wrote, written as it is instead of a folder (- "
                                              "for standard input)");
    folder->excludes(payload);
    bool no_verify = false;
    build_command->add_option("--sign-command", building.sign_command,
                              "the team's signing command; {file} stands for the file it signs in place (quoted "
                              "for the shell); the finished launcher is signed last");
    auto *sign_payload = build_command->add_flag(
        "--sign-payload", building.sign_payload,
        "with --sign-command: sign copies of the folder's unsigned program files before packing");
    // Each use takes exactly one name and repeated uses add up, so the option does not swallow the
    // folder or the main executable that may follow it.
    build_command
        ->add_option("--resign", building.resign,
                     "with --sign-payload: a program file your team changed on purpose after its vendor signed it "
                     "(its name in the payload, such as lib\\vendor.dll), signed anew with your key; repeatable")
        ->type_size(1)
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->needs(sign_payload);
    auto *console_flag = build_command->add_flag(
        "--console", building.console,
        "a console launcher, whatever the main file is (the default for a console program): a Command Prompt waits for it");
    build_command->add_flag("--windowed", building.windowed,
                            "a GUI launcher, whatever the main file is (the default for a GUI program)")
        ->excludes(console_flag);
    build_command->add_option("--sbom", building.sbom_file,
                              "also write the launcher's bill of materials (CycloneDX 1.5 JSON) to this file");
    build_command->add_flag("--allow-unsigned", building.allow_unsigned,
                            "no warning about program files that are unsigned or whose signature does not hold");
    build_command->add_flag("--payload-after-image", building.payload_after_image,
                            "put the payload after the image (the file's overlay) whatever its size; payloads over "
                            "256 MiB always go there");
    build_command->add_flag("--no-verify", no_verify, "with --payload: check its magic and frame header only, without "
                                                      "decoding it whole")->needs(payload);
    // With this, a main executable implies a folder, so the test after parsing need only look at
    // the main executable.
    main_executable->needs(folder);
    add_identity_options(build_command, building.request);
    add_pack_options(build_command, building.pack, no_checksum);
    auto *list_command = app.add_subcommand("list", "list the files in a payload or a built launcher");
    list_command->add_option("file", file, "a payload file, a launcher .exe (or, with --signatures, an application "
                                           "folder)")->required();
    bool signatures = false;
    list_command->add_flag("--signatures", signatures,
                           "each program file with its signature: signed or not, digest, key, signer");
    auto *verify_command = app.add_subcommand("verify", "decode a payload whole and check it");
    verify_command->add_option("file", file, "a payload file or a launcher .exe")->required();
    std::string identity_output;
    auto *identity_command = app.add_subcommand("identity", "print the payload's identity (its SHA-256)");
    identity_command->add_option("file", file, "a payload file or a launcher .exe")->required();
    identity_command->add_option("-o,--output", identity_output, "write it to this file instead");
    bool identity_force = false;
    identity_command->add_flag("-f,--force", identity_force, "overwrite an existing output");
    std::string extract_folder;
    bool extract_quiet = false;
    auto *extract_command = app.add_subcommand("extract", "write a payload's or launcher's files back into a folder");
    extract_command->add_option("file", file, "a payload file or a launcher .exe")->required();
    extract_command->add_option("folder", extract_folder, "the folder to write them into: new or empty")->required();
    extract_command->add_flag("-q,--quiet", extract_quiet, "print nothing but errors");

    manifest_settings manifest;
    auto *manifest_command = add_manifest_command(app, manifest);

    // The four commands bind the same global, which print paths deep below read without having it
    // passed to them.
    for (auto *command : {build_command, list_command, verify_command, identity_command})
        command->add_flag("--json", json_output, "print one JSON document on standard output (keys: see the README)");

    // Has to precede the parse, so that a mistyped command gets this message naming the valid
    // ones.
    if (unknown_command(argc, argv))
        return usage_status;
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &error) {
        // CLI11 reports --help and --version as exceptions too, with exit code 0. exit prints the
        // fitting text, and CLI11's various error codes all become the one usage status.
        return app.exit(error) == 0 ? 0 : usage_status;
    }
    // The flags are negative and the settings positive, so both are turned round here, after
    // parsing has given the flags their final values.
    settings.options.checksum = !no_checksum;
    try {
        // A command converts to true when it was given on the command line.
        if (*pack_command)
            return pack(settings);
        if (*build_command) {
            // The parser's rules cannot say "a folder with its main executable, or else a
            // payload", so this is tested by hand.
            if (building.payload_file.empty() && building.pack.main_executable.empty())
                throw CLI::RequiredError("build needs an application folder and its main executable, or --payload");
            building.pack.options.checksum = !no_checksum;
            building.verify_payload = !no_verify;
            return build(building);
        }
        if (*list_command)
            return signatures ? list_signatures(file) : list(file);
        if (*identity_command)
            return identity(file, identity_output, identity_force);
        if (*manifest_command)
            return print_manifest(manifest);
        if (*extract_command) {
            const auto done = packer::extract_payload(std::filesystem::u8path(file), std::filesystem::u8path(extract_folder));
            if (!extract_quiet)
                fmt::print(stderr, "{}: {}, {} bytes\n", extract_folder, files_counted(done.files), done.bytes);
            return 0;
        }
        // Verify is what remains once the other commands have been ruled out, so a new command
        // needs its own branch above this line.
        return verify(file);
    } catch (const std::bad_alloc &) {
        // This handler stands before the general one because bad_alloc derives from std::exception
        // and would be caught there with a far less helpful text.
        fmt::print(stderr, "payload-packer: out of memory; the input is larger than this machine can hold while "
                           "packing\n");
        return 1;
    } catch (const std::exception &error) {
        fmt::print(stderr, "payload-packer: {}\n", error.what());
        // A script that asked for JSON gets a document for a failure as well, with the same
        // message as on standard error.
        if (json_output)
            print_json({{"ok", false}, {"errors", json_strings({error.what()})}});
        return 1;
    }
}

#ifdef _WIN32
// The arguments in UTF-8, as on Linux, whatever the system's code page; so
// are the messages.
int wmain(int argc, wchar_t **wide_arguments)
{
    SetConsoleOutputCP(CP_UTF8);
    // The progress line redraws itself with an escape sequence.
    HANDLE error_output = GetStdHandle(STD_ERROR_HANDLE);
    // GetConsoleMode fails when standard error is a file or a pipe, and then nothing is changed.
    // On a console the new flag is added to the mode already set.
    DWORD mode = 0;
    if (GetConsoleMode(error_output, &mode))
        SetConsoleMode(error_output, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; ++i) {
        // The first call only measures. With a length of -1 the size includes the terminator, so
        // "abc" needs 4 bytes.
        const int size = WideCharToMultiByte(CP_UTF8, 0, wide_arguments[i], -1, nullptr, 0, nullptr, nullptr);
        // At least one byte, so that the strlen below finds a terminator even if the conversion
        // returned 0.
        std::string argument(static_cast<std::size_t>(std::max(size, 1)), '\0');
        WideCharToMultiByte(CP_UTF8, 0, wide_arguments[i], -1, argument.data(), size, nullptr, nullptr);
        // Cuts the terminator off again, as the string keeps its own: size 4 for "abc" becomes 3.
        argument.resize(std::strlen(argument.c_str()));
        arguments.push_back(std::move(argument));
    }
    // Filled only when `arguments` is complete. A later push_back could move the strings, and
    // short ones keep their characters inside the object, so earlier pointers would dangle.
    std::vector<char *> pointers;
    for (auto &argument : arguments)
        pointers.push_back(argument.data());
    // C and C++ promise a null pointer at argv[argc], and the parser is handed the same shape as
    // main gets.
    pointers.push_back(nullptr);
    return run_packer(argc, pointers.data());
}
#else
int main(int argc, char **argv)
{
    return run_packer(argc, argv);
}
#endif
