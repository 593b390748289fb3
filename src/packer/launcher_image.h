// A finished launcher from the launcher template: the template's sections as
// they are, one fresh resource section after them, the headers that describe
// it, and the image's checksum.
#pragma once

#include "resource_section.h"

#include <cstdint>
#include <string>
#include <vector>

namespace packer {

// Throws packer_error unless `image` is a template of this launcher that
// can take resources: a Windows GUI program for x86-64 carrying the
// template's marker, with no resources, no signature and nothing after its
// sections. `name` is for messages.
void check_launcher_template(const std::string &image, const std::string &name);

// The template with `resources` as its resource section.
std::string finished_launcher(const std::string &template_image, std::vector<resource_entry> resources);

// The image's checksum as the system computes it: 16-bit sums with the
// carry folded back, the checksum field left out, plus the file's length.
std::uint32_t pe_checksum(const std::string &image);

}  // namespace packer
