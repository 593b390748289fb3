// template_probe CAPACITY TEMPLATE: prints "expanded:<path>" or "failed".
#include "launcher_state.h"
#include "path_template.h"

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <vector>

// Runs expand_path_template once with an output buffer of CAPACITY wide characters, after setting
// the launcher's argument globals from its own command line; a failed expansion is reported in the
// output, while the exit status stays 0.
int wmain(int argc, wchar_t **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: template_probe CAPACITY TEMPLATE\n");
        return 64;
    }
    launcher_argument_count = argc;
    launcher_arguments = argv;
    std::vector<wchar_t> output(std::wcstoul(argv[1], nullptr, 10));
    if (expand_path_template(output.data(), argv[2], output.size()))
        std::printf("expanded:%ls", output.data());
    else
        std::printf("failed");
    return 0;
}
