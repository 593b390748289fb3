#include "platform/wide_text.h"

#include "platform/stop_at_once.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>

// The buffer is made empty and stays terminated after every append.
wide_text_buffer wide_text_over(wchar_t *units, std::size_t capacity)
{
    assert(capacity > 0);
    units[0] = L'\0';
    return wide_text_buffer{units, capacity, 0};
}

bool wide_text_try_append(wide_text_buffer &text, wchar_t unit)
{
    if (text.length + 1 >= text.capacity)
        return false;
    text.units[text.length++] = unit;
    text.units[text.length] = L'\0';
    return true;
}

// On false the caller drops the buffer's content: it holds a part.
bool wide_text_try_append_text(wide_text_buffer &text, const wchar_t *more)
{
    for (; *more; ++more) {
        if (!wide_text_try_append(text, *more))
            return false;
    }
    return true;
}

// `folder` + "\" + `name`, appended to what the buffer holds.
bool wide_text_try_join_path(wide_text_buffer &text, const wchar_t *folder, const wchar_t *name)
{
    return wide_text_try_append_text(text, folder) && wide_text_try_append(text, L'\\') &&
           wide_text_try_append_text(text, name);
}

void wide_text_append(wide_text_buffer &text, wchar_t unit)
{
    if (!wide_text_try_append(text, unit))
        stop_at_once();
}

void wide_text_append_text(wide_text_buffer &text, const wchar_t *more)
{
    if (!wide_text_try_append_text(text, more))
        stop_at_once();
}

void wide_text_append_widened(wide_text_buffer &text, const char *more)
{
    for (; *more; ++more)
        wide_text_append(text, widen_byte(*more));
}

// Through the formatter and the widening, as every number the launcher writes.
void wide_text_append_decimal(wide_text_buffer &text, unsigned long long value)
{
    char digits[32];
    std::snprintf(digits, sizeof digits, "%llu", value);
    wide_text_append_widened(text, digits);
}

void wide_text_copy(wchar_t *destination, std::size_t capacity, const wchar_t *text)
{
    wide_text_buffer copy = wide_text_over(destination, capacity);
    wide_text_append_text(copy, text);
}

void wide_text_join_path(wide_text_buffer &text, const wchar_t *folder, const wchar_t *name)
{
    if (!wide_text_try_join_path(text, folder, name))
        stop_at_once();
}

// In the runtime's default "C" locale every byte keeps its value; anything
// but exactly one wide character is a conversion the launcher cannot trust.
wchar_t widen_byte(char byte)
{
    const char text[2] = {byte, '\0'};
    wchar_t wide[2] = {};
    if (std::mbstowcs(wide, text, 2) != 1)
        stop_at_once();
    return wide[0];
}

namespace {

wchar_t ascii_lower(wchar_t unit)
{
    return (unit >= L'A' && unit <= L'Z') ? static_cast<wchar_t>(unit - L'A' + L'a') : unit;
}

}  // namespace

bool ascii_names_equal(const wchar_t *a, const wchar_t *b)
{
    for (; *a && *b; ++a, ++b) {
        if (ascii_lower(*a) != ascii_lower(*b))
            return false;
    }
    return *a == *b;
}

std::size_t wide_text_hash(const wchar_t *text)
{
    std::size_t hash = 1469598103934665603ull;
    for (; *text; ++text)
        hash = (hash ^ static_cast<std::size_t>(*text)) * 1099511628211ull;
    return hash;
}
