#include "app_folder.h"
#include "pe_image.h"

#include "exclusions.h"
#include "folded_names.h"
#include "names.h"
#include "payload_format.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <map>

namespace fs = std::filesystem;

namespace packer {
namespace {

// A per-run folder such as C:\Users\<name>\AppData\Local\Temp\onefile_<pid>_<time>.
constexpr std::size_t usual_target_directory_units = 100;
// The longest path that Windows opens without long-path support turned on.
constexpr std::size_t classic_max_path_units = 259;

// Compares whole path components, so /app contains /app/lib/x but not /apple/x. Nothing is
// resolved here: both paths must already be canonical, or a ".." or a link could make the answer
// wrong. The root counts as inside itself.
bool is_inside(const fs::path &root, const fs::path &candidate)
{
    const auto mismatch = std::mismatch(root.begin(), root.end(), candidate.begin(), candidate.end());
    return mismatch.first == root.end();
}

std::string read_headers(const fs::path &file)
{
    std::ifstream in(file, std::ios::binary);
    return read_pe_head(in);
}

struct collector {
    fs::path root;
    fs::path output;  // left out; empty when none
    std::vector<app_file> files;
    std::vector<std::string> problems;
    std::vector<std::string> warnings;
    exclusions excludes;

    // Notes the problem and lets the walk go on, so that one run reports all that it finds.
    void refuse(const std::string &where, const std::string &why)
    {
        problems.push_back(fmt::format("{}: {}", where, why));
    }

    // The record name for a path relative to the folder, or nullopt after a refusal.
    std::optional<std::u16string> record_name(const fs::path &relative)
    {
        // The name in a form fit for messages; the record's own name is built separately below.
        const std::string shown = shown_text(relative.generic_u8string(), std::string::npos);
        std::u16string name;
        for (const auto &component : relative) {
            const std::string bytes = component.u8string();
            // Possible only where a backslash is an ordinary character in file names. Let through,
            // a file "a\b" would get the same record name as a file b in a folder a.
            if (bytes.find('\\') != std::string::npos) {
                refuse(shown, "a file or folder name contains a backslash, which Windows reads as a separator");
                return std::nullopt;
            }
            const auto units = utf8_to_utf16(bytes);
            if (!units) {
                refuse(shown, "the name is not valid UTF-8");
                return std::nullopt;
            }
            if (!name.empty())
                name += u'\\';
            name += *units;
        }
        // Checked on the joined name, since only here are all the components and separators
        // together.
        if (const auto problem = name_problem(name)) {
            refuse(shown, *problem);
            return std::nullopt;
        }
        return name;
    }

    bool is_output(const fs::path &content) const
    {
        // Compares the files themselves, not their spelling, so another path to the output is
        // recognised too. An error, such as an output that does not exist yet, counts as "not the
        // output".
        std::error_code error;
        return !output.empty() && fs::equivalent(content, output, error);
    }

    // `path` is where the file stands in the folder and gives the name; `content` is where its
    // bytes are read. They differ only for a symbolic link, which is thus stored as a plain file
    // under the link's name.
    void add(const fs::path &path, const fs::path &content)
    {
        const fs::path relative = path.lexically_relative(root);
        if (is_output(content)) {
            warnings.push_back(fmt::format("{}: the output being written, left out of the payload",
                                           shown_text(relative.generic_u8string(), std::string::npos)));
            return;
        }
        const auto name = record_name(relative);
        if (!name)
            return;
        app_file file;
        file.source = content;
        file.name = *name;
        file.display_name = shown_name(*name);
        file.size = fs::file_size(content);
        // The 1 is the separator between folder and name. A name of 158 units gives 100 + 1 + 158
        // = 259 and passes; 159 units bring the warning. It is no refusal, as the real folder may
        // be shorter.
        if (usual_target_directory_units + 1 + name->size() > classic_max_path_units)
            warnings.push_back(fmt::format(
                "{}: under a usual %TEMP% the full path passes {} characters; Windows opens it only where long "
                "paths are turned on",
                file.display_name, classic_max_path_units));
        files.push_back(std::move(file));
    }

