#include "control/launcher_identity.h"

#include "control/leftover_names.h"
#include "platform/own_resources.h"
#include "record_names.h"
#include "platform/wide_text.h"

#include <cstdint>
#include <cstring>
#include <cwchar>

// Written once, before anything else runs, by the run's first step; read by
// every thread after that.
wchar_t company_name[payload_format::max_company_and_product_units + 1];
wchar_t product_name[payload_format::max_company_and_product_units + 1];
wchar_t product_version[payload_format::max_version_units + 1];
wchar_t target_template[payload_format::max_target_template_units + 1];
bool cached_mode = false;
std::uint64_t splash_progress_total = 0;

namespace {

// Kept in the image whatever refers to it: the packer looks for these bytes.
[[gnu::used]] const char *const template_marker_in_image = payload_format::template_marker;

bool names_a_run(const wchar_t *path_template)
{
    for (const wchar_t *open = std::wcschr(path_template, L'{'); open; open = std::wcschr(open + 1, L'{')) {
        const wchar_t *close = std::wcschr(open, L'}');
        if (!close)
            break;
        wchar_t name[8] = {};
        const std::size_t length = static_cast<std::size_t>(close - open - 1);
        if (length < 8) {
            std::wmemcpy(name, open + 1, length);
            if (ascii_names_equal(name, L"PID") || ascii_names_equal(name, L"TIME"))
                return true;
        }
    }
    return false;
}

// The next text of the resource into `field`; false when it is empty or has
// no terminator within the field's capacity. Read unit by unit: nothing
// promises the resource's bytes an alignment.
bool take_text(const unsigned char *&at, const unsigned char *end, wchar_t *field, std::size_t capacity)
{
    for (std::size_t length = 0; length < capacity && end - at >= 2; ++length, at += 2) {
        std::memcpy(&field[length], at, 2);
        if (field[length] == L'\0') {
            at += 2;
            return length > 0;
        }
    }
    return false;
}

// A company or product becomes a folder name in cached mode: ".." or a
// separator would take the copy out of the company's folder.
bool is_folder_name(const wchar_t *name)
{
    return record_names::is_safe_component(name, std::wcslen(name)) && !std::wcspbrk(name, L"\\/:");
}

// The options' text: empty, or the splash progress's option with its
// total, a decimal number that fits 64 bits. Anything else is damage: an
// option this launcher does not know would be silently ignored.
bool take_options(const unsigned char *&at, const unsigned char *end)
{
    splash_progress_total = 0;
    if (at == end)
        return true;
    wchar_t options[payload_format::max_options_units + 1];
    if (!take_text(at, end, options, sizeof options / sizeof(wchar_t)) || at != end)
        return false;
    const char *key = payload_format::splash_progress_option;
    const std::size_t key_length = std::strlen(key);
    const wchar_t *digit = options;
    for (std::size_t i = 0; i < key_length; ++i, ++digit)
        if (*digit != static_cast<wchar_t>(key[i]))
            return false;
    unsigned long long total = 0;
    if (!read_decimal(digit, total) || *digit != L'\0')
        return false;
    splash_progress_total = total;
    return true;
}

}  // namespace

identity_found load_launcher_identity(HMODULE module)
{
    resource_bytes resource;
    const resource_found found = find_own_resource(module, payload_format::launcher_identity_resource_id, resource);
    if (found == resource_found::missing)
        return identity_found::missing;
    if (found != resource_found::one)
        return identity_found::refused;
    if (resource.size % sizeof(wchar_t) != 0)
        return identity_found::damaged;
    const unsigned char *at = resource.bytes;
    const unsigned char *end = at + resource.size;
    const bool whole = take_text(at, end, company_name, sizeof company_name / sizeof(wchar_t)) &&
                       take_text(at, end, product_name, sizeof product_name / sizeof(wchar_t)) &&
                       take_text(at, end, product_version, sizeof product_version / sizeof(wchar_t)) &&
                       take_text(at, end, target_template, sizeof target_template / sizeof(wchar_t)) &&
                       take_options(at, end) &&
                       std::wcslen(company_name) + std::wcslen(product_name) <=
                           payload_format::max_company_and_product_units;
    if (!whole || !is_folder_name(company_name) || !is_folder_name(product_name))
        return identity_found::damaged;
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
