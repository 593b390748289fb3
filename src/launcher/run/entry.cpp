// The launcher's entry: the runtime has parsed the command line into __wargv.
#include "run/run_sequence.h"

#include <windows.h>

#include <cstdlib>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    return static_cast<int>(run_sequence(__argc, __wargv));
}
