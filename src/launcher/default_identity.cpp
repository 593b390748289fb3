// Quillark's identity, for what links the launcher's modules without a
// launcher build's own (the tests' programs). The archive member is only
// taken when no other definition is linked.
#include "launcher_identity.h"

const wchar_t company_name[] = L"Korvanta";
const wchar_t product_name[] = L"Quillark";
const wchar_t product_version[] = L"1.1.4";
const wchar_t target_template[] = L"{TEMP}\\onefile_{PID}_{TIME}";
const bool cached_mode = false;
