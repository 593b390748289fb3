// The Windows side of the unpack benchmark. Prints "key value" lines.
//
//   bench_driver stamp LAUNCHER FILE OUTPUT [ID] a copy of LAUNCHER carrying FILE as resource ID (27)
//   bench_driver run PROGRAM RUNS                start PROGRAM cold RUNS times: medians of the time to
//                                                the child's start and to the end, peak private memory
//   bench_driver run-warm PROGRAM RUNS           the same, every run in one TEMP (a warm cache)
//   bench_driver run-end PROGRAM RUNS            the same for a program that is no child: start to end
//   bench_driver run-upgrade BEFORE AFTER RUNS  cached mode: AFTER started cold where BEFORE's copy stands
//   bench_driver run-many PROGRAM COUNT RUNS     COUNT cold starts of PROGRAM at once, RUNS rounds
//   bench_driver floors LAUNCHER RUNS            medians of decoding LAUNCHER's frame, read in place from
//                                                its mapped image, into a discarded buffer, and of
//                                                writing its files from memory in 32 KiB chunks
//   bench_driver frames-floor LAUNCHER THREADS RUNS  for a payload of frames: the median of decoding
//                                                its frames on THREADS threads, each frame whole by
//                                                a context of its thread, and writing what each
//                                                holds at its offsets
#include "frame_index.h"
#include "payload/payload_digest.h"
#include "records/completion_record.h"
#include "record_stream.h"

#include <windows.h>
#include <psapi.h>
#define ZSTD_STATIC_LINKING_ONLY  // the decoder's own estimate of its buffers
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

namespace {

std::string slurp(const fs::path &file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + file.string());
    return std::string(std::istreambuf_iterator<char>(in), {});
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The value that 95 of 100 runs stay at or below (the largest of fewer than 20).
double p95(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, values.size() * 95 / 100)];
}

std::uint64_t ticks_now()
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

// Below the driver's own temporary folder as it was at the start: the runs
// point TMP and TEMP elsewhere, and a folder made below the last run's would
// nest deeper with every run until its paths no longer fit.
fs::path fresh_directory(const std::wstring &label)
{
    static const fs::path base = [] {
        wchar_t temp[MAX_PATH + 1];
        if (!GetTempPathW(MAX_PATH + 1, temp))
            throw std::runtime_error("no temporary folder");
        return fs::path(temp);
    }();
    static int counter = 0;
    const fs::path path = base / (label + std::to_wstring(GetCurrentProcessId()) + L"_" + std::to_wstring(counter++));
    fs::create_directories(path);
    return path;
}

// A copy of the launcher with FILE as its RCDATA resource `id` (27, the payload, by default).
int stamp(const fs::path &launcher, const fs::path &payload, const fs::path &output, int id = 27)
{
    std::error_code missing;
    if (!fs::equivalent(launcher, output, missing)) {
        fs::remove(output, missing);
        fs::copy_file(launcher, output);
    }
    std::string bytes = slurp(payload);
    HANDLE update = BeginUpdateResourceW(output.c_str(), FALSE);
    if (!update || !UpdateResourceW(update, MAKEINTRESOURCEW(10), MAKEINTRESOURCEW(id),
                                    MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL), bytes.data(),
                                    static_cast<DWORD>(bytes.size())) ||
        !EndUpdateResourceW(update, FALSE))
        throw std::runtime_error("stamping the payload failed");
    return 0;
}

struct one_run {
    double to_child_ms = 0, to_end_ms = 0;
    // From the per-run folder's appearance and the child's file times, where
    // it reports them (else negative).
    double to_folder_ms = -1, unpacking_ms = -1, last_file_to_child_ms = -1;
    double exit_after_child_ms = -1;  // the child's last moment to the program's end
    std::uint64_t peak_private = 0;
};

// What a cached start wrote, read from the file system after it: the files
// of the newest version's copy that have one name (written) or more
// (linked from the version before), and the completion record.
struct written_files {
    bool found = false;
    std::uint64_t files = 0, bytes = 0, linked = 0;
};

