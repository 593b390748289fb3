#include "wide_path.h"

#include "reporting.h"

#include <cassert>
#include <cstdlib>

// The buffer is made empty and stays terminated after every append.
wide_path_buffer wide_path_over(wchar_t *units, std::size_t capacity)
{
    assert(capacity > 0);
    units[0] = L'\0';
    return wide_path_buffer{units, capacity, 0};
}

bool wide_path_try_append(wide_path_buffer &path, wchar_t unit)
{
    if (path.length + 1 >= path.capacity)
        return false;
    path.units[path.length++] = unit;
    path.units[path.length] = L'\0';
    return true;
}

// For paths the launcher can do without: false when the text does not fit,
// and the caller then drops the buffer's content.
bool wide_path_try_append_text(wide_path_buffer &path, const wchar_t *text)
{
    for (; *text; ++text) {
        if (!wide_path_try_append(path, *text))
            return false;
    }
    return true;
}

void wide_path_append(wide_path_buffer &path, wchar_t unit)
{
    if (!wide_path_try_append(path, unit))
        stop_at_once();
}

void wide_path_append_text(wide_path_buffer &path, const wchar_t *text)
{
    for (; *text; ++text)
        wide_path_append(path, *text);
}

void wide_path_append_widened(wide_path_buffer &path, const char *text)
{
    for (; *text; ++text)
        wide_path_append(path, widen_byte(*text));
}

void wide_path_copy(wchar_t *destination, std::size_t capacity, const wchar_t *text)
{
    wide_path_buffer path = wide_path_over(destination, capacity);
    wide_path_append_text(path, text);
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
