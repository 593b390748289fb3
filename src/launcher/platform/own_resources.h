// The RT_RCDATA resources of an image, taken only in the one form the
// packer writes and checks: a single language entry whose data lies inside
// the mapped image. The loader would pick among several entries by the
// user's locale, and would hand out an address outside the image as it is.
#pragma once

#include <windows.h>

#include <cstdint>

enum class resource_found { one, missing, ambiguous, outside };

struct resource_bytes {
    const unsigned char *bytes = nullptr;
    std::uint64_t size = 0;
};

// Resource `id` of `module` (nullptr: the launcher's own image).
resource_found find_own_resource(HMODULE module, int id, resource_bytes &found);

// Whether the launcher's own image is of the console subsystem (the packer
// makes one for a console program; the code is the same).
bool is_console_launcher();

// The launcher's own path, whole, in `path` of `capacity` units. False when
// it cannot be read or does not fit: a path cut short fills the buffer,
// terminated with ERROR_INSUFFICIENT_BUFFER since Windows Vista and without
// a terminator on Windows XP, so the length returned tells either way.
bool read_own_path(wchar_t *path, unsigned long capacity);
