// What an upgrade of a cached copy takes from the version before: the
// payload's own list of its files (resource 31), and the newest earlier
// version of the product whose record lists the same files, which are then
// linked into the fresh copy instead of written again.
#pragma once

#include <cstddef>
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

// For an upgrade that skips the frames of what it links, the list read ahead of its cursor:
// where the next entry starts.
std::uint64_t listed_cursor();
// The entry at `at` (its name into `name`, of `capacity` units, its size and digest), `at` moved
// past it; false at the list's end or for an entry that does not fit.
bool read_listed_file(std::uint64_t &at, wchar_t *name, std::size_t capacity, std::uint64_t &size,
                      const unsigned char *&digest);
// Puts the cursor back at the entry at `at` (one read_listed_file gave), so that the stream
// gives those records again (their candidates are used up: they are written).
void rewind_listed_files(std::uint64_t at);

// For a copy whose frames are unpacked on several threads: where each of
// the list's entries starts, in its order (the stream's), in `offsets`
// (heap, the caller's to free). False, with nothing allocated, without a
// list, for a list in another form than the packer's or one that names a
// file twice: such a payload is unpacked in one stream, which checks its
// records against the list one by one, as before.
bool listed_entry_offsets(std::uint64_t *&offsets, std::uint64_t &count);

// For an unpacking that links beside its workers, in the order the hashing
// finishes: the candidate of the entry at `at` (of that size and digest)
// linked to `new_path` as link_from_earlier_version does, once it is
// checked; `pending` and nothing done while it is still being hashed.
const unsigned char *link_candidate_when_checked(std::uint64_t at, std::uint64_t size, const unsigned char *digest,
                                                 const wchar_t *new_path, bool &pending);
// Waits until more than `count` candidates are checked, or all are, and says how many are.
std::size_t wait_for_candidates_beyond(std::size_t count);

// Whether an earlier version was chosen to link from.
bool has_earlier_version();
// Whether the entry at `at` is one of its candidates (its record names the
// same size and digest; the hashing may still refuse it).
bool earlier_version_may_link(std::uint64_t at);
