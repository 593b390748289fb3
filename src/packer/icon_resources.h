// The launcher's icon: the images (RT_ICON 1..n) and the group that names
// them (RT_GROUP_ICON 1), from an .ico file as it is or drawn from a PNG.
#pragma once

#include <string>
#include <vector>

namespace packer {

struct icon_resources {
    std::vector<std::string> images;  // RT_ICON 1, 2, ...
    std::string group;                // RT_GROUP_ICON 1
};

// `file_bytes` is an .ico (its images taken as they are) or a PNG, drawn
// into 256, 128, 64, 48, 32 and 16 pixels: the largest as PNG, the others
// as 32-bit bitmaps. Throws packer_error for anything else. `name` is for
// messages.
icon_resources make_icon_resources(const std::string &file_bytes, const std::string &name);

}  // namespace packer