    void visit(const fs::directory_entry &entry)
    {
        const fs::path path = entry.path();
        const std::string relative = path.lexically_relative(root).generic_u8string();
        const std::string shown = shown_text(relative, std::string::npos);
        const fs::file_status link_status = entry.symlink_status();
        if (!fs::is_directory(link_status) && excludes.leave_out_file(relative))
            return;
        if (fs::is_symlink(link_status)) {
            std::error_code error;
            const fs::path resolved = fs::canonical(path, error);
            if (error)
                return refuse(shown, "a symbolic link whose target does not exist");
            if (!is_inside(root, resolved))
                return refuse(shown, fmt::format("a symbolic link that leaves the folder (to {})", resolved.u8string()));
            if (!fs::is_regular_file(resolved))
                return refuse(shown, "a symbolic link to something other than a regular file");
            return add(path, resolved);
        }
        if (fs::is_directory(link_status))
            return;
        if (!fs::is_regular_file(link_status))
            return refuse(shown, "not a regular file (a device, pipe or socket)");
        add(path, path);
    }
};

// "bin\..\app.exe" and "./app.exe" both become "app.exe", the form in which the walk's relative
// paths come. A ".." that climbs out of the folder stays in front, where the caller looks for it.
fs::path main_relative_path(const std::string &main_executable)
{
    std::string generic = main_executable;
    std::replace(generic.begin(), generic.end(), '\\', '/');
    return fs::u8path(generic).lexically_normal();
}

}  // namespace

app_files collect_app_files(const fs::path &folder, const std::string &main_executable, const fs::path &output,
                            const std::vector<std::string> &excludes)
{
    std::error_code error;
    if (!fs::exists(fs::symlink_status(folder, error)))
        throw packer_error(fmt::format("{}: the folder does not exist", folder.u8string()));
    const fs::path root = fs::canonical(folder, error);
    if (error || !fs::is_directory(root))
        throw packer_error(fmt::format("{}: not a folder", folder.u8string()));

    collector found{root, output, {}, {}, {}, exclusions(excludes)};
    fs::recursive_directory_iterator walk(root, error);
    if (error)
        throw packer_error(fmt::format("{}: cannot list the folder: {}", root.u8string(), error.message()));
    for (const auto &entry : walk) {
        found.visit(entry);
        const std::string relative = entry.path().lexically_relative(root).generic_u8string();
        if (entry.is_directory() && !entry.is_symlink() && fs::is_empty(entry.path()) &&
            !found.excludes.leave_out(relative, true))
            found.warnings.push_back(
                fmt::format("{}: an empty folder is not carried (the payload holds files only)", relative));
    }
    // A pattern that leaves nothing out is a mistake whose file would ship.
    for (const auto &pattern : found.excludes.matching_no_file())
        found.problems.push_back(fmt::format("--exclude '{}' matches no file (a name alone matches a file or folder "
                                             "of that name at any depth, a path with a separator is taken from the "
                                             "folder's top)",
                                             shown_text(pattern)));

    // The same name ignoring letter case would be one file on Windows, and
    // a file and a folder of one name could not both be unpacked.
    folded_names names;
    for (const auto &file : found.files) {
        const folded_names::placed place = names.add(file.name);
        if (place.conflict)
            found.refuse(file.display_name, *place.conflict);
        else if (place.replaces)
            found.refuse(file.display_name, fmt::format("the same name as {} when letter case is ignored, as "
                                                        "Windows does",
                                                        shown_name(*place.replaces)));
    }

    const fs::path main_relative = main_relative_path(main_executable);
    const auto main_name = main_relative.empty() ? std::nullopt : utf8_to_utf16(main_relative.generic_u8string());
    std::u16string main_record;
    if (main_name) {
        main_record = *main_name;
        std::replace(main_record.begin(), main_record.end(), u'/', u'\\');
    }
    const auto main = std::find_if(found.files.begin(), found.files.end(),
                                   [&](const app_file &file) { return file.name == main_record; });
    if (main_relative.is_absolute() || main_relative.empty() || *main_relative.begin() == "..")
        found.refuse(main_executable, "the main executable must be a path inside the folder");
    else if (main == found.files.end() && found.excludes.leave_out(main_relative.generic_u8string(), false))
        found.refuse(main_executable, "the main executable is left out by --exclude");
    else if (main == found.files.end())
        found.refuse(main_executable, "the main executable is not a file in the folder");
    else if (const auto problem = not_a_program(read_headers(main->source)))
        found.refuse(main_executable, "the main executable " + *problem);

    if (!found.problems.empty()) {
        std::string message = fmt::format("{} cannot be packed:", root.u8string());
        for (const auto &problem : found.problems)
            message += "\n  " + problem;
        throw packer_error(message);
    }

    std::rotate(found.files.begin(), main, main + 1);
    std::sort(found.files.begin() + 1, found.files.end(),
              [](const app_file &a, const app_file &b) { return a.name < b.name; });
    return app_files{std::move(found.files), std::move(found.warnings)};
}

}  // namespace packer
