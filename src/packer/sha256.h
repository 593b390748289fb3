// SHA-256 in 64 lower-case hex digits: the payload's identity.
#pragma once

#include <string>
#include <string_view>

namespace packer {

std::string sha256_hex(std::string_view bytes);

}  // namespace packer
