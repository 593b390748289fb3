#include "launcher_build.h"

#include "embedded_template.h"
#include "launcher_image.h"
#include "launcher_manifest.h"
#include "little_endian.h"
#include "output_file.h"
#include "packer_error.h"
#include "payload_format.h"
#include "payload_inspect.h"
#include "pe_image.h"
#include "png_image.h"
#include "sha256.h"
#include "team_manifest.h"
#include "version_resource.h"

#include <fmt/format.h>

#include <utility>

namespace packer {
namespace {

// The system's resource types.
constexpr std::uint16_t icon_type = 3, group_icon_type = 14, version_type = 16, manifest_type = 24;
constexpr std::uint16_t rcdata_type = payload_format::rcdata_resource_type;

// Files a team hands the packer, bounded before they are read: a template
// is a few hundred KiB, an icon file a few MiB, a splash image at most a
// screen's worth of pixels.
constexpr std::uint64_t max_template_bytes = 64ull << 20;
constexpr std::uint64_t max_icon_bytes = 16ull << 20;
constexpr std::uint64_t max_splash_bytes = 64ull << 20;
// The largest screens sold (8K UHD), either way up.
constexpr png_limits splash_limits{7680, 7680, 7680ull * 4320, "the splash image"};

// Decoded once here, with the limits first: what the launcher could not
// show is refused now rather than silently never shown.
std::string read_splash(const std::string &file)
{
    std::string bytes = read_whole_file(std::filesystem::u8path(file), max_splash_bytes, "the splash image");
    if (bytes.empty())
        return bytes;
    if (!is_png(bytes))
        throw packer_error(fmt::format("{}: the splash image is not a PNG", file));
    decode_png(bytes, file, splash_limits);
    return bytes;
}

}  // namespace

bool template_reads_payload_digest(const std::string &template_image)
{
    return template_image.find(std::string(payload_format::locator_digest_tag, sizeof payload_format::locator_digest_tag)) !=
           std::string::npos;
}

bool template_reads_identity_options(const std::string &template_image)
{
    return template_reads_child_options(template_image) ||
           template_image.find(payload_format::template_marker_format_2) != std::string::npos;
}

bool template_reads_child_options(const std::string &template_image)
{
    return template_image.find(payload_format::template_marker) != std::string::npos;
}

launcher_parts prepare_launcher(build_request request)
{
    launcher_parts parts;
    if (request.template_file.empty()) {
        parts.template_image = std::string(embedded_launcher_template());
        check_launcher_template(parts.template_image, "the packer's own launcher template");
    } else {
        parts.template_image =
            read_whole_file(std::filesystem::u8path(request.template_file), max_template_bytes, "a launcher template");
        check_launcher_template(parts.template_image, request.template_file);
    }
    if (!request.manifest_file.empty()) {
        team_manifest manifest = read_team_manifest(request.manifest_file);
        request.identity.execution_level = manifest.execution_level;
        parts.manifest = std::move(manifest.bytes);
        parts.warnings = std::move(manifest.warnings);
    }
    complete_identity(request.identity, request.output_file_name);
    parts.identity = request.identity;
    if (!request.icon_file.empty())
        parts.icon = make_icon_resources(
            read_whole_file(std::filesystem::u8path(request.icon_file), max_icon_bytes, "the icon"), request.icon_file);
    if (!request.splash_file.empty())
        parts.splash = read_splash(request.splash_file);
    if (parts.identity.splash_progress && (!parts.splash || parts.splash->empty()))
        throw packer_error("--splash-progress draws its bar on the splash, and there is none: give --splash");
    if (parts.identity.splash_progress && !template_reads_identity_options(parts.template_image))
        throw packer_error(fmt::format("{}: the launcher template predates the splash's progress bar (it reads "
                                       "identity format 1); leave --splash-progress out, or take this release's template",
                                       request.template_file));
    if ((!parts.identity.arguments.empty() || !parts.identity.environment.empty()) &&
        !template_reads_child_options(parts.template_image))
        throw packer_error(fmt::format("{}: the launcher template predates --arg and --env (it reads an older "
                                       "identity format); leave them out, or take this release's template",
                                       request.template_file));
    return parts;
}

namespace {

// Every resource but the payload's: the same for both layouts.
std::vector<resource_entry> launcher_resources(const launcher_parts &parts, const std::string &payload_identity,
                                               const std::string &file_list, std::string payload_resource)
{
    std::vector<resource_entry> resources;
    // A cached-mode launcher names its payload, so that a start never hashes
    // it, and lists its files, so that an upgrade reuses what is unchanged.
    if (names_one_folder_per_version(parts.identity.target_template)) {
        resources.push_back({rcdata_type, payload_format::payload_identity_resource_id, payload_identity});
        resources.push_back({rcdata_type, payload_format::payload_files_resource_id, file_list});
    }
    if (parts.icon) {
        for (std::size_t i = 0; i < parts.icon->images.size(); ++i)
            resources.push_back({icon_type, static_cast<std::uint16_t>(i + 1), parts.icon->images[i]});
        resources.push_back({group_icon_type, 1, parts.icon->group});
    }
    resources.push_back({rcdata_type, payload_format::payload_resource_id, std::move(payload_resource)});
    if (parts.splash)
        resources.push_back({rcdata_type, payload_format::splash_resource_id, *parts.splash});
    resources.push_back({rcdata_type, payload_format::launcher_identity_resource_id, identity_resource(parts.identity)});
    resources.push_back({version_type, 1, version_resource(parts.identity)});
    resources.push_back({manifest_type, 1, parts.manifest ? *parts.manifest : launcher_manifest(parts.identity)});
    return resources;
}

// The locator names the payload's digest when the template reads one; a
// template from before that reads only the shorter locator.
std::string locator(std::uint64_t offset, std::uint64_t length, const std::string &sha256_hex_digits,
                    bool with_digest)
{
    std::string bytes(payload_format::magic, payload_format::magic_size);
    bytes.append(with_digest ? payload_format::locator_digest_tag : payload_format::locator_tag,
                 sizeof payload_format::locator_tag);
    for (const std::uint64_t value : {offset, length})
        for (int i = 0; i < 8; ++i)
            bytes += static_cast<char>(value >> (8 * i) & 0xFF);
    if (with_digest)
        for (std::size_t i = 0; i + 1 < sha256_hex_digits.size(); i += 2)
            bytes += static_cast<char>(std::stoi(sha256_hex_digits.substr(i, 2), nullptr, 16));
    return bytes;
}

}  // namespace

namespace {

// The template in the subsystem the launcher takes: the same code either
// way; only the header's subsystem differs (the checksum follows it).
std::string template_in_subsystem(const launcher_parts &parts)
{
    std::string image = parts.template_image;
    if (parts.console)
        set_u16(image, read_pe_headers(image).optional + 68, 3);  // IMAGE_SUBSYSTEM_WINDOWS_CUI
    return image;
}

}  // namespace

std::string build_launcher(const launcher_parts &parts, std::string payload)
{
    const bool cached = names_one_folder_per_version(parts.identity.target_template);
    const std::string identity = cached ? sha256_hex(payload) : std::string();
    const std::string files = cached ? payload_file_list(source_of(payload)) : std::string();
    return finished_launcher(template_in_subsystem(parts),
                             launcher_resources(parts, identity, files, std::move(payload)));
}

// The locator's size is fixed, so the image's is known before its offset
// is: one layout with a placeholder, then the real one.
std::string build_launcher_image(const launcher_parts &parts, const payload_digest &payload)
{
    const overlay_sum overlay{payload.length, payload.words};
    const bool with_digest = template_reads_payload_digest(parts.template_image);
    const std::string image_template = template_in_subsystem(parts);
    const std::string sized = finished_launcher(
        image_template,
        launcher_resources(parts, payload.sha256, payload.file_list,
                           locator(0, payload.length, payload.sha256, with_digest)),
        overlay);
    return finished_launcher(
        image_template,
        launcher_resources(parts, payload.sha256, payload.file_list,
                           locator(sized.size(), payload.length, payload.sha256, with_digest)),
        overlay);
}

}  // namespace packer
