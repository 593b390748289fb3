// The product a launcher belongs to, read once at start from the identity
// resource that the packer writes: what the path templates' {COMPANY},
// {PRODUCT} and {VERSION} expand to, where it unpacks, and the fixed
// arguments and environment its child gets.
#pragma once

#include "identity_reader.h"
#include "payload_format.h"

#include <windows.h>

#include <cstddef>
#include <cstdint>

// What the identity says, written once by load_launcher_identity (or, for
// the tests' programs, use_launcher_identity) on the main thread, before
// anything else runs; read by every module and thread after that, never
// written again.
struct product_identity {
    // What the path templates' {COMPANY}, {PRODUCT} and {VERSION} expand to.
    wchar_t company_name[payload_format::max_company_and_product_units + 1];
    wchar_t product_name[payload_format::max_company_and_product_units + 1];
    wchar_t product_version[payload_format::max_version_units + 1];

    // The target folder's path template, and whether it names one folder
    // per version (no {PID}, no {TIME}) rather than one per run.
    wchar_t target_template[payload_format::max_target_template_units + 1];
    bool cached_mode = false;

    // The payload's data bytes that a bar on the splash counts while the
    // files are unpacked; 0: the launcher shows no bar.
    std::uint64_t splash_progress_total = 0;

    // The identity's option texts where they lie in the image (which lives
    // as long as the process), for the child's fixed arguments and
    // environment (identity_reader::next_option).
    identity_reader::byte_span options = {};

    // How a damaged identity is damaged (identity_found::damaged).
    identity_reader::identity_fault damage = identity_reader::identity_fault::none;
};

extern product_identity identity;

// Refused: not in the one form the packer writes (several language entries,
// data outside the image), so that the launcher never reads another identity
// than the packer's tools show. Damaged: identity.damage says how.
enum class identity_found { loaded, missing, damaged, refused };

// Main thread, first: reads the identity resource of `module` (nullptr: the launcher's own
// image) into `identity`; says whether it was there, whole and in the packer's form.
identity_found load_launcher_identity(HMODULE module);

// For programs that stand for a launcher without its resource (the tests'): `identity` as given.
void use_launcher_identity(const wchar_t *company, const wchar_t *product, const wchar_t *version,
                           const wchar_t *path_template);
