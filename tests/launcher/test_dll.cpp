// A DLL that does nothing: loaded from a folder, it is a running image there.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE, DWORD, void *)
{
    return TRUE;
}
