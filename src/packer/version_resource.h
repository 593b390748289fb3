// The version block (RT_VERSION 1) that Explorer's properties and
// GetFileVersionInfo read: fixed numbers, English (US) texts, Unicode.
#pragma once

#include "product_identity.h"

#include <string>

namespace packer {

std::string version_resource(const product_identity &identity);

}  // namespace packer
