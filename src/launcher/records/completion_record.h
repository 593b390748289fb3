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

// A record's list of files, found by name: what a warm start compares the
// folder with, and what an upgrade takes unchanged files from.
struct recorded_file {
    const wchar_t *name;        // relative to the folder, split by backslashes
    unsigned long long size;
    unsigned long long written;  // last-write time, FILETIME ticks
    unsigned char digest[32];
    bool has_digest;             // a record of an earlier launcher has none
    bool linked;                 // linked from an earlier version's file
    bool seen;
};

struct recorded_files {
    wchar_t *text;
    recorded_file *files;
    std::size_t count;
    std::size_t *slots;  // index + 1 into files; 0 is free
    std::size_t slot_count;
    bool whole;
};

// `folder`'s record, when it names this company and product (of any
// payload): main thread. Free it with free_recorded_files.
bool load_product_record(const wchar_t *folder, recorded_files &files);
// The file the record lists at `name`, or none.
recorded_file *find_recorded_file(const recorded_files &files, const wchar_t *name);
// Frees what load_product_record allocated; `files` is empty after.
void free_recorded_files(recorded_files &files);

// Whether every file `folder`'s record lists is there with its size and
// last-write time; any other file in the folder is left out of it.
bool cached_copy_is_whole(const wchar_t *folder);
