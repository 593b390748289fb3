// Who the launcher runs as, and the owner-only protection of what it creates.
#pragma once

#include <windows.h>

bool make_owner_only_attributes(SECURITY_ATTRIBUTES &attributes);
bool owned_by_current_user(HANDLE object);
