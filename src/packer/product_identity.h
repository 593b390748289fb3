// The product a launcher is built for: what its version block, manifest and
// identity resource say, checked against what the launcher can use.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace packer {

struct product_identity {
    std::string product, company, version = "1.0.0.0", description, copyright;
    std::string internal_name, original_filename, manifest_name;
    std::string target_template = "{TEMP}\\onefile_{PID}_{TIME}";
    std::string execution_level = "asInvoker";  // or highestAvailable, requireAdministrator
    bool splash_progress = false;                // a bar on the splash counts the payload's data bytes
    std::uint64_t splash_progress_bytes = 0;     // which are these
    // The child's fixed arguments (after its element 0, before the caller's)
    // and variables ("NAME=VALUE"), in order; {APP_DIR} in them stands for
    // the folder the launcher unpacked into.
    std::vector<std::string> arguments, environment;
};

// A launcher's identity as the launcher reads it (resource 30), in UTF-8.
struct launcher_identity_read {
    std::string company, product, version, target_template;
    std::optional<std::uint64_t> splash_progress_total;  // the bar's total; none: no bar
    std::vector<std::string> arguments, environment;
    bool cached_mode = false;
    // What makes the launcher stop at its target template ("Error, couldn't
    // runtime expand spec ..."), in the launcher's words; empty: nothing.
    std::string template_problem;
};

// Fills what was left empty from the rest (the product from the output's
// file name, say), then throws packer_error naming the first value that the
// launcher, the version block or Windows' manifest reader could not use.
void complete_identity(product_identity &identity, const std::string &output_file_name);

// The version's one to four numbers, padded with zeros to four; throws
// packer_error for anything else (a fifth number, one above 65535, letters,
// a pre-release or build suffix), saying what a version block holds.
std::array<std::uint16_t, 4> version_numbers(const std::string &version);
void check_version(const std::string &version);

// The version in four numbers, as a version block and a manifest hold it: 1.2.3 gives 1.2.3.0.
std::string four_part_version(const std::string &version);

// Throws packer_error unless `version` is four numbers, as a manifest's assemblyIdentity holds them.
void check_assembly_version(const std::string &version);

// Whether the template names one folder per version: no {PID} and no {TIME}.
bool names_one_folder_per_version(const std::string &target_template);

// The version as {VERSION} expands it: as written, but a fourth number of 0 dropped (1.1.4.0 gives 1.1.4).
std::string template_version(const std::string &version);

// The launcher's identity resource: four UTF-16LE texts, each ended by a 0,
// and the options' text when one is on.
std::string identity_resource(const product_identity &identity);

// Resource 30 read by the launcher's own reader; throws packer_error, in the
// launcher's words, for an identity the launcher refuses to start with.
launcher_identity_read read_launcher_identity(const std::string &identity_resource);

}  // namespace packer
