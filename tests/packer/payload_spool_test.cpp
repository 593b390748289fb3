// build --payload -: standard input checked as it is read, stopped at the
// first byte that cannot be a payload or passes the limit, spooled in the
// packer's own scratch folder.
#include "crafted_files.h"
#include "packer_error.h"
#include "payload_spool.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <random>
#include <spawn.h>
#include <thread>

extern char **environ;

using namespace packer_test;
namespace fs = std::filesystem;

namespace {

std::string random_bytes(std::size_t count)
{
    std::mt19937_64 generator(41);
    std::string bytes(count, '\0');
    for (char &byte : bytes)
        byte = static_cast<char>(generator());
    return bytes;
}

// `head`, then `filler` for ever: what a pipe gives that nothing stops.
struct endless_input {
    std::string head;
    char filler = 0;
    std::uint64_t given = 0;

    long long read(char *to, std::size_t count)
    {
        for (std::size_t i = 0; i < count; ++i, ++given)
            to[i] = given < head.size() ? head[given] : filler;
        return static_cast<long long>(count);
    }
};

std::string spool_fault(endless_input &input, std::uint64_t limit, std::uint64_t &spooled)
{
    spooled = 0;
    try {
        packer::spool_payload([&](char *to, std::size_t count) { return input.read(to, count); },
                              [&](const char *, std::size_t count) { spooled += count; }, limit, "standard input");
    } catch (const packer::packer_error &error) {
        return error.what();
    }
    return "";
}

std::string small_payload()
{
    return resource_of(frame_of(stream_of({{u"app.exe", minimal_pe(2000)}, {u"data.txt", "chapter one"}})));
}

// Whatever follows, the read stops within the first block once the bytes
// cannot be a payload.
TEST(PayloadSpool, BytesThatCannotBeAPayloadStopTheReadAtOnce)
{
    std::string huge_window = "QJX";
    huge_window += std::string("\x28\xB5\x2F\xFD\x00\xA0", 6);  // window descriptor: 2^(10 + 20) bytes
    std::string garbage_blocks = "QJX" + frame_of(std::string(1000, 'a')).substr(0, 6) + random_bytes(4096);
    const std::string payload = small_payload();
    const struct {
        const char *what;
        std::string head;
        const char *said;
    } cases[] = {
        {"zeros", "", "not a payload (it does not start with \"QJX\")"},
        {"text", "MZ, or any other start", "not a payload (it does not start with \"QJX\")"},
        {"the magic, then zeros", "QJX", "no zstd frame follows the magic"},
        {"the magic, then a skippable frame", std::string("QJX\x50\x2A\x4D\x18\xFF\xFF\xFF\x7F", 11),
         "no zstd frame follows the magic"},
        {"a window the launcher cannot take", huge_window, "the launcher's decoder takes at most 134217728"},
        {"a frame header, then bytes that do not decode", garbage_blocks, "the frame does not decode"},
        {"a whole payload, then zeros for ever", payload, "more bytes follow the frames than their 10-byte trailer"},
        {"a zstd frame of other bytes", "QJX" + frame_of(random_bytes(1 << 20)),
         "a record's name runs past the launcher's 1023 UTF-16 units"},
        {"a record whose name leaves the folder",
         "QJX" + frame_of(stream_of({{u"..\\evil.dll", random_bytes(1 << 20)}})), "..\\evil.dll: "},
        {"a first file that is no program", "QJX" + frame_of(stream_of({{u"readme.txt", random_bytes(1 << 20)}})),
         "readme.txt: the first file, which the launcher starts, is not a PE executable"},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.what);
        endless_input input{row.head};
        std::uint64_t spooled = 0;
        const std::string fault = spool_fault(input, packer::max_piped_payload_bytes, spooled);
        EXPECT_NE(fault.find(row.said), std::string::npos) << fault;
        EXPECT_EQ(fault.rfind("standard input: ", 0), 0u) << fault;
        EXPECT_LE(input.given, std::min<std::size_t>(row.head.size(), 1 << 16) + ZSTD_DStreamInSize())
            << "read on past the fault";
        EXPECT_LT(spooled, input.given) << "the faulty piece was spooled";
    }
}

