// A team's own manifest (build --manifest), which the launcher carries
// instead of the packer's: checked first as Windows' manifest reader and
// the launcher need it, since Windows refuses to start a program whose
// manifest it cannot read ("side-by-side configuration is incorrect").
#pragma once

#include <string>
#include <vector>

namespace packer {

struct team_manifest {
    std::string bytes;            // as the team wrote it: the launcher carries these
    std::string execution_level;  // what it asks for; asInvoker when it asks nothing
    std::vector<std::string> warnings;
};

// Throws packer_error naming the first thing refused: XML that is not
// well-formed UTF-8, a document type declaration, a root other than an
// assembly of manifest version 1.0, an assembly version that is not four
// numbers, an execution level Windows does not know, no dependency on
// Common Controls 6, or a declaration of DPI awareness. `name` is for messages.
team_manifest check_team_manifest(std::string bytes, const std::string &name);

// Reads and checks the file (at most 1 MiB).
team_manifest read_team_manifest(const std::string &file);

}  // namespace packer
