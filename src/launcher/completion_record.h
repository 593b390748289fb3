// The record that marks a cached version's folder whole, and the payload
// identity it carries.
#pragma once

#include <cstddef>

// Resource 29 read into the module; false when the launcher carries none.
bool read_payload_identity();

// The child's name in `folder`'s record when it matches this payload, or none.
const wchar_t *matching_child_name(const wchar_t *folder);

// Whether `folder`'s record names this company and product, of any payload.
// For the sweep thread: its own buffers.
bool record_names_this_product(const wchar_t *folder);

// Written last into `folder`, naming `child_name` (relative to it); a record
// that cannot be written is a reported failure.
void write_completion_record(const wchar_t *folder, const wchar_t *child_name);

// Whether every file `folder`'s record lists is there with its size and
// last-write time; any other file in the folder is left out of it.
bool cached_copy_is_whole(const wchar_t *folder);
