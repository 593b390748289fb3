// What an upgrade of a cached copy takes from the version before: the
// payload's own list of its files (resource 31), and the newest earlier
// version of the product whose record lists the same files, which are then
// linked into the fresh copy instead of written again.
#pragma once

#include <cstddef>
#include <cstdint>

// Main thread, before a cold start of a cached copy unpacks into a sibling
// of `version_folder`: reads the payload's list (a list in any other form
// than the packer's is a decode failure) and chooses the earlier version
// to link from, if any.
void prepare_earlier_version(const wchar_t *version_folder);

enum class listed_as { unlisted, listed, disagreeing };

// The list's next entry, which must name `name` with `size`; its digest
// (32 bytes) then in `digest`. Unlisted when the payload has no list.
listed_as next_listed_file(const wchar_t *name, std::uint64_t size, const unsigned char *&digest);

// Whether the list has no entry left (true without a list).
bool listed_files_all_taken();

// Links the earlier version's file of that name, size and digest to
// `new_path` when it is still as its record says; false (and nothing at
// `new_path`) when there is none or it cannot be linked.
bool link_from_earlier_version(const wchar_t *name, std::uint64_t size, const unsigned char *digest,
                               const wchar_t *new_path);

// For an upgrade that skips what it links: the list's entries read ahead
// of its cursor. listed_cursor() is where the next entry starts; each read
// gives the entry at `at` (its name into `name`, of `capacity` units) and
// moves `at` past it; false at the list's end or for an entry that does not
// fit.
std::uint64_t listed_cursor();
bool read_listed_file(std::uint64_t &at, wchar_t *name, std::size_t capacity, std::uint64_t &size,
                      const unsigned char *&digest);

// Whether prepare_earlier_version chose an earlier version to link from.
bool has_earlier_version();

// Whether link_from_earlier_version would find that file as its record
// says (it may still change before the link).
bool earlier_version_holds(const wchar_t *name, std::uint64_t size, const unsigned char *digest);
