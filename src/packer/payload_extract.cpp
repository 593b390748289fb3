/*
 * Turns a payload back into a folder of files by letting the payload inspection drive a visitor.
 * extract_payload finds the payload, insists on a new or empty folder, and hands extract_visitor
 * to inspect_payload, which calls begin, data and end as it decodes the records. A packer_error
 * thrown by the visitor comes back as a fault in the report, just as damage does, so one check
 * after the decoding decides whether the folder's contents stay or go.
 */
#include "payload_extract.h"

#include "names.h"
#include "output_file.h"
#include "packer_error.h"
#include "payload_inspect.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

namespace fs = std::filesystem;

namespace packer {
namespace {

// Each record becomes a file below the folder as the inspection decodes it.
class extract_visitor : public record_visitor {
public:
    explicit extract_visitor(const fs::path &folder) : folder_(folder) {}
    ~extract_visitor() override
    {
        if (fd_ >= 0)
            close_new_file(fd_);
    }

    void begin(const std::u16string &name, std::uint64_t) override
    {
        // The walk notes a bad name as a fault but still hands the record over, so the name must
        // be refused here, before it becomes a path.
        if (const auto problem = name_problem(name))
            throw packer_error(fmt::format("{}: {}", shown_name(name), *problem));
        std::string relative = utf16_to_utf8(name);
        std::replace(relative.begin(), relative.end(), '\\', '/');
        const fs::path path = folder_ / fs::u8path(relative);
        make_folders_for(path);
        fd_ = create_new_file(path);
        if (fd_ < 0)
            throw packer_error(fmt::format("{}: cannot create it ({}; a name twice, or in another letter case?)",
                                           path.u8string(), std::strerror(errno)));
        shown_ = path.u8string();
        ++done_.files;
    }
    void data(const char *bytes, std::size_t count) override
    {
        write_fully(fd_, bytes, count, fs::u8path(shown_));
        done_.bytes += count;
    }
    void end() override
    {
        // The descriptor is forgotten before closing, since the throw below would otherwise let
        // the destructor close it a second time.
        const int fd = fd_;
        fd_ = -1;
        if (close_new_file(fd) != 0)
            throw packer_error(fmt::format("{}: writing failed", shown_));
    }
    const extracted &done() const { return done_; }

private:
    // Every folder below the root is made by this extraction, where nothing
    // stands (never one planted first, never a link), and then reused.
    void make_folders_for(const fs::path &file)
    {
        fs::path at = folder_;
        // For a file at the root the relative path is ".", which is skipped. For a\b\c.txt this
        // makes a and then a/b; a later a\d.txt finds a in made_. create_directory returns false
        // without an error when a folder already stands there, so false alone is refused.
        for (const auto &component : file.parent_path().lexically_relative(folder_)) {
            at /= component;
            if (component == "." || made_.count(at))
                continue;
            std::error_code error;
            if (!fs::create_directory(at, error) || error)
                throw packer_error(fmt::format("{}: cannot create the folder{}", at.u8string(),
                                               error ? ": " + error.message() : " (something stands there)"));
            made_.insert(at);
        }
    }

    fs::path folder_;
    std::set<fs::path> made_;
    int fd_ = -1;
    std::string shown_;
    extracted done_;
};

}  // namespace

extracted extract_payload(const fs::path &source, const fs::path &folder)
{
    const payload_source payload = locate_payload(source);
    std::error_code error;
    // The link itself is looked at, so a link to an empty folder is refused as not a directory.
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
        // The visitor's scope ends before any clean-up, so a file left open by a fault is closed
        // before it is removed.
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
