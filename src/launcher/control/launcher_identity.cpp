#include "control/launcher_identity.h"

#include "platform/own_resources.h"
#include "platform/wide_text.h"

#include <cstdint>
#include <cwchar>

// Constant-initialised before any code runs; the struct says who writes it.
product_identity identity;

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
    identity_reader::launcher_identity read;
    identity.damage = identity_reader::read_launcher_identity({resource.bytes, resource.size}, read);
    if (identity.damage != identity_reader::identity_fault::none)
        return identity_found::damaged;
    identity_reader::copy_text(read.company, identity.company_name, sizeof identity.company_name / sizeof(wchar_t));
    identity_reader::copy_text(read.product, identity.product_name, sizeof identity.product_name / sizeof(wchar_t));
    identity_reader::copy_text(read.version, identity.product_version,
                               sizeof identity.product_version / sizeof(wchar_t));
    identity_reader::copy_text(read.target_template, identity.target_template,
                               sizeof identity.target_template / sizeof(wchar_t));
    identity.splash_progress_total = read.splash_progress ? read.splash_total : 0;
    identity.options = read.options;
    identity.cached_mode = !names_a_run(identity.target_template);
    return identity_found::loaded;
}

void use_launcher_identity(const wchar_t *company, const wchar_t *product, const wchar_t *version,
                           const wchar_t *path_template)
{
    wide_text_copy(identity.company_name, sizeof identity.company_name / sizeof(wchar_t), company);
    wide_text_copy(identity.product_name, sizeof identity.product_name / sizeof(wchar_t), product);
    wide_text_copy(identity.product_version, sizeof identity.product_version / sizeof(wchar_t), version);
    wide_text_copy(identity.target_template, sizeof identity.target_template / sizeof(wchar_t), path_template);
    identity.cached_mode = !names_a_run(identity.target_template);
}
