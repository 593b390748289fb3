// Record names as Windows holds them side by side: letter case aside.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace packer {

// The names of a payload's records, one record at a time, by the rule of a
// folder on Windows, which the launcher unpacks into: names compare without
// letter case, so "d.txt" and "D.TXT" are one file (the later record
// replaces the earlier, as the launcher's unpacking does) and "dir\a" beside
// "DIR\b" share one folder, spelled as it came first. A file and a folder of
// one name cannot both stand. The packers (build and extract) and verify
// keep to it alike.
class folded_names {
public:
    struct placed {
        std::u16string spelled;                  // where the file stands: each folder as first spelled
        std::optional<std::u16string> replaces;  // the earlier record it replaces
        std::optional<std::string> conflict;     // why it cannot stand at all
    };
    // `name`: a record name (backslashes between its components).
    placed add(const std::u16string &name);

private:
    struct entry {
        bool folder = false;
        std::u16string spelled;  // as it stands: each folder as first spelled
        std::u16string given;    // the first record's own name (a folder's: up to it)
    };
    std::map<std::u16string, entry> by_folded_name_;
};

}  // namespace packer