DWORD link_count(const fs::path &file)
{
    HANDLE handle = CreateFileW(file.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    BY_HANDLE_FILE_INFORMATION information = {};
    const BOOL got = handle != INVALID_HANDLE_VALUE && GetFileInformationByHandle(handle, &information);
    if (handle != INVALID_HANDLE_VALUE)
        CloseHandle(handle);
    return got ? information.nNumberOfLinks : 0;
}

written_files count_written(const fs::path &temp)
{
    written_files counted;
    fs::path newest;
    fs::file_time_type newest_time{};
    std::error_code error;
    for (const auto &entry : fs::recursive_directory_iterator(temp, error)) {
        if (entry.is_regular_file() && entry.path().filename() == L".onefile_complete" &&
            (newest.empty() || entry.last_write_time() > newest_time)) {
            newest = entry.path().parent_path();
            newest_time = entry.last_write_time();
        }
    }
    if (newest.empty())
        return counted;
    counted.found = true;
    for (const auto &entry : fs::recursive_directory_iterator(newest, error)) {
        if (!entry.is_regular_file())
            continue;
        const std::wstring name = entry.path().filename().wstring();
        if (name.rfind(L".onefile_", 0) == 0 && name != L".onefile_complete")
            continue;
        if (link_count(entry.path()) > 1) {
            ++counted.linked;
            continue;
        }
        ++counted.files;
        counted.bytes += entry.file_size();
    }
    return counted;
}

void print_written(const written_files &written)
{
    if (written.found)
        std::printf("files_written %llu\nbytes_written %llu\nfiles_linked %llu\n",
                    static_cast<unsigned long long>(written.files), static_cast<unsigned long long>(written.bytes),
                    static_cast<unsigned long long>(written.linked));
}

// Whether a per-run folder ("onefile_<pid>_<time>", a directory, unlike the
// splash's feedback file) stands in `temp`: the launcher makes it at its
// first file, so its appearance marks the start of the unpacking.
bool per_run_folder_in(const fs::path &temp)
{
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileExW((temp / L"onefile_*").c_str(), FindExInfoBasic, &found, FindExSearchLimitToDirectories,
                                     nullptr, 0);
    if (search == INVALID_HANDLE_VALUE)
        return false;
    bool directory = false;
    do
        directory = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    while (!directory && FindNextFileW(search, &found));
    FindClose(search);
    return directory;
}

// The number after "KEY " in the child's output, or 0.
std::uint64_t reported(const std::string &output, const std::string &key)
{
    const auto at = output.find(key + " ");
    return at == std::string::npos ? 0 : std::stoull(output.substr(at + key.size() + 1));
}

// What the last cold run wrote, when it left a cached copy.
written_files last_written;

// One start with a temporary directory of its own (or `kept`, which a
// cached-mode launcher's cache lives in across runs); the child's "start"
// line on standard output tells when it began.
one_run run_once(const std::wstring &program, const fs::path &kept = {}, bool reports_start = true)
{
    const fs::path temp = kept.empty() ? fresh_directory(L"bench_temp_") : kept;
    SetEnvironmentVariableW(L"TMP", temp.c_str());
    SetEnvironmentVariableW(L"TEMP", temp.c_str());

    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    CreatePipe(&read_end, &write_end, &inheritable, 0);
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = write_end;
    startup.hStdError = write_end;
    std::wstring line = L"\"" + program + L"\"";
    PROCESS_INFORMATION process = {};

    const std::uint64_t started = ticks_now();
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process))
        throw std::runtime_error("cannot start the program");
    CloseHandle(write_end);
    std::string output;
    std::thread reader([&] {
        char buffer[256];
        DWORD got = 0;
        while (ReadFile(read_end, buffer, sizeof buffer, &got, nullptr) && got > 0)
            output.append(buffer, got);
    });
    one_run run;
    PROCESS_MEMORY_COUNTERS_EX memory = {};
    memory.cb = sizeof memory;
    std::uint64_t folder_seen = 0;
    while (WaitForSingleObject(process.hProcess, 1) == WAIT_TIMEOUT) {
        if (!folder_seen && per_run_folder_in(temp))
            folder_seen = ticks_now();
        if (GetProcessMemoryInfo(process.hProcess, reinterpret_cast<PROCESS_MEMORY_COUNTERS *>(&memory), sizeof memory))
            run.peak_private = std::max<std::uint64_t>({run.peak_private, memory.PrivateUsage, memory.PeakPagefileUsage});
    }
    const std::uint64_t ended = ticks_now();
    // A helper the child left running is ended once the run is timed, so
    // that its folder can go.
    reader.join();
    if (const std::uint64_t helper = reported(output, "helper")) {
        if (HANDLE process_of_helper = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(helper))) {
            TerminateProcess(process_of_helper, 0);
            WaitForSingleObject(process_of_helper, 10000);
            CloseHandle(process_of_helper);
        }
    }
    CloseHandle(read_end);
    DWORD status = 0;
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);

    run.to_child_ms = 0;
    if (reports_start) {
        const auto at = output.find("start ");
        if (at == std::string::npos)
            throw std::runtime_error("the child did not report its start; the program ended with status " +
                                     std::to_string(status) + " after printing: \"" + output + "\"");
        const std::uint64_t child = std::stoull(output.substr(at + 6));
        run.to_child_ms = (child - started) / 10000.0;
        const std::uint64_t child_end = reported(output, "end");
        if (child_end)
            run.exit_after_child_ms = (static_cast<double>(ended) - child_end) / 10000.0;
        const std::uint64_t last = reported(output, "last_file_written");
        if (folder_seen && last) {
            run.to_folder_ms = (static_cast<double>(folder_seen) - started) / 10000.0;
            run.unpacking_ms = (static_cast<double>(last) - folder_seen) / 10000.0;
            run.last_file_to_child_ms = (static_cast<double>(child) - last) / 10000.0;
        }
    }
    run.to_end_ms = (ended - started) / 10000.0;
    std::error_code ignored;
    if (kept.empty()) {
        last_written = count_written(temp);
        fs::remove_all(temp, ignored);
    }
    return run;
}

