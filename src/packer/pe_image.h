// Reading PE images: the signature, and a resource's bytes.
#pragma once

#include <string>

namespace packer {

// "MZ", then "PE\0\0" where e_lfanew points.
bool looks_like_pe(const std::string &bytes);

// The bytes of resource type/id (first language) in a PE image; throws packer_error when absent.
std::string pe_resource(const std::string &image, int type, int id);

}  // namespace packer
