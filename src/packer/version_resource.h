// The version block (RT_VERSION 1) that Explorer's properties and
// GetFileVersionInfo read: fixed numbers, English (US) texts, Unicode.
#pragma once

#include "product_identity.h"

#include <optional>
#include <string>

namespace packer {

std::string version_resource(const product_identity &identity);

// What a program file's version block says of it, as Explorer shows it
// (the first string table's texts, UTF-8; empty where it says nothing).
struct version_strings {
    std::string company, product, file_version;
};

// The version block of a PE file held whole; none when it has none, or
// none that reads as a version block (each node's length inside its parent).
std::optional<version_strings> read_version_strings(const std::string &pe_file);

// The same from the block's own bytes (resource RT_VERSION 1).
std::optional<version_strings> parse_version_block(const std::string &block);

}  // namespace packer