// What a warm start's check of its copy costs: the launcher's own check,
// on the version folder the runs left below `temp`.
void time_copy_check(const fs::path &temp, int runs)
{
    for (const auto &entry : fs::recursive_directory_iterator(temp)) {
        if (!entry.is_regular_file() || entry.path().filename() != L".onefile_complete")
            continue;
        const std::wstring folder = entry.path().parent_path().wstring();
        std::vector<double> took;
        for (int i = 0; i <= runs; ++i) {
            const auto start = clock_type::now();
            const bool whole = cached_copy_is_whole(folder.c_str());
            took.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - start).count());
            if (!whole)
                throw std::runtime_error("the warm runs' copy does not pass its own check");
        }
        took.erase(took.begin());  // the first, with the listing not yet in the cache
        std::size_t files = 0;
        for (const auto &file : fs::recursive_directory_iterator(folder))
            files += file.is_regular_file() && file.path().filename().wstring().rfind(L".onefile_", 0) != 0;
        std::printf("check_ms %.2f\ncheck_files %zu\n", median(took), files);
        return;
    }
    throw std::runtime_error("the warm runs left no version folder");
}

void print_each(const char *key, const std::vector<double> &values)
{
    std::printf("%s", key);
    for (const double value : values)
        std::printf(" %.1f", value);
    std::printf("\n");
}

