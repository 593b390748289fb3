/*
 * Writes output files under a temporary name and moves them into place only when they are
 * complete. Bytes go from the stream through descriptor_buffer to a newly created partial file;
 * commit flushes and closes it, lets a callback work on it, checks the output name again and
 * renames. An output_file destroyed without a successful commit removes its partial, so an
 * exception on the way leaves the output name as it was. Partials are registered with
 * remember_scratch while they exist and dropped again in the destructor. The free functions at the
 * end work on plain descriptors or on whole files.
 */
#include "output_file.h"

#include "interruption.h"
#include "packer_error.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <streambuf>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <stdio.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace packer {
namespace {

#ifdef _WIN32
// CREATE_NEW refuses any name that exists, a link included; shared for
// deletion, so that a stopped packer can remove it while a thread writes.
int open_new(const fs::path &path)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        // Translated to errno so that callers handle both platforms alike: create tries another
        // name on EEXIST and gives up on anything else.
        errno = GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS ? EEXIST : EACCES;
        return -1;
    }
    // On success the descriptor owns the handle and closing it closes both; on failure the handle
    // is still ours to close.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_WRONLY | _O_BINARY);
    if (fd < 0)
        CloseHandle(file);
    return fd;
}
long long write_some(int fd, const char *bytes, std::size_t count)
{
    // _write takes an unsigned count but returns an int, so a single call is capped at 1 GiB. The
    // callers loop over the rest.
    return _write(fd, bytes, static_cast<unsigned>(std::min<std::size_t>(count, 1u << 30)));
}
int close_file(int fd) { return _close(fd); }
#else
int open_new(const fs::path &path)
{
    // O_EXCL makes the call fail on an existing name, a link included. The umask narrows 0666, and
    // O_CLOEXEC keeps the descriptor out of programs started meanwhile.
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}
long long write_some(int fd, const char *bytes, std::size_t count)
{
    return ::write(fd, bytes, count);
}
int close_file(int fd) { return ::close(fd); }
#endif

// Writes through to a file descriptor in blocks of 1 MiB.
class descriptor_buffer : public std::streambuf {
public:
    explicit descriptor_buffer(int fd) : fd_(fd), buffer_(1 << 20) { setp(buffer_.data(), buffer_.data() + buffer_.size()); }
    bool failed() const { return failed_; }
    int error() const { return error_; }

protected:
    // Called when the buffer is full: empties it, then stores the character that did not fit. An
    // eof argument asks for the flush alone, and not_eof turns it into a value that means success.
    int_type overflow(int_type c) override
    {
        if (!flush_buffer())
            return traits_type::eof();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char *bytes, std::streamsize count) override
    {
        // A block at least as large as the buffer goes straight to the file, after the pending
        // bytes so that the order holds. With 10 bytes waiting, a 3 MiB write sends those 10
        // first.
        if (count >= static_cast<std::streamsize>(buffer_.size())) {
            if (!flush_buffer() || !write_all(bytes, static_cast<std::size_t>(count)))
                return 0;
            return count;
        }
        return std::streambuf::xsputn(bytes, count);
    }
    int sync() override { return flush_buffer() ? 0 : -1; }

private:
    bool write_all(const char *bytes, std::size_t count)
    {
        // A write may take only part of the bytes, so the loop goes on with the remainder, and an
        // interrupted call is repeated. A failure sticks: later calls write nothing and return
        // false, even with nothing to write, so a final flush still reports an earlier error.
        while (count > 0 && !failed_) {
            const long long written = write_some(fd_, bytes, count);
            if (written <= 0) {
                if (written < 0 && errno == EINTR)
                    continue;
                failed_ = true;
                error_ = written < 0 ? errno : ENOSPC;
                break;
            }
            bytes += written;
            count -= static_cast<std::size_t>(written);
        }
        return !failed_;
    }
    bool flush_buffer()
    {
        const bool written = write_all(pbase(), static_cast<std::size_t>(pptr() - pbase()));
        // The buffer is emptied after a failure too; the dropped bytes are accounted for by
        // failed_, which is not reset.
        setp(buffer_.data(), buffer_.data() + buffer_.size());
        return written;
    }

    int fd_;
    std::vector<char> buffer_;
    bool failed_ = false;
    int error_ = 0;
};

