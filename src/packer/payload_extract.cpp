#include "payload_extract.h"

#include "names.h"
#include "output_file.h"
#include "packer_error.h"
#include "payload_inspect.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace packer {
namespace {

int close_fd(int fd)
{
#ifdef _WIN32
    return _close(fd);
#else
    return ::close(fd);
#endif
}

// Each record becomes a file below the folder as the inspection decodes it.
class extract_visitor : public record_visitor {
public:
    explicit extract_visitor(const fs::path &folder) : folder_(folder) {}
    ~extract_visitor() override
    {
        if (fd_ >= 0)
            close_fd(fd_);
    }

    void begin(const std::u16string &name, std::uint64_t) override
    {
        if (const auto problem = name_problem(name))
            throw packer_error(fmt::format("{}: {}", shown_name(name), *problem));
        std::string relative = utf16_to_utf8(name);
        std::replace(relative.begin(), relative.end(), '\\', '/');
        const fs::path path = folder_ / fs::u8path(relative);
        fs::create_directories(path.parent_path());
        fd_ = create_new_file(path);
        if (fd_ < 0)
            throw packer_error(fmt::format("{}: cannot create it ({}; a name twice, or in another letter case?)",
                                           path.u8string(), std::strerror(errno)));
        shown_ = path.u8string();
        ++done_.files;
    }
    void data(const char *bytes, std::size_t count) override
    {
        while (count > 0) {
#ifdef _WIN32
            const int written = _write(fd_, bytes, static_cast<unsigned>(std::min<std::size_t>(count, 1u << 30)));
#else
            const ssize_t written = ::write(fd_, bytes, count);
#endif
            if (written <= 0) {
                if (written < 0 && errno == EINTR)
                    continue;
                throw packer_error(fmt::format("{}: writing failed (is the disk full?)", shown_));
            }
            bytes += written;
            count -= static_cast<std::size_t>(written);
            done_.bytes += static_cast<std::uint64_t>(written);
        }
    }
    void end() override
    {
        const int fd = fd_;
        fd_ = -1;
        if (close_fd(fd) != 0)
            throw packer_error(fmt::format("{}: writing failed", shown_));
    }
    const extracted &done() const { return done_; }

private:
    fs::path folder_;
    int fd_ = -1;
    std::string shown_;
    extracted done_;
};

}  // namespace

extracted extract_payload(const fs::path &source, const fs::path &folder)
{
    const payload_source payload = locate_payload(source);
    std::error_code error;
    const auto status = fs::symlink_status(folder, error);
    if (status.type() == fs::file_type::not_found) {
        if (!fs::create_directory(folder, error))
            throw packer_error(fmt::format("{}: cannot create the folder: {}", folder.u8string(), error.message()));
    } else if (status.type() != fs::file_type::directory || !fs::is_empty(folder)) {
        throw packer_error(fmt::format("{}: the folder to extract into must be new or empty (and no link)",
                                       folder.u8string()));
    }
    payload_report report;
    extracted done;
    {
        extract_visitor visitor(folder);
        report = inspect_payload(payload, &visitor);
        done = visitor.done();
    }
    if (!report.faults.empty()) {
        for (const auto &entry : fs::directory_iterator(folder))
            fs::remove_all(entry.path(), error);
        throw packer_error(fmt::format("{}: {}; nothing is extracted", source.u8string(), report.faults.front()));
    }
    return done;
}

}  // namespace packer
