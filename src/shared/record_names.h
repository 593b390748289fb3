// The rules a record name keeps so that the launcher unpacks it inside its
// directory and Windows opens it as a file there: shared by the launcher's
// check and the packer's, over UTF-16 code units of either side's type.
#pragma once

#include "payload_format.h"

#include <cstddef>

namespace record_names {

template <typename Unit>
constexpr Unit ascii_upper(Unit unit)
{
    return (unit >= Unit('a') && unit <= Unit('z')) ? static_cast<Unit>(unit - Unit('a') + Unit('A')) : unit;
}

// `length` units of `text` equal the ASCII `name`, letter case aside.
template <typename Unit>
constexpr bool equals_ascii(const Unit *text, std::size_t length, const char *name)
{
    std::size_t i = 0;
    for (; i < length && name[i]; ++i) {
        if (ascii_upper(text[i]) != static_cast<Unit>(ascii_upper(name[i])))
            return false;
    }
    return i == length && name[i] == '\0';
}

template <typename Unit>
constexpr bool is_device_number(Unit unit)
{
    if (unit >= Unit('0') && unit <= Unit('9'))
        return true;
    for (char16_t superscript : payload_format::device_number_superscripts) {
        if (static_cast<char16_t>(unit) == superscript)
            return true;
    }
    return false;
}

// A reserved device name, with or without an extension: the part before the
// first dot, trailing spaces dropped, is one of the list's.
template <typename Unit>
constexpr bool is_reserved_device_name(const Unit *component, std::size_t length)
{
    std::size_t base = 0;
    while (base < length && component[base] != Unit('.'))
        ++base;
    while (base > 0 && component[base - 1] == Unit(' '))
        --base;
    for (const char *device : payload_format::reserved_device_names) {
        if (equals_ascii(component, base, device))
            return true;
    }
    if (base != 4 || !is_device_number(component[3]))
        return false;
    for (const char *prefix : payload_format::numbered_device_prefixes) {
        if (equals_ascii(component, 3, prefix))
            return true;
    }
    return false;
}

// Windows drops a component's trailing dots and spaces, so ". ." or "..."
// would name a parent.
template <typename Unit>
constexpr bool is_safe_component(const Unit *component, std::size_t length)
{
    if (length == 0)
        return false;
    const Unit last = component[length - 1];
    return last != Unit('.') && last != Unit(' ') && !is_reserved_device_name(component, length);
}

// The name stays inside the directory and names a file there: no drive,
// stream or device, no empty, "." or ".." component; both separators split.
template <typename Unit>
constexpr bool is_safe_record_name(const Unit *name)
{
    const Unit *component = name;
    for (const Unit *at = name;; ++at) {
        if (*at == Unit(':'))
            return false;
        if (*at == Unit('\\') || *at == Unit('/') || *at == Unit('\0')) {
            if (!is_safe_component(component, static_cast<std::size_t>(at - component)))
                return false;
            if (*at == Unit('\0'))
                return true;
            component = at + 1;
        }
    }
}

}  // namespace record_names