// Put in place only where nothing stands: a file that someone else made at
// the output's name after the check is never replaced.
bool rename_without_replacing(const fs::path &from, const fs::path &to, std::error_code &error)
{
#ifdef _WIN32
    // Without MOVEFILE_REPLACE_EXISTING the move fails when the target name is taken.
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH))
        return true;
    error = std::error_code(static_cast<int>(GetLastError()), std::system_category());
    return false;
#else
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    // These codes mean that the file system or the kernel does not support the flag. If the link
    // fails as well, its errno is the one reported below.
    if (errno == EINVAL || errno == ENOSYS) {
        // A file system without it: a link fails as well where a name stands.
        if (::link(from.c_str(), to.c_str()) == 0) {
            ::unlink(from.c_str());
            return true;
        }
    }
    error = std::error_code(errno, std::generic_category());
    return false;
#endif
}

}  // namespace

std::string random_suffix()
{
    // One generator per thread: the signing threads name files at once.
    thread_local std::mt19937_64 generator(std::random_device{}());
    // Keeps 48 bits, printed as exactly 12 hex digits with leading zeros.
    return fmt::format("{:012x}", generator() & 0xFFFFFFFFFFFFull);
}

namespace {

}  // namespace

// Returns quietly when the name is free, or when force is set and a regular file stands there;
// everything else throws. It only looks, so the answer can be outdated by the time of the rename,
// and commit calls it again.
void check_output(const fs::path &output, bool force)
{
    const std::string shown = output.u8string();
    const fs::path name = output.filename();
    if (output.empty() || name.empty() || name == "." || name == "..")
        throw packer_error(fmt::format("the output '{}' names no file; give a file name such as app.exe", shown));
    std::error_code error;
    // The link itself is examined, not its target, so a link to a regular file is refused even
    // with force.
    const fs::file_status status = fs::symlink_status(output, error);
    if (error && status.type() != fs::file_type::not_found)
        throw packer_error(fmt::format("{}: cannot look at the output: {}", shown, error.message()));
    if (status.type() == fs::file_type::not_found)
        return;
    if (status.type() != fs::file_type::regular)
        throw packer_error(fmt::format("{}: exists and is not a regular file (a link, folder, device or pipe); "
                                       "-f replaces regular files only",
                                       shown));
    if (!force)
        throw packer_error(fmt::format("{} exists; -f overwrites it", shown));
}

// Held on the heap because the stream keeps a pointer to the buffer beside it, which must stay
// valid when the output_file is moved. The buffer must be declared before the stream, so that it
// is built first and destroyed last.
struct output_file::state {
    fs::path output, partial;
    bool force = false;
    int fd = -1;
    descriptor_buffer buffer;
    std::ostream stream;
    bool committed = false;

    state(fs::path target, fs::path partial_file, bool replace, int descriptor)
        : output(std::move(target)), partial(std::move(partial_file)), force(replace), fd(descriptor),
          buffer(descriptor), stream(&buffer)
    {
    }
};

output_file::output_file(const fs::path &output, bool force)
{
    check_output(output, force);
    // The partial goes in the output's own folder, so the final rename stays within one directory.
    // For a bare "app.exe" the folder is empty and the partial lands in the current one.
    create(output, force, output.parent_path());
}

output_file::output_file(const fs::path &output, bool force, const fs::path &partial)
{
    check_output(output, force);
    create_at(output, force, partial);
}

void output_file::create_at(const fs::path &output, bool force, const fs::path &partial)
{
    // Tried once only, since the caller chose this name. It is registered after the open succeeds,
    // so a file that was already there is not taken for ours.
    const int fd = open_new(partial);
    if (fd < 0)
        throw packer_error(fmt::format("{}: cannot create it ({})", partial.u8string(), std::strerror(errno)));
    remember_scratch(partial);
    state_ = std::make_unique<state>(output, partial, force, fd);
}

// The neighbour only supplies the folder: it is neither checked nor changed. Unless committed, the
// scratch file disappears with the returned object.
output_file output_file::scratch_beside(const fs::path &neighbour)
{
    output_file scratch;
    scratch.create(neighbour, false, neighbour.parent_path());
    return scratch;
}

// The source is left without state, so its destructor does nothing; its other methods must not be
// called.
output_file::output_file(output_file &&) noexcept = default;

const fs::path &output_file::partial_path() const
{
    return state_->partial;
}

