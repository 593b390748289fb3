// Starting and supervising the child, and removing the per-run directory.
#pragma once

#include <windows.h>

DWORD run_child();
void cleanup();
BOOL WINAPI console_event_handler(DWORD event_code);
