// What an upgrade of a cached copy takes from the version before: the
// payload's own list of its files (resource 31), and the newest earlier
// version of the product whose record lists the same files, which are then
// linked into the fresh copy instead of written again.
#pragma once

#include <cstdint>

// Main thread, before a cold start of a cached copy unpacks into a sibling
// of `version_folder`: reads the payload's list (a list in any other form
// than the packer's is a decode failure), chooses the earlier version to
// link from, if any, and starts hashing the files it could link.
void prepare_earlier_version(const wchar_t *version_folder);

enum class listed_as { unlisted, listed, disagreeing };

// The list's next entry, which must name `name` with `size`; its digest
// (32 bytes) then in `digest`. Unlisted when the payload has no list.
listed_as next_listed_file(const wchar_t *name, std::uint64_t size, const unsigned char *&digest);

// Whether the list has no entry left (true without a list).
bool listed_files_all_taken();

// For the record just taken from the list: links the earlier version's
// file of that name, size and digest to `new_path` when its bytes, hashed
// beside the unpacking while no one could write them, are the ones the new
// version's list names. Returns the digest they hashed to (32 bytes); none
// (and nothing at `new_path`) when there is no such file or it cannot be
// linked, and the file is then written from the payload.
const unsigned char *link_from_earlier_version(const wchar_t *name, std::uint64_t size, const unsigned char *digest,
                                               const wchar_t *new_path);