// Cold runs each in a fresh TEMP; warm ones share one, which the first run
// (not counted, like the first cold one) fills.
int run_program(const std::wstring &program, int runs, bool warm = false, bool reports_start = true)
{
    std::vector<double> to_child, to_end, to_folder, unpacking, last_file_to_child, exit_after_child;
    std::uint64_t peak = 0;
    const fs::path kept = warm ? fresh_directory(L"bench_warm_") : fs::path();
    run_once(program, kept, reports_start);  // the image in the file cache, as for every run after a first
    for (int i = 0; i < runs; ++i) {
        const one_run run = run_once(program, kept, reports_start);
        to_child.push_back(run.to_child_ms);
        to_end.push_back(run.to_end_ms);
        if (run.unpacking_ms >= 0) {
            to_folder.push_back(run.to_folder_ms);
            unpacking.push_back(run.unpacking_ms);
            last_file_to_child.push_back(run.last_file_to_child_ms);
        }
        if (run.exit_after_child_ms >= 0)
            exit_after_child.push_back(run.exit_after_child_ms);
        peak = std::max(peak, run.peak_private);
    }
    if (!exit_after_child.empty())
        std::printf("exit_after_child_ms %.1f\nexit_after_child_p95_ms %.1f\n", median(exit_after_child),
                    p95(exit_after_child));
    std::printf("to_child_ms %.1f\nto_end_ms %.1f\npeak_private_bytes %llu\n", median(to_child), median(to_end),
                static_cast<unsigned long long>(peak));
    // Every run's figures too, in order, for ratios taken run by run.
    print_each("to_child_ms_each", to_child);
    print_each("to_end_ms_each", to_end);
    if (!warm)
        print_written(last_written);
    if (!unpacking.empty())
        std::printf("to_folder_ms %.1f\nunpacking_ms %.1f\nlast_file_to_child_ms %.1f\n", median(to_folder),
                    median(unpacking), median(last_file_to_child));
    if (warm) {
        time_copy_check(kept, runs);
        std::error_code ignored;
        fs::remove_all(kept, ignored);
    }
    return 0;
}