// After this the partial holds everything written so far and can be read by its path. The stream
// is tested as well as the buffer, because a stream in a failed state silently drops later writes.
void output_file::flush()
{
    state_->stream.flush();
    if (state_->buffer.failed() || !state_->stream)
        throw packer_error(fmt::format("{}: writing failed ({})", state_->partial.u8string(),
                                       state_->buffer.error() ? std::strerror(state_->buffer.error())
                                                              : "is the disk full?"));
}

void output_file::create(const fs::path &output, bool force, const fs::path &folder)
{
    // Only a name collision is worth another random suffix; a missing folder or lacking permission
    // would fail the same way each time.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const fs::path partial = folder / (".payload-packer-" + random_suffix() + ".partial");
        const int fd = open_new(partial);
        if (fd >= 0) {
            remember_scratch(partial);
            state_ = std::make_unique<state>(output, partial, force, fd);
            return;
        }
        if (errno != EEXIST)
            throw packer_error(fmt::format("{}: cannot write beside it ({})", output.u8string(), std::strerror(errno)));
    }
    throw packer_error(fmt::format("{}: cannot find a fresh name for the partial output", output.u8string()));
}

// Closes before removing, and uses the non-throwing remove because a destructor must not throw.
// After a successful commit the descriptor is already -1 and the partial is gone, so only the
// registration is left to drop.
output_file::~output_file()
{
    if (!state_)
        return;
    if (state_->fd >= 0)
        close_file(state_->fd);
    if (!state_->committed) {
        std::error_code ignored;
        fs::remove(state_->partial, ignored);
    }
    forget_scratch(state_->partial);
}

std::ostream &output_file::stream()
{
    return state_->stream;
}

