// Copies of the built launcher with resources of a test's choosing.
#pragma once

#include "scratch.h"

#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

// The launcher that the build made (quillark.exe), as this process sees it.
std::filesystem::path built_launcher();

// The launcher template that the packers carry: no resources at all.
std::filesystem::path launcher_template();

// An identity resource as the packer writes it: each text in UTF-16LE, ended by a 0.
std::string identity_resource(const std::vector<std::wstring> &texts);

// A program that the build put beside the running test program.
std::filesystem::path test_program(const std::wstring &file_name);

// The packer for Windows that the build made.
std::filesystem::path windows_packer();

// Copies `source` (by default the built quillark.exe) to `destination` and
// replaces its RCDATA resource `id` with `bytes` (at least one byte: Wine can
// neither empty nor remove one).
void stamp_launcher(const std::filesystem::path &destination, int id, const std::string &bytes,
                    const std::filesystem::path &source = built_launcher());

// Adds to `launcher` a second language entry (US English) for its RCDATA
// resource `id`, holding `bytes`, beside the packer's neutral one.
void add_resource_language(const std::filesystem::path &launcher, int id, const std::string &bytes);

// Points the data entry of RCDATA resource `id` past the end of the image.
void point_resource_outside_image(const std::filesystem::path &launcher, int id);

}  // namespace test_support
