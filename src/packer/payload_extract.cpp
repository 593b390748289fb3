#include "payload_extract.h"

#include "folded_names.h"
#include "folder_handles.h"
#include "names.h"
#include "output_file.h"
#include "packer_error.h"
#include "payload_inspect.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

namespace fs = std::filesystem;

namespace packer {
namespace {

// The components of a record name, split at its backslashes.
std::vector<std::u16string> components_of(const std::u16string &name)
{
    std::vector<std::u16string> parts;
    for (std::size_t start = 0;;) {
        const std::size_t end = name.find(u'\\', start);
        parts.push_back(name.substr(start, end == std::u16string::npos ? end : end - start));
        if (end == std::u16string::npos)
            return parts;
        start = end + 1;
    }
}

// Each record becomes a file below the folder as the inspection decodes it.
// Every step starts from the folder's own handle and goes down one
// component at a time, each folder opened as itself and checked to be the
// one this extraction made.
class extract_visitor : public record_visitor {
public:
    extract_visitor(const fs::path &folder, folder_handle root, const extract_hooks &hooks)
        : folder_(folder), root_(std::move(root)), hooks_(hooks)
    {
    }
    ~extract_visitor() override
    {
        if (fd_ >= 0)
            close_new_file(fd_);
    }

    void begin(const std::u16string &name, std::uint64_t) override
    {
        if (const auto problem = name_problem(name))
            throw packer_error(fmt::format("{}: {}", shown_name(name), *problem));
        const folded_names::placed place = names_.add(name);
        if (place.conflict)
            throw packer_error(fmt::format("{}: {}", shown_name(name), *place.conflict));
        if (hooks_.before_file)
            hooks_.before_file(name);
        shown_ = shown_path(place.spelled);
        const std::vector<std::u16string> parts = components_of(place.spelled);
        folder_handle parent;
        const folder_handle &at = folder_of(parts, parts.size() - 1, parent, true);
        if (place.replaces) {
            // A later record of the same name replaces the earlier file, as
            // the launcher's unpacking does; only the file this run wrote.
            fd_ = at.reopen_file(parts.back(), files_.at(place.spelled));
            if (fd_ < 0)
                throw packer_error(fmt::format("{}: the file this extraction wrote was replaced while it wrote; "
                                               "nothing more is written",
                                               shown_));
        } else {
            entry_id id;
            fd_ = at.create_file(parts.back(), id);
            if (fd_ < 0)
                throw packer_error(fmt::format("{}: cannot create it ({})", shown_,
                                               errno == EEXIST ? "something stands there" : std::strerror(errno)));
            files_[place.spelled] = id;
            made_.push_back({place.spelled, id, false});
        }
        ++done_.files;
    }
    void data(const char *bytes, std::size_t count) override
    {
        write_fully(fd_, bytes, count, fs::u8path(shown_));
        done_.bytes += count;
    }
    void end() override
    {
        const int fd = fd_;
        fd_ = -1;
        if (close_new_file(fd) != 0)
            throw packer_error(fmt::format("{}: writing failed", shown_));
    }
    const extracted &done() const { return done_; }

    // Everything this run made, newest first, each by its parent's handle
    // and only while it is what was made; what was swapped meanwhile stays.
    void remove_what_was_made()
    {
        if (fd_ >= 0) {
            close_new_file(fd_);
            fd_ = -1;
        }
        for (auto made = made_.rbegin(); made != made_.rend(); ++made) {
            const std::vector<std::u16string> parts = components_of(made->name);
            try {
                folder_handle parent;
                folder_of(parts, parts.size() - 1, parent, false).remove(parts.back(), made->id, made->folder);
            } catch (const packer_error &) {
                // Its folder is gone or another: nothing of it is reachable as this run made it.
            }
        }
    }

private:
    struct made_entry {
        std::u16string name;  // as it stands, below the folder
        entry_id id;
        bool folder;
    };

    std::string shown_path(const std::u16string &name) const
    {
        std::u16string relative = name;
        for (char16_t &unit : relative)
            if (unit == u'\\')
                unit = u'/';
        return (folder_ / fs::u8path(utf16_to_utf8(relative))).make_preferred().u8string();
    }

    // The folder of the first `depth` components, from the root down, each
    // one opened relative to the last: made where this run has not made it
    // yet (when `make`), else opened only as the folder it made.
    const folder_handle &folder_of(const std::vector<std::u16string> &parts, std::size_t depth, folder_handle &held,
                                   bool make)
    {
        const folder_handle *at = &root_;
        std::u16string path;
        for (std::size_t i = 0; i < depth; ++i) {
            path += (i ? u"\\" : u"") + parts[i];
            const auto known = folders_.find(path);
            folder_handle next;
            if (known != folders_.end()) {
                next = at->open_folder(parts[i], known->second, shown_path(path));
            } else if (make) {
                next = at->make_folder(parts[i], shown_path(path));
                folders_[path] = next.id();
                made_.push_back({path, next.id(), true});
            } else {
                throw packer_error(fmt::format("{}: not made by this extraction", shown_path(path)));
            }
            held = std::move(next);
            at = &held;
        }
        return *at;
    }

    fs::path folder_;
    folder_handle root_;
    const extract_hooks &hooks_;
    folded_names names_;
    std::map<std::u16string, entry_id> folders_, files_;  // what this run made, by the name it stands at
    std::vector<made_entry> made_;                          // the same, in the order it was made
    int fd_ = -1;
    std::string shown_;
    extracted done_;
};

}  // namespace

extracted extract_payload(const fs::path &source, const fs::path &folder, const extract_hooks &hooks)
{
    const payload_source payload = locate_payload(source);
    std::error_code error;
    const auto status = fs::symlink_status(folder, error);
    if (status.type() == fs::file_type::not_found) {
        if (!fs::create_directory(folder, error))
            throw packer_error(fmt::format("{}: cannot create the folder: {}", folder.u8string(), error.message()));
    } else if (status.type() != fs::file_type::directory) {
        throw packer_error(fmt::format("{}: the folder to extract into must be new or empty (and no link)",
                                       folder.u8string()));
    }
    folder_handle root = folder_handle::open(folder);
    if (!root.empty())
        throw packer_error(fmt::format("{}: the folder to extract into must be new or empty (and no link)",
                                       folder.u8string()));
    extract_visitor visitor(folder, std::move(root), hooks);
    const payload_report report = inspect_payload(payload, &visitor);
    if (!report.faults.empty()) {
        visitor.remove_what_was_made();
        throw packer_error(fmt::format("{}: {}; nothing is extracted", source.u8string(), report.faults.front()));
    }
    return visitor.done();
}

}  // namespace packer
