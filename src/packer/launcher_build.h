// What makes a finished launcher: the template, the product's identity, its
// icon and splash, and the payload; checked before the long work of packing.
#pragma once

#include "icon_resources.h"
#include "product_identity.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace packer {

struct launcher_parts {
    std::string template_image;
    product_identity identity;
    std::optional<icon_resources> icon;
    std::optional<std::string> splash;  // a PNG, or empty: the launcher shows none
    bool console = false;  // a console launcher (for a console program), else a GUI one
    std::optional<std::string> manifest;  // the team's own, checked; none: the packer's
    std::vector<std::string> warnings;    // for the packer to show
};

struct build_request {
    std::string template_file;  // empty: the template this packer carries
    product_identity identity;
    std::string icon_file, splash_file;  // empty: none
    std::string manifest_file;           // empty: the packer writes the manifest
    std::string output_file_name;        // the output's name, for the identity's defaults
};

// Reads and checks everything but the payload; throws packer_error naming
// the first problem.
launcher_parts prepare_launcher(build_request request);

// The finished launcher's bytes for `payload` (the resource that pack writes).
std::string build_launcher(const launcher_parts &parts, std::string payload);

// What the packer knows of a payload it puts after the image, read once
// from its file: its length, its SHA-256 (the cached mode's identity), and
// the 16-bit word sum the file's checksum takes over it. The locator names
// the digest, so that the launcher unpacks only these bytes.
struct payload_digest {
    std::uint64_t length = 0;
    std::string sha256;
    std::uint64_t words = 0;
    std::string file_list;  // a cached-mode launcher's resource 31 (payload_file_list), or empty
};

// Whether a template checks the digest of a payload after its image (it
// carries the tag of the locator that names one); an older one does not.
bool template_reads_payload_digest(const std::string &template_image);

// Whether a template reads the identity's options (identity format 2: the
// splash's progress bar); an older one reads only the four texts.
bool template_reads_identity_options(const std::string &template_image);

// Whether a template reads the child's fixed arguments and environment
// (identity format 3).
bool template_reads_child_options(const std::string &template_image);

// The image of a launcher whose payload follows it in the file: resource 27
// holds the locator of a payload that starts right after the image; the
// checksum counts the payload too. The file is the image, then the payload.
std::string build_launcher_image(const launcher_parts &parts, const payload_digest &payload);

}  // namespace packer