// A payload that does not end by itself stops at the limit: one byte past
// it is the last one read, and nothing past it reaches the spool.
TEST(PayloadSpool, APayloadOverTheLimitStopsAtTheLimit)
{
    const std::string payload =
        resource_of(frame_of(stream_of({{u"app.exe", minimal_pe()}, {u"big.bin", random_bytes(1 << 20)}})));
    constexpr std::uint64_t limit = 256 << 10;
    endless_input input{payload};
    std::uint64_t spooled = 0;
    const std::string fault = spool_fault(input, limit, spooled);
    EXPECT_NE(fault.find("more than 262144 bytes"), std::string::npos) << fault;
    EXPECT_NE(fault.find("--payload FILE"), std::string::npos) << fault;
    EXPECT_EQ(input.given, limit + 1);
    EXPECT_LE(spooled, limit);

    // Exactly at the limit it is taken whole.
    std::size_t at = 0;
    std::string copy;
    const auto whole = packer::spool_payload(
        [&](char *to, std::size_t count) {
            const std::size_t n = std::min(count, payload.size() - at);
            std::copy_n(payload.data() + at, n, to);
            at += n;
            return static_cast<long long>(n);
        },
        [&](const char *bytes, std::size_t count) { copy.append(bytes, count); }, payload.size(), "standard input");
    EXPECT_EQ(whole, payload.size());
    EXPECT_EQ(copy, payload);
}

// Independent frames and skippable ones (an index) read on as one frame does.
TEST(PayloadSpool, IndependentFramesAndSkippableOnesAreTakenWhole)
{
    const std::string stream = stream_of({{u"app.exe", minimal_pe(3000)}, {u"lib\\a.dll", random_bytes(200000)}});
    std::string skippable("\x5A\x2A\x4D\x18\x04\x00\x00\x00QJXR", 12);
    const std::string frames = frame_of(stream.substr(0, 1000)) + frame_of(stream.substr(1000)) + skippable;
    for (const std::string &payload : {"QJX" + frames, small_payload()}) {
        std::size_t at = 0;
        std::string copy;
        packer::spool_payload(
            [&](char *to, std::size_t count) {
                const std::size_t n = std::min<std::size_t>({count, payload.size() - at, 777});
                std::copy_n(payload.data() + at, n, to);
                at += n;
                return static_cast<long long>(n);
            },
            [&](const char *bytes, std::size_t count) { copy.append(bytes, count); }, packer::max_piped_payload_bytes,
            "standard input");
        EXPECT_EQ(copy, payload);
    }
}

// The packer as a pipe feeds it: `input` written to its standard input by a
// thread that counts what the pipe took, until the packer stops reading.
struct piped_run {
    int status = -1;
    std::uint64_t written = 0;
    std::string err;
};

