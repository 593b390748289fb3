// The fixed-capacity UTF-16 text builder behind every path, message,
// descriptor and command line the launcher composes, and the one-byte
// widening of 8-bit text.
#pragma once

#include <cstddef>

// A view that appends to a caller's fixed array; capacity counts the terminator.
struct wide_text_buffer {
    wchar_t *units;
    std::size_t capacity;
    std::size_t length;
};

// An empty text over `units` of `capacity` units, terminated.
wide_text_buffer wide_text_over(wchar_t *units, std::size_t capacity);

// The failing kind, for what the launcher can do without: false when the text does not fit,
// which then stands as it was.
// Appends one unit.
bool wide_text_try_append(wide_text_buffer &text, wchar_t unit);
// Appends `more`.
bool wide_text_try_append_text(wide_text_buffer &text, const wchar_t *more);
// Appends `folder`, a backslash and `name`.
bool wide_text_try_join_path(wide_text_buffer &text, const wchar_t *folder, const wchar_t *name);

// The stopping kind: text that does not fit stops the launcher at once.
// Appends one unit.
void wide_text_append(wide_text_buffer &text, wchar_t unit);
// Appends `more`.
void wide_text_append_text(wide_text_buffer &text, const wchar_t *more);
// Appends `more`, each byte widened to one unit.
void wide_text_append_widened(wide_text_buffer &text, const char *more);
// Appends `value` in decimal.
void wide_text_append_decimal(wide_text_buffer &text, unsigned long long value);
// `text` into `destination` of `capacity` units.
void wide_text_copy(wchar_t *destination, std::size_t capacity, const wchar_t *text);
// Appends `folder`, a backslash and `name`.
void wide_text_join_path(wide_text_buffer &text, const wchar_t *folder, const wchar_t *name);

// A hash of the text's units (FNV-1a), for the tables that find names.
std::size_t wide_text_hash(const wchar_t *text);
// `byte` as one UTF-16 unit, as the "C" locale widens it; stops at once when it does not widen to one.
wchar_t widen_byte(char byte);

// Equal when only A to Z differ in case; every other unit compares exactly, whatever the locale.
bool ascii_names_equal(const wchar_t *a, const wchar_t *b);
