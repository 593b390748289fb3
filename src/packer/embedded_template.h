// The launcher template this packer was built with, carried in its own image.
#pragma once

#include <string_view>

namespace packer {

std::string_view embedded_launcher_template();

}  // namespace packer
