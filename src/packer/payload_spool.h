// A payload that arrives through a pipe (build --payload -), checked as it
// is read: what cannot be a payload stops the read at once, not after the
// whole stream has been copied to disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace packer {

// The most that build takes from standard input: beyond it, a payload is
// given as a file (whose size is known before it is read).
constexpr std::uint64_t max_piped_payload_bytes = 4ull << 30;

// Reads `read` (into `to`, at most `count` bytes: how many it gave, 0 at
// the end, -1 when reading failed) in pieces of at most one zstd block and
// hands each piece to `spool` once it is checked: the magic as its bytes
// arrive, the first frame's header once it is whole (no skippable frame,
// no dictionary, no window the launcher cannot take), each block of every
// frame as it decodes and the records it gives (each name held to the
// launcher's rules, the first file a PE), the size against `limit`, which stops the read at
// the first byte past it, and after the last frame nothing but a trailer. Throws packer_error naming `shown` at the first fault;
// returns how many bytes were spooled.
std::uint64_t spool_payload(const std::function<long long(char *to, std::size_t count)> &read,
                            const std::function<void(const char *bytes, std::size_t count)> &spool,
                            std::uint64_t limit, const std::string &shown);

// Standard input (in binary on Windows) through spool_payload, with the
// limit for a pipe, into `spool`: a new file, created exclusively.
void spool_standard_input(const std::filesystem::path &spool);

}  // namespace packer
