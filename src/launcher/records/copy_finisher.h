// The finishing of a cached copy's files, beside the unpacking: a thread of
// its own takes each file's data as the main thread wrote it, hashes it,
// then flushes the file to the disk and closes it, so that neither the
// digests nor the flushes add to the unpacking's time.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

// Data goes to the finisher in slots of at most this many bytes.
constexpr std::size_t finisher_slot_size = 262144;

struct unpacked_file;

// Before the first file: false when the finisher cannot run (no memory);
// the unpacking then stops as for any failure to write.
bool start_copy_finisher();

// A new file of the copy, named as the record stream names it; `listed`,
// when given, is the digest the payload's list says it has (32 bytes).
unpacked_file *begin_unpacked_file(const wchar_t *name, const unsigned char *listed);

// `file` is linked from an earlier version whose bytes hashed to `hashed`
// (32 bytes): that is its digest in the record; the payload's data given
// for it still has to hash to what the list says.
void note_linked_file(unpacked_file *file, const unsigned char *hashed);

// A file of the copy that was linked without its data passing here (its
// frames were never decoded): its digest is the one its list gives, which
// the linked bytes hashed to.
void take_listed_digest(unpacked_file *file);

// A file of the copy hashed elsewhere (its frame's worker): `hashed` (32
// bytes) is its digest. False when it is not the one the list names.
bool settle_hashed_file(unpacked_file *file, const unsigned char *hashed);

// A free slot of finisher_slot_size bytes, waiting for one when all are in use.
unsigned char *take_finisher_slot();

// The slot taken last, holding `length` bytes of `file`'s data. With the
// file's last data, `handle` (when valid) passes to the finisher, which
// flushes and closes it.
void give_finisher_slot(unpacked_file *file, std::size_t length, bool last, HANDLE handle);

// Waits until every slot given is finished, so that the finisher holds no
// file any more (one the stream names again can then be replaced).
void wait_for_given_slots();

// Waits until every slot given is finished. False when a file's data did
// not hash to what the list says (`digests_hold` false) or a flush failed.
bool finish_unpacked_files(bool &digests_hold);

// After a failure or an interruption: the finisher closes every file it
// still holds without flushing it, and takes whatever slot it is given
// afterwards the same way, until it is started again. Returns once it
// holds none.
void abandon_unpacked_files();

// The digest of the file that the copy holds at `name` (relative to its
// folder, split by backslashes), or none; valid after finish_unpacked_files.
const unsigned char *unpacked_file_digest(const wchar_t *name);

// Whether the file at `name` is such a link; valid after finish_unpacked_files.
bool unpacked_file_linked(const wchar_t *name);
