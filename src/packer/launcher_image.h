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

// Bytes that follow the image in the file (its overlay), as the checksum
// needs them: their length and the sum of their 16-bit little-endian words
// (they start on an even offset).
struct overlay_sum {
    std::uint64_t length = 0;
    std::uint64_t words = 0;
};

// Adds `count` bytes to a running sum of 16-bit little-endian words; the
// bytes start on an even offset of the file, as does every call's but the last.
void add_checksum_words(std::uint64_t &sum, const char *bytes, std::size_t count);

// The template with `resources` as its resource section, its checksum over
// the image and whatever `overlay` says follows it.
std::string finished_launcher(const std::string &template_image, std::vector<resource_entry> resources,
                              const overlay_sum &overlay = {});

// The file's checksum as the system computes it: 16-bit sums with the carry
// folded back, the checksum field left out, plus the file's length; the
// image's bytes and those of its overlay.
std::uint32_t pe_checksum(const std::string &image, const overlay_sum &overlay = {});

}  // namespace packer
