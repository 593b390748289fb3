// The launcher's manifest (RT_MANIFEST 1): it runs as the invoker, is long-path
// aware, uses Common Controls 6 and says nothing of DPI.
#pragma once

#include "product_identity.h"

#include <string>

namespace packer {

std::string launcher_manifest(const product_identity &identity);

}  // namespace packer
