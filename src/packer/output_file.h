// Outputs that appear whole or not at all, and never through a link: the
// bytes go to a fresh file beside the output, created exclusively under a
// name of its own (".payload-packer-<random>.partial"), and renamed over
// the output once complete; removed when not.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace packer {

// Throws packer_error when `output` may not be written: it exists and
// `force` is false, or it is anything but a regular file (-f replaces
// regular files only), or it names no file ("", ".", a folder).
void check_output(const std::filesystem::path &output, bool force);

class output_file {
public:
    // Creates the partial file; throws packer_error when it cannot.
    explicit output_file(const std::filesystem::path &output, bool force);
    // The same with the partial file at `partial` (in a private folder),
    // created exclusively; copied beside the output when it is complete.
    output_file(const std::filesystem::path &output, bool force, const std::filesystem::path &partial);
    // A scratch file beside `neighbour`, created the same way and never put in
    // place: removed when it goes.
    static output_file scratch_beside(const std::filesystem::path &neighbour);
    output_file(output_file &&) noexcept;
    ~output_file();
    output_file(const output_file &) = delete;
    output_file &operator=(const output_file &) = delete;

    std::ostream &stream();
    // Writes out what the stream holds; throws packer_error when it cannot.
    void flush();
    // Where the bytes are until commit.
    const std::filesystem::path &partial_path() const;
    // Flushes, makes the file runnable where it is readable (on POSIX, as a
    // linker leaves a program) when asked, and renames it over the output.
    // `before_rename`, when given, runs on the closed partial file just
    // before the rename (a signing command, say, which may replace it).
    void commit(bool runnable = false,
                const std::function<void(const std::filesystem::path &)> &before_rename = {});

private:
    output_file() = default;
    void create(const std::filesystem::path &output, bool force, const std::filesystem::path &folder);
    void create_at(const std::filesystem::path &output, bool force, const std::filesystem::path &partial);
    struct state;
    std::unique_ptr<state> state_;
};

// A file descriptor open for writing on a file created where nothing
// stands (never through a link), or -1 with errno set.
int create_new_file(const std::filesystem::path &path);
// All of `bytes` to the descriptor (at offset `at`); throws packer_error naming `shown`.
void write_fully(int fd, const char *bytes, std::size_t count, const std::filesystem::path &shown);
void write_fully_at(int fd, std::uint64_t at, const char *bytes, std::size_t count,
                    const std::filesystem::path &shown);
int close_new_file(int fd);

// Twelve hex digits from a generator of the calling thread's own.
std::string random_suffix();

void write_whole_file(const std::filesystem::path &output, std::string_view bytes, bool force);

// The whole of a file the user named, at most `limit` bytes; throws
// packer_error naming it (a folder, a device, a file too large).
std::string read_whole_file(const std::filesystem::path &file, std::uint64_t limit = UINT64_MAX,
                            const char *what = "the file");

}  // namespace packer
