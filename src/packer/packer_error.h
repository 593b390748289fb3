// The one error the packer's parts throw: a message for the user, naming the file.
#pragma once

#include <stdexcept>

namespace packer {

struct packer_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace packer
