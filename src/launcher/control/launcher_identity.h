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

extern wchar_t company_name[payload_format::max_company_and_product_units + 1];
extern wchar_t product_name[payload_format::max_company_and_product_units + 1];
extern wchar_t product_version[payload_format::max_version_units + 1];

// The target folder's path template, and whether it names one folder per
// version (no {PID}, no {TIME}) rather than one per run.
extern wchar_t target_template[payload_format::max_target_template_units + 1];
extern bool cached_mode;

// The payload's data bytes that a bar on the splash counts while the files
// are unpacked; 0: the launcher shows no bar.
extern std::uint64_t splash_progress_total;

// The identity's option texts where they lie in the image, for the child's
// fixed arguments and environment (identity_reader::next_option).
extern identity_reader::byte_span identity_options;

// Refused: not in the one form the packer writes (several language entries,
// data outside the image), so that the launcher never reads another identity
// than the packer's tools show. Damaged: identity_damage says how.
enum class identity_found { loaded, missing, damaged, refused };
extern identity_reader::identity_fault identity_damage;

// Reads the identity resource of `module` (nullptr: the launcher's own image).
identity_found load_launcher_identity(HMODULE module);

// For programs that stand for a launcher without its resource (the tests').
void use_launcher_identity(const wchar_t *company, const wchar_t *product, const wchar_t *version,
                           const wchar_t *path_template);
