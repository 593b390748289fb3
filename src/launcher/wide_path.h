// Fixed-capacity UTF-16 buffers and the one-byte widening of 8-bit text.
#pragma once

#include <cstddef>

// A view that appends to a caller's fixed array; capacity counts the terminator.
struct wide_path_buffer {
    wchar_t *units;
    std::size_t capacity;
    std::size_t length;
};

wide_path_buffer wide_path_over(wchar_t *units, std::size_t capacity);
bool wide_path_try_append(wide_path_buffer &path, wchar_t unit);
bool wide_path_try_append_text(wide_path_buffer &path, const wchar_t *text);
void wide_path_append(wide_path_buffer &path, wchar_t unit);
void wide_path_append_text(wide_path_buffer &path, const wchar_t *text);
void wide_path_append_widened(wide_path_buffer &path, const char *text);
void wide_path_copy(wchar_t *destination, std::size_t capacity, const wchar_t *text);
wchar_t widen_byte(char byte);

// Equal when only A to Z differ in case; every other unit compares exactly, whatever the locale.
bool ascii_names_equal(const wchar_t *a, const wchar_t *b);
