#include "records/version_order.h"

#include "control/launcher_identity.h"

namespace {

constexpr int version_parts = 8;

// "1.10.2" as numbers; false for anything but digits split by single dots.
bool parse_version(const wchar_t *text, unsigned long long (&parts)[version_parts], int &count)
{
    count = 0;
    for (const wchar_t *at = text;;) {
        if (count == version_parts || *at < L'0' || *at > L'9')
            return false;
        unsigned long long value = 0;
        for (; *at >= L'0' && *at <= L'9'; ++at) {
            if (value > 1000000000ull)
                return false;
            value = value * 10 + static_cast<unsigned>(*at - L'0');
        }
        parts[count++] = value;
        if (*at == L'\0')
            return true;
        if (*at++ != L'.')
            return false;
    }
}

}  // namespace

bool is_lower_version(const wchar_t *name, const wchar_t *than)
{
    unsigned long long theirs[version_parts] = {}, ours[version_parts] = {};
    int their_count = 0, our_count = 0;
    if (!parse_version(name, theirs, their_count) || !parse_version(than, ours, our_count))
        return false;
    for (int i = 0; i < version_parts; ++i) {
        if (theirs[i] != ours[i])
            return theirs[i] < ours[i];
    }
    return false;
}

bool is_older_version(const wchar_t *name)
{
    return is_lower_version(name, identity.product_version);
}
