#include "exclusions.h"

#include "names.h"
#include "packer_error.h"

#include <fmt/format.h>

#include <algorithm>

namespace packer {
namespace {

// Names compare as Windows compares them; bytes that are not UTF-8 as they stand.
std::string folded(std::string_view text)
{
    const auto units = utf8_to_utf16(text);
    return units ? utf16_to_utf8(fold_case(*units)) : std::string(text);
}

}  // namespace

exclusions::exclusions(const std::vector<std::string> &patterns)
{
    for (const std::string &written : patterns) {
        const auto refuse = [&](const char *why) {
            throw packer_error(fmt::format("--exclude '{}' {}", shown_text(written), why));
        };
        if (!utf8_to_utf16(written))
            refuse("is not UTF-8");
        std::string glob = written;
        std::replace(glob.begin(), glob.end(), '\\', '/');
        const bool folders_only = !glob.empty() && glob.back() == '/';
        while (!glob.empty() && glob.back() == '/')
            glob.pop_back();
        const bool anchored = glob.find('/') != std::string::npos;
        // "./bin" and "/bin" name the folder's own bin, as names below it never hold ".".
        while (glob.compare(0, 2, "./") == 0 || glob.compare(0, 1, "/") == 0)
            glob.erase(0, glob[0] == '/' ? 1 : 2);
        if (glob == ".")
            glob.clear();
        if (glob.empty())
            refuse(written.empty() ? "is empty" : "names the whole folder");
        rules_.push_back({written, folded(anchored ? glob : "**/" + glob), folders_only, 0});
    }
}

// The path itself, then each folder above it: a folder left out takes its files along.
bool exclusions::rule_leaves_out(const rule &pattern, const std::string &path, bool is_folder) const
{
    if ((is_folder || !pattern.folders_only) && glob_matches(pattern.glob, path))
        return true;
    for (std::size_t end = path.find('/'); end != std::string::npos; end = path.find('/', end + 1)) {
        if (glob_matches(pattern.glob, std::string_view(path).substr(0, end)))
            return true;
    }
    return false;
}

bool exclusions::leave_out(std::string_view relative, bool is_folder) const
{
    const std::string path = folded(relative);
    return std::any_of(rules_.begin(), rules_.end(),
                       [&](const rule &pattern) { return rule_leaves_out(pattern, path, is_folder); });
}

bool exclusions::leave_out_file(std::string_view relative)
{
    const std::string path = folded(relative);
    bool left_out = false;
    for (rule &pattern : rules_) {
        if (rule_leaves_out(pattern, path, false)) {
            ++pattern.files;
            left_out = true;
        }
    }
    return left_out;
}

std::vector<std::string> exclusions::matching_no_file() const
{
    std::vector<std::string> unused;
    for (const rule &pattern : rules_) {
        if (pattern.files == 0)
            unused.push_back(pattern.written);
    }
    return unused;
}

}  // namespace packer