// What hashing an earlier copy's files costs on one thread, with the
// launcher's own SHA-256: the floor of what an upgrade reads before it links.
double hash_copy_ms(const fs::path &temp)
{
    std::vector<unsigned char> buffer(1 << 20);
    const auto start = clock_type::now();
    for (const auto &entry : fs::recursive_directory_iterator(temp)) {
        if (!entry.is_regular_file() || entry.path().filename().wstring().rfind(L".onefile_", 0) == 0)
            continue;
        HANDLE file = CreateFileW(entry.path().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            throw std::runtime_error("cannot read the earlier copy's files");
        sha256_state sha;
        if (!begin_sha256(sha))
            throw std::runtime_error("cannot hash");
        DWORD got = 0;
        while (ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) && got > 0)
            add_to_sha256(sha, buffer.data(), got);
        unsigned char digest[32];
        finish_sha256(sha, digest);
        CloseHandle(file);
    }
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

// An upgrade: each round a fresh TEMP, where BEFORE runs first (not
// timed), then AFTER, whose copy can take BEFORE's unchanged files.
int run_upgrade(const std::wstring &before, const std::wstring &after, int runs)
{
    std::vector<double> to_child, hashing;
    written_files written;
    for (int i = 0; i <= runs; ++i) {
        const fs::path temp = fresh_directory(L"bench_upgrade_");
        run_once(before, temp);
        if (i > 0)
            hashing.push_back(hash_copy_ms(temp));
        const one_run run = run_once(after, temp);
        if (i > 0)
            to_child.push_back(run.to_child_ms);
        written = count_written(temp);
        std::error_code ignored;
        fs::remove_all(temp, ignored);
    }
    std::printf("to_child_ms %.1f\nhash_floor_ms %.1f\n", median(to_child), median(hashing));
    print_each("to_child_ms_each", to_child);
    print_written(written);
    return 0;
}

// Names of fresh copies being unpacked below `temp` ("<version>.unpacking_<pid>_<time>").
void note_unpackings(const fs::path &temp, std::vector<std::wstring> &seen)
{
    std::error_code error;
    for (auto entry = fs::recursive_directory_iterator(temp, error); entry != fs::recursive_directory_iterator();
         entry.increment(error)) {
        if (error)
            return;
        const std::wstring name = entry->path().filename().wstring();
        if (name.find(L".unpacking_") != std::wstring::npos) {
            if (std::find(seen.begin(), seen.end(), name) == seen.end())
                seen.push_back(name);
            entry.disable_recursion_pending();
        } else if (entry.depth() >= 2) {
            entry.disable_recursion_pending();
        }
    }
}

// COUNT cold starts at once in one fresh TEMP, RUNS rounds: each start's
// time to its child, and how many copies were unpacked in a round.
int run_many(const std::wstring &program, int count, int runs)
{
    std::vector<double> to_child, unpackings;
    written_files written;
    run_once(program);  // the image in the file cache
    for (int round = 0; round < runs; ++round) {
        const fs::path temp = fresh_directory(L"bench_many_");
        std::vector<one_run> results(static_cast<std::size_t>(count));
        std::vector<std::thread> starts;
        std::atomic<int> running{count};
        for (int i = 0; i < count; ++i)
            starts.emplace_back([&, i] {
                results[static_cast<std::size_t>(i)] = run_once(program, temp);
                --running;
            });
        std::vector<std::wstring> seen;
        while (running.load() > 0) {
            note_unpackings(temp, seen);
            Sleep(1);
        }
        for (auto &start : starts)
            start.join();
        for (const auto &result : results)
            to_child.push_back(result.to_child_ms);
        unpackings.push_back(static_cast<double>(seen.size()));
        written = count_written(temp);
        std::error_code ignored;
        fs::remove_all(temp, ignored);
    }
    std::printf("to_child_ms %.1f\nunpackings %.1f\n", median(to_child), median(unpackings));
    print_each("to_child_ms_each", to_child);
    print_each("unpackings_each", unpackings);
    print_written(written);
    return 0;
}

struct placed_record {
    std::wstring name;
    std::uint64_t data_start, size;  // where its data lies in the record stream
};

// The records of a whole record stream.
std::vector<placed_record> records_in(const std::string &stream)
{
    std::vector<placed_record> records;
    std::size_t at = 0;
    const auto read = [&](unsigned char *destination, std::size_t count) {
        if (stream.size() - at < count)
            return false;
        std::memcpy(destination, stream.data() + at, count);
        at += count;
        return true;
    };
    std::u16string name;
    std::uint64_t size = 0;
    while (payload_format::read_record_header(read, name, size) == payload_format::record_header_result::record) {
        records.push_back({std::wstring(name.begin(), name.end()), at, size});
        at += size;
    }
    return records;
}

// The payload read as the launcher reads it: in place, from the image of
// LAUNCHER mapped by the loader.
// The payload resource of `launcher`, read in place from its image.
std::pair<const unsigned char *, std::size_t> payload_of(const fs::path &launcher)
{
    HMODULE image = LoadLibraryExW(launcher.c_str(), nullptr, LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    HRSRC found = image ? FindResourceW(image, MAKEINTRESOURCEW(27), MAKEINTRESOURCEW(10)) : nullptr;
    const auto *payload = found ? static_cast<const unsigned char *>(LockResource(LoadResource(image, found))) : nullptr;
    if (!payload)
        throw std::runtime_error("no payload in the launcher's image");
    return {payload, SizeofResource(image, found)};
}

int floors(const fs::path &launcher, int runs)
{
    const auto [payload, payload_size] = payload_of(launcher);
    const char *frame = reinterpret_cast<const char *>(payload) + 3;
    const std::size_t frame_size = payload_size - 3;

    // The decode floor: the same frame into one 128 KiB buffer, discarded.
    std::vector<char> area(131072);
    std::vector<double> decode;
    for (int i = 0; i <= runs; ++i) {
        const auto start = clock_type::now();
        ZSTD_DCtx *context = ZSTD_createDCtx();
        ZSTD_inBuffer in = {frame, frame_size, 0};
        std::size_t result = 1;
        while (result != 0) {
            ZSTD_outBuffer out = {area.data(), area.size(), 0};
            result = ZSTD_decompressStream(context, &out, &in);
            if (ZSTD_isError(result))
                throw std::runtime_error(ZSTD_getErrorName(result));
        }
        ZSTD_freeDCtx(context);
        if (i > 0)
            decode.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - start).count());
    }

    // The write floor: the same files from memory, in 32 KiB chunks.
    std::string stream;
    {
        ZSTD_DCtx *context = ZSTD_createDCtx();
        ZSTD_inBuffer in = {frame, frame_size, 0};
        for (std::size_t result = 1; result != 0;) {
            ZSTD_outBuffer out = {area.data(), area.size(), 0};
            result = ZSTD_decompressStream(context, &out, &in);
            if (ZSTD_isError(result))
                throw std::runtime_error(ZSTD_getErrorName(result));
            stream.append(area.data(), out.pos);
        }
        ZSTD_freeDCtx(context);
    }
    const std::vector<placed_record> records = records_in(stream);
    std::vector<double> write, write_flushed;
    for (int i = 0; i <= 2 * runs + 1; ++i) {
        const bool flushed = i % 2 == 1;  // every other run flushes each file, as a cached copy's unpacking does
        const fs::path target = fresh_directory(L"bench_write_");
        const auto start = clock_type::now();
        for (const auto &r : records) {
            const fs::path file = target / r.name;
            CreateDirectoryW(file.parent_path().parent_path().c_str(), nullptr);
            CreateDirectoryW(file.parent_path().c_str(), nullptr);
            HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS, 0, nullptr);
            if (handle == INVALID_HANDLE_VALUE) {
                fs::create_directories(file.parent_path());
                handle = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS, 0, nullptr);
            }
            for (std::uint64_t done = 0; done < r.size;) {
                const DWORD chunk = static_cast<DWORD>(std::min<std::uint64_t>(32768, r.size - done));
                DWORD written = 0;
                WriteFile(handle, stream.data() + r.data_start + done, chunk, &written, nullptr);
                done += chunk;
            }
            if (flushed)
                FlushFileBuffers(handle);
            CloseHandle(handle);
        }
        if (i > 1)
            (flushed ? write_flushed : write)
                .push_back(std::chrono::duration<double, std::milli>(clock_type::now() - start).count());
        std::error_code ignored;
        fs::remove_all(target, ignored);
    }
    // What one streaming decoder of this frame holds: its window, its input
    // and output blocks, its context.
    const std::size_t decoder_bytes = ZSTD_estimateDStreamSize_fromFrame(frame, frame_size);
    if (ZSTD_isError(decoder_bytes))
        throw std::runtime_error(ZSTD_getErrorName(decoder_bytes));
    std::printf("decode_floor_ms %.1f\nwrite_floor_ms %.1f\nwrite_flushed_floor_ms %.1f\ncontent_bytes %zu\nfiles %zu\n"
                "decoder_bytes %zu\n",
                median(decode), median(write), median(write_flushed), stream.size(), records.size(), decoder_bytes);
    return 0;
}