pid_t start_packer(const std::vector<std::string> &arguments, int input, const fs::path &err,
                   const fs::path &temporary)
{
    std::vector<std::string> environment;
    for (char **at = environ; *at; ++at)
        if (std::string(*at).rfind("TMPDIR=", 0) != 0)
            environment.push_back(*at);
    environment.push_back("TMPDIR=" + temporary.string());
    std::vector<char *> env, argv;
    for (auto &entry : environment)
        env.push_back(entry.data());
    env.push_back(nullptr);
    std::vector<std::string> words = {PACKER_PATH};
    words.insert(words.end(), arguments.begin(), arguments.end());
    for (auto &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, PACKER_PATH, &actions, nullptr, argv.data(), env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

int exit_status(pid_t pid)
{
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

piped_run build_from_pipe(const app_folder &folder, const std::function<void(int fd, pid_t packer)> &feed)
{
    std::signal(SIGPIPE, SIG_IGN);
    int ends[2];
    EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
    const fs::path temporary = folder.outside() / "tmp";
    fs::create_directories(temporary);
    const pid_t pid = start_packer({"build", "--payload", "-", "-q", "-o", (folder.outside() / "piped.exe").string()},
                                   ends[0], folder.outside() / "err.txt", temporary);
    close(ends[0]);
    piped_run run;
    feed(ends[1], pid);
    close(ends[1]);
    run.status = exit_status(pid);
    run.err = slurp(folder.outside() / "err.txt");
    return run;
}

// Zeros from a pipe: refused after reading a block, not after filling a disk.
TEST(PayloadSpool, ZerosPipedInEndWithAClearErrorAfterReadingLittle)
{
    app_folder folder;
    std::uint64_t written = 0, capacity = 0;
    const auto run = build_from_pipe(folder, [&](int fd, pid_t) {
        capacity = static_cast<std::uint64_t>(fcntl(fd, F_GETPIPE_SZ));
        const std::string zeros(64 << 10, '\0');
        // At most 256 MiB, so that a packer that reads on cannot hang the test.
        while (written < (256u << 20)) {
            const ssize_t put = write(fd, zeros.data(), zeros.size());
            if (put <= 0)
                break;
            written += static_cast<std::uint64_t>(put);
        }
    });
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("standard input: not a payload (it does not start with \"QJX\")"), std::string::npos)
        << run.err;
    RecordProperty("bytes_written_to_the_pipe", std::to_string(written));
    EXPECT_LE(written, capacity + 2 * ZSTD_DStreamInSize() + (64 << 10)) << "the packer read on after the fault";
    EXPECT_TRUE(fs::is_empty(folder.outside() / "tmp")) << "the spool stayed";
    EXPECT_FALSE(fs::exists(folder.outside() / "piped.exe"));
}

// The spool lives in the packer's own scratch folder in TMPDIR, never
// beside the output, and goes at the end and when the packer is stopped.
TEST(PayloadSpool, TheSpoolIsThePackersOwnAndGoesWithIt)
{
    app_folder folder;
    const std::string payload = small_payload();
    const auto built = build_from_pipe(folder, [&](int fd, pid_t) {
        EXPECT_EQ(write(fd, payload.data(), payload.size()), static_cast<ssize_t>(payload.size()));
    });
    EXPECT_EQ(built.status, 0) << built.err;
    EXPECT_TRUE(fs::is_empty(folder.outside() / "tmp")) << "the spool stayed";
    EXPECT_EQ(partial_files(folder.outside()), 0u);

    // Stopped while it waits for the rest: the spool was in a folder of
    // its own there (its user's alone), and goes.
    fs::remove(folder.outside() / "piped.exe");
    const auto stopped = build_from_pipe(folder, [&](int fd, pid_t packer) {
        const std::string head = payload.substr(0, payload.size() / 2);
        EXPECT_EQ(write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        fs::path spool;
        while (spool.empty() && std::chrono::steady_clock::now() < give_up) {
            for (const auto &entry : fs::directory_iterator(folder.outside() / "tmp"))
                if (entry.path().extension() == ".spool")
                    for (const auto &file : fs::directory_iterator(entry.path()))
                        if (fs::file_size(file.path()) == head.size())
                            spool = file.path();
            std::this_thread::yield();
        }
        ASSERT_FALSE(spool.empty()) << "no spool of what was read in the packer's scratch folder";
        EXPECT_EQ(spool.parent_path().filename().string().rfind("payload_packer_", 0), 0u) << spool;
        EXPECT_EQ(fs::symlink_status(spool.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
        kill(packer, SIGTERM);
    });
    EXPECT_EQ(stopped.status, 143) << stopped.err;
    EXPECT_TRUE(fs::is_empty(folder.outside() / "tmp")) << "the spool stayed after a stop";
    EXPECT_EQ(partial_files(folder.outside()), 0u);
}

}  // namespace
