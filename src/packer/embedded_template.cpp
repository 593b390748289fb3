#include "embedded_template.h"

// The build names the template's file (LAUNCHER_TEMPLATE_FILE); the
// assembler copies its bytes into the read-only data.
#ifdef _WIN32
#define READ_ONLY_SECTION ".section .rdata,\"dr\"\n"
#else
#define READ_ONLY_SECTION ".section .rodata\n"
#endif

asm(READ_ONLY_SECTION
    ".balign 16\n"
    "packer_launcher_template_begin:\n"
    ".incbin \"" LAUNCHER_TEMPLATE_FILE "\"\n"
    "packer_launcher_template_end:\n"
    ".text\n");

extern "C" const char packer_launcher_template_begin[];
extern "C" const char packer_launcher_template_end[];

namespace packer {

std::string_view embedded_launcher_template()
{
    return {packer_launcher_template_begin,
            static_cast<std::size_t>(packer_launcher_template_end - packer_launcher_template_begin)};
}

}  // namespace packer
