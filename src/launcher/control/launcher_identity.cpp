#include "control/launcher_identity.h"

#include "platform/own_resources.h"
#include "platform/wide_text.h"

#include <cstdint>
#include <cwchar>

// Written once, before anything else runs, by the run's first step; read by
// every thread after that. identity_options points into the image, which
// lives as long as the process.
wchar_t company_name[payload_format::max_company_and_product_units + 1];
wchar_t product_name[payload_format::max_company_and_product_units + 1];
wchar_t product_version[payload_format::max_version_units + 1];
wchar_t target_template[payload_format::max_target_template_units + 1];
bool cached_mode = false;
std::uint64_t splash_progress_total = 0;
identity_reader::byte_span identity_options = {};
identity_reader::identity_fault identity_damage = identity_reader::identity_fault::none;

namespace {

// Kept in the image whatever refers to it: the packer looks for these bytes.
[[gnu::used]] const char *const template_marker_in_image = payload_format::template_marker;

bool names_a_run(const wchar_t *path_template)
{
    const identity_reader::text_span text = {reinterpret_cast<const unsigned char *>(path_template),
                                             std::wcslen(path_template)};
    return !identity_reader::names_one_folder_per_version(text);
}

}  // namespace

// The reader is the packer's too: what it refuses here, verify refuses in
// the same words. Every text fits its buffer once the reader took it.
identity_found load_launcher_identity(HMODULE module)
{
    resource_bytes resource;
    const resource_found found = find_own_resource(module, payload_format::launcher_identity_resource_id, resource);
    if (found == resource_found::missing)
        return identity_found::missing;
    if (found != resource_found::one)
        return identity_found::refused;
    identity_reader::launcher_identity identity;
    identity_damage = identity_reader::read_launcher_identity({resource.bytes, resource.size}, identity);
    if (identity_damage != identity_reader::identity_fault::none)
        return identity_found::damaged;
    identity_reader::copy_text(identity.company, company_name, sizeof company_name / sizeof(wchar_t));
    identity_reader::copy_text(identity.product, product_name, sizeof product_name / sizeof(wchar_t));
    identity_reader::copy_text(identity.version, product_version, sizeof product_version / sizeof(wchar_t));
    identity_reader::copy_text(identity.target_template, target_template, sizeof target_template / sizeof(wchar_t));
    splash_progress_total = identity.splash_progress ? identity.splash_total : 0;
    identity_options = identity.options;
    cached_mode = !names_a_run(target_template);
    return identity_found::loaded;
}

void use_launcher_identity(const wchar_t *company, const wchar_t *product, const wchar_t *version,
                           const wchar_t *path_template)
{
    wide_text_copy(company_name, sizeof company_name / sizeof(wchar_t), company);
    wide_text_copy(product_name, sizeof product_name / sizeof(wchar_t), product);
    wide_text_copy(product_version, sizeof product_version / sizeof(wchar_t), version);
    wide_text_copy(target_template, sizeof target_template / sizeof(wchar_t), path_template);
    cached_mode = !names_a_run(target_template);
}
