// The payload resource, as the packer writes it and the launcher reads it.
//
// Resource RT_RCDATA 27 of the launcher's executable:
//   offset 0       3 bytes  the magic "QJX"
//   offset 3       F bytes  one Zstandard frame; its content is the record stream
//   offset 3 + F   the rest trailing bytes, never interpreted by the launcher
// or, as the packer writes it by default, the magic followed by independent
// frames whose contents, back to back, are the record stream, and their
// index, which ends the payload (see frame_index.h).
//
// The record stream is zero or more payload records, then the end record,
// back to back with no alignment or padding. A payload record:
//   name  2 * (L + 1) bytes  L >= 1 UTF-16LE code units, then one code unit 0;
//                            a relative path, components split by backslashes
//   size  8 bytes            unsigned 64-bit little-endian count of data bytes
//   data  size bytes         the file's content
// The end record is a single code unit 0 (a name of length 0, nothing behind it).
// The first payload record is the file that is started as the child.
//
// A payload too large for the image (above overlay_threshold, or when the
// packer is asked) lives after the image instead, in the file's overlay,
// which the loader never maps; resource 27 then holds a locator of
// locator_size bytes in its place:
//   offset 0   3 bytes  the magic "QJX"
//   offset 3   8 bytes  locator_tag "OVERLAY1" (no zstd frame starts so)
//   offset 11  8 bytes  u64 LE: where in the file the payload starts
//   offset 19  8 bytes  u64 LE: the payload's length
// and at that place the file holds the payload exactly as above (magic,
// frame, trailing bytes), before any certificate table a signature appends.
// A running launcher's file may be renamed and another put at its path, so
// the image also names the bytes it carries: this packer writes the locator
// of locator_digest_size bytes, tagged locator_digest_tag "OVERLAY2", which
// adds
//   offset 27  32 bytes the SHA-256 of the payload's length bytes
// and the launcher unpacks nothing that hashes otherwise. The shorter
// locator ("OVERLAY1") names no digest and is read as it always was.
#pragma once

#include <cstddef>
#include <cstdint>

namespace payload_format {

// The launcher's RT_RCDATA resources.
constexpr int payload_resource_id = 27;
constexpr int splash_resource_id = 28;
constexpr int payload_identity_resource_id = 29;  // cached mode: 64 hex digits naming the payload
constexpr int launcher_identity_resource_id = 30; // the product's identity, below
constexpr int payload_files_resource_id = 31;     // cached mode: the payload's files, below
constexpr int rcdata_resource_type = 10;          // RT_RCDATA

constexpr char magic[3] = {'Q', 'J', 'X'};
constexpr std::size_t magic_size = sizeof magic;

// A name holds at most this many code units (the launcher's name buffer adds the terminator).
constexpr std::size_t max_name_units = 1023;

// File data travels in chunks of at most this size.
constexpr std::size_t chunk_size = 32768;

// The decoder's default window limit (ZSTD_WINDOWLOG_LIMIT_DEFAULT).
constexpr unsigned max_window_log = 27;

// Names Windows reserves for devices in every folder, whatever extension
// follows them: these, and COM or LPT followed by one digit. Windows counts
// the superscripts one to three as digits there.
constexpr const char *reserved_device_names[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
constexpr const char *numbered_device_prefixes[] = {"COM", "LPT"};
constexpr char16_t device_number_superscripts[] = {0x00B9, 0x00B2, 0x00B3};

// Top-level names that start so (letter case aside) are the launcher's own in
// a cached copy (its completion record, its running markers).
constexpr char launcher_own_name_prefix[] = ".onefile_";

// Resource RT_RCDATA 30, the product a launcher belongs to: four UTF-16LE
// texts, each ended by one code unit 0, with nothing after the last one:
//   company, product     what {COMPANY} and {PRODUCT} expand to
//   version              what {VERSION} expands to: "1.1.4" for 1.1.4.0
//   target template      the target folder's path template
// and, from identity format 2 on, the launcher's options, one text each,
// written only when one is on (so that a launcher without any is what a
// format-1 template reads):
//   splash_progress_option followed by the payload's data bytes in decimal:
//                        a bar along the splash's bottom edge counts them
//                        (format 2 reads this one alone)
//   "arg=" TEXT          from format 3: a fixed argument of the child, after
//                        its element 0 and before the caller's; repeatable,
//                        in order
//   "env=" NAME "=" VALUE  from format 3: a variable set for the child
// where {APP_DIR} in TEXT and VALUE stands for the folder the launcher
// unpacked into. identity_reader.h reads it all, for the launcher and the
// packer alike. A launcher template carries none: the packer writes it
// with the rest.
constexpr std::size_t max_company_and_product_units = 512;  // together: the cached copy's record holds both
constexpr std::size_t max_version_units = 23;                // "65535.65535.65535.65535"
constexpr std::size_t max_target_template_units = 1023;
constexpr char splash_progress_option[] = "splash-progress=";

// Resource RT_RCDATA 31, written with resource 29: the payload's files in
// the record stream's order, so that a launcher upgrading a cached copy
// knows before decoding a file whether an earlier version holds it. One
// entry per payload record, back to back:
//   digest  32 bytes  the SHA-256 of the record's data
//   size     8 bytes  u64 LE, the record's size
//   name    the record's name exactly as in the stream (UTF-16LE, then 0)
// A launcher whose list disagrees with its payload unpacks nothing.

// The bytes by which the packer knows a launcher template of its own, and
// the identity format that template reads; a template reads the formats
// before its own too, and this packer takes all three.
constexpr char template_marker[] = "QJX launcher template, identity format 3";
constexpr char template_marker_format_2[] = "QJX launcher template, identity format 2";
constexpr char template_marker_format_1[] = "QJX launcher template, identity format 1";

// This build's trailing bytes: two zero bytes, then the resource size minus 8 as u64 LE.
constexpr std::size_t trailer_size = 10;

// The payload after the image: the locator in resource 27 (see above).
constexpr char locator_tag[8] = {'O', 'V', 'E', 'R', 'L', 'A', 'Y', '1'};
constexpr std::size_t locator_size = magic_size + sizeof locator_tag + 8 + 8;
constexpr char locator_digest_tag[8] = {'O', 'V', 'E', 'R', 'L', 'A', 'Y', '2'};
constexpr std::size_t payload_digest_size = 32;
constexpr std::size_t locator_digest_size = locator_size + payload_digest_size;
// Payloads larger than this go after the image: far below the 2 GiB that
// Windows' loader maps at most (and the 1.8 GB where it fails in practice),
// and small enough that the packer, which holds an in-image payload twice
// while it lays out the resource section, stays under 1 GiB.
constexpr std::uint64_t overlay_threshold = 256ull << 20;

}  // namespace payload_format