int frames_floor(const fs::path &launcher, int threads, int runs)
{
    const auto [payload, payload_size] = payload_of(launcher);
    const unsigned char *data = payload + 3;
    const std::size_t data_size = payload_size - 3;
    payload_format::frame_index index;
    if (payload_format::read_frame_index(data, data_size, data_size, index) != payload_format::index_found::frames)
        throw std::runtime_error("the launcher's payload is not one of frames");
    std::vector<payload_format::frame_entry> frames;
    for (std::uint64_t offset = 0; frames.size() < index.frame_count;) {
        frames.push_back(payload_format::frame_at(index, static_cast<std::uint32_t>(frames.size()), offset));
        offset += frames.back().compressed_size;
    }
    // Where each record's data lies, from one decoding before the timing.
    std::string stream;
    for (const auto &frame : frames) {
        std::string content(frame.content_size, '\0');
        ZSTD_decompress(content.data(), content.size(), data + frame.compressed_offset, frame.compressed_size);
        stream += content;
    }
    const std::vector<placed_record> records = records_in(stream);
    stream.clear();

    std::vector<double> times;
    for (int i = 0; i <= runs; ++i) {
        const fs::path target = fresh_directory(L"bench_frames_");
        const auto start = clock_type::now();
        for (const auto &r : records)
            fs::create_directories((target / r.name).parent_path());
        std::atomic<std::size_t> next{0};
        const auto work = [&] {
            ZSTD_DCtx *context = ZSTD_createDCtx();
            std::vector<char> content;
            for (std::size_t k = next++; k < frames.size(); k = next++) {
                const auto &frame = frames[k];
                content.resize(frame.content_size);
                ZSTD_decompressDCtx(context, content.data(), content.size(), data + frame.compressed_offset,
                                    frame.compressed_size);
                const std::uint64_t begin = frame.stream_offset, end = begin + frame.content_size;
                for (const auto &r : records) {
                    const std::uint64_t from = std::max(begin, r.data_start), to = std::min(end, r.data_start + r.size);
                    if (from > to || (from == to && !(r.size == 0 && r.data_start >= begin && r.data_start < end)))
                        continue;
                    HANDLE file = CreateFileW((target / r.name).c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                                              OPEN_ALWAYS, 0, nullptr);
                    OVERLAPPED place = {};
                    place.Offset = static_cast<DWORD>(from - r.data_start);
                    place.OffsetHigh = static_cast<DWORD>((from - r.data_start) >> 32);
                    DWORD written = 0;
                    if (to > from)
                        WriteFile(file, content.data() + (from - begin), static_cast<DWORD>(to - from), &written, &place);
                    CloseHandle(file);
                }
            }
            ZSTD_freeDCtx(context);
        };
        std::vector<std::thread> workers;
        for (int t = 1; t < threads; ++t)
            workers.emplace_back(work);
        work();
        for (auto &worker : workers)
            worker.join();
        if (i > 0)
            times.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - start).count());
        std::error_code ignored;
        fs::remove_all(target, ignored);
    }
    std::printf("frames %u\nthreads %d\ndecode_write_ms %.1f\n", index.frame_count, threads, median(times));
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t **argv)
{
    try {
        const std::wstring command = argc > 1 ? argv[1] : L"";
        if (command == L"stamp" && (argc == 5 || argc == 6))
            return stamp(argv[2], argv[3], argv[4], argc == 6 ? std::stoi(argv[5]) : 27);
        if (command == L"run" && argc == 4)
            return run_program(argv[2], std::stoi(argv[3]));
        if (command == L"run-warm" && argc == 4)
            return run_program(argv[2], std::stoi(argv[3]), true);
        if (command == L"run-end" && argc == 4)
            return run_program(argv[2], std::stoi(argv[3]), false, false);
        if (command == L"run-upgrade" && argc == 5)
            return run_upgrade(argv[2], argv[3], std::stoi(argv[4]));
        if (command == L"run-many" && argc == 5)
            return run_many(argv[2], std::stoi(argv[3]), std::stoi(argv[4]));
        if (command == L"floors" && argc == 4)
            return floors(argv[2], std::stoi(argv[3]));
        if (command == L"frames-floor" && argc == 5)
            return frames_floor(argv[2], std::stoi(argv[3]), std::stoi(argv[4]));
        std::fprintf(stderr, "usage: bench_driver stamp LAUNCHER FILE OUTPUT [ID] | run|run-warm|run-end PROGRAM RUNS | run-upgrade BEFORE AFTER RUNS | run-many PROGRAM COUNT RUNS | floors LAUNCHER RUNS | frames-floor LAUNCHER THREADS RUNS\n");
        return 64;
    } catch (const std::exception &error) {
        std::fprintf(stderr, "bench_driver: %s\n", error.what());
        return 1;
    }
}
