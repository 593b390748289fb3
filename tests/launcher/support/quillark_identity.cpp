// The tests' programs stand for Quillark's launcher, whose identity the
// packer would write: set before main, for every program that links this.
#include "control/launcher_identity.h"

namespace {

const bool quillark_identity = [] {
    use_launcher_identity(L"Korvanta", L"Quillark", L"1.1.4", L"{TEMP}\\onefile_{PID}_{TIME}");
    return true;
}();

}  // namespace