// To be called once, after the last write: the descriptor is closed here while the buffer still
// remembers its number. If a step before the rename throws, committed stays false and the
// destructor removes the partial.
void output_file::commit(bool runnable, const std::function<void(const fs::path &)> &before_rename)
{
    state &s = *state_;
    flush();
    const int fd = s.fd;
    // Cleared before closing, so that the destructor cannot close the same number again after
    // another thread has been given it.
    s.fd = -1;
    // Some file systems report a delayed write error only on close, so the result counts as part
    // of the writing.
    if (close_file(fd) != 0)
        throw packer_error(fmt::format("{}: writing failed ({})", s.output.u8string(), std::strerror(errno)));
    // The callback sees a complete, closed file and may change or replace it; the steps below
    // therefore go by path.
    if (before_rename)
        before_rename(s.partial);
#ifndef _WIN32
    // Opened again without following a link, since a command before the
    // rename may have replaced the file.
    if (runnable) {
        const int again = ::open(s.partial.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        struct stat info {};
        if (again >= 0 && fstat(again, &info) == 0 && S_ISREG(info.st_mode)) {
            // Grants execution only to those who may read: 0640 has read bits 0440, shifted to
            // 0110, which gives 0750.
            const mode_t readable = info.st_mode & (S_IRUSR | S_IRGRP | S_IROTH);
            fchmod(again, (info.st_mode & 07777) | readable >> 2);  // r to x, class by class
        }
        if (again >= 0)
            ::close(again);
    }
#else
    (void)runnable;
#endif
    // A partial made elsewhere comes beside the output first when a rename
    // cannot take it there.
    if (fs::absolute(s.partial).parent_path() != fs::absolute(s.output).parent_path()) {
        // Gets its own partial in the output's folder, so its commit takes the rename path below
        // and does not come back here. The constructor also checks the output again.
        output_file beside(s.output, s.force);
        {
            // Reads by path and so picks up what the callback changed. The inner block closes the
            // file before it is removed, which Windows may otherwise refuse.
            std::ifstream in(s.partial, std::ios::binary);
            std::vector<char> piece(1 << 20);
            while (in) {
                in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
                // The last read is usually short and sets eof, so gcount tells how much to write:
                // 2.5 MiB goes over as 1, 1 and 0.5 MiB. A loop that ends without eof, a failed
                // open included, is an error.
                beside.stream().write(piece.data(), in.gcount());
            }
            if (!in.eof())
                throw packer_error(fmt::format("{}: reading failed", s.partial.u8string()));
        }
        std::error_code ignored;
        fs::remove(s.partial, ignored);
        // Set first because this partial is finished with; if the next commit throws, `beside`
        // cleans up its own file.
        s.committed = true;
        // The copy is a new file with default permissions, so runnable is applied again. The
        // callback has already run and is not passed on.
        beside.commit(runnable);
        return;
    }
    // Looked at again just before the rename: what appeared meanwhile is
    // kept, and without -f the rename itself refuses a name that stands.
    check_output(s.output, s.force);
    std::error_code error;
    // fs::rename replaces an existing file. Without force, a failure with something now at the
    // name gets its own message, and other failures fall through to the error test.
    if (s.force)
        fs::rename(s.partial, s.output, error);
    else if (!rename_without_replacing(s.partial, s.output, error) && fs::exists(fs::symlink_status(s.output)))
        throw packer_error(fmt::format("{} appeared while the packer wrote it; -f overwrites it", s.output.u8string()));
    if (error)
        throw packer_error(fmt::format("{}: cannot put the output in place: {}", s.output.u8string(), error.message()));
    s.committed = true;
}

// The caller owns the descriptor and ends it with close_new_file. Returns -1 with errno set on
// failure; the file is neither registered nor removed here.
int create_new_file(const fs::path &path)
{
    return open_new(path);
}

// Throws on the first real failure, when part of the bytes may already be in the file. A write of
// zero bytes counts as a failure, or the loop might not end.
void write_fully(int fd, const char *bytes, std::size_t count, const fs::path &shown)
{
    while (count > 0) {
        const long long written = write_some(fd, bytes, count);
        if (written <= 0) {
            if (written < 0 && errno == EINTR)
                continue;
            throw packer_error(fmt::format("{}: writing failed (is the disk full?)", shown.u8string()));
        }
        bytes += written;
        count -= static_cast<std::size_t>(written);
    }
}

// Moves the descriptor's own position and leaves it after the written bytes, so threads must not
// share one descriptor here without a lock.
void write_fully_at(int fd, std::uint64_t at, const char *bytes, std::size_t count, const fs::path &shown)
{
#ifdef _WIN32
    const bool placed = _lseeki64(fd, static_cast<__int64>(at), SEEK_SET) >= 0;
#else
    const bool placed = ::lseek(fd, static_cast<off_t>(at), SEEK_SET) >= 0;
#endif
    if (!placed)
        throw packer_error(fmt::format("{}: writing failed", shown.u8string()));
    write_fully(fd, bytes, count, shown);
}

// Nonzero means that closing failed, which the caller has to check since nothing is thrown.
int close_new_file(int fd)
{
    return close_file(fd);
}

void write_whole_file(const fs::path &output, std::string_view bytes, bool force)
{
    output_file file(output, force);
    // The result needs no test here: commit flushes and throws if any write failed.
    file.stream().write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    file.commit();
}

std::string read_whole_file(const fs::path &file, std::uint64_t limit, const char *what)
{
    const std::string shown = file.u8string();
    std::error_code error;
    // Follows links, unlike check_output, so a link to a regular file can be read.
    const fs::file_status status = fs::status(file, error);
    if (status.type() == fs::file_type::not_found || (error && status.type() == fs::file_type::none))
        throw packer_error(fmt::format("{}: cannot read: {}", shown,
                                       error ? error.message() : std::string("no such file")));
    if (status.type() == fs::file_type::directory)
        throw packer_error(fmt::format("{}: is a folder; {} must be a file", shown, what));
    if (status.type() != fs::file_type::regular)
        throw packer_error(fmt::format("{}: is not a regular file (a device or pipe); {} must be a file", shown, what));
    const std::uint64_t size = fs::file_size(file, error);
    if (error)
        throw packer_error(fmt::format("{}: cannot read: {}", shown, error.message()));
    // Tested before the string is allocated, so an oversized file costs no memory.
    if (size > limit)
        throw packer_error(fmt::format("{}: {} bytes; {} takes at most {}", shown, size, what, limit));
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw packer_error(fmt::format("{}: cannot read", shown));
    std::string bytes(static_cast<std::size_t>(size), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A short count means the file shrank after its size was taken, and a byte left over means it
    // grew. An empty file passes both tests and gives an empty string.
    if (static_cast<std::size_t>(in.gcount()) != bytes.size() || in.peek() != std::ifstream::traits_type::eof())
        throw packer_error(fmt::format("{}: reading failed (did the file change meanwhile?)", shown));
    return bytes;
}

}  // namespace packer
