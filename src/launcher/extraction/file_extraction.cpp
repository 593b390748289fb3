#include "extraction/file_extraction.h"

#include "records/copy_finisher.h"
#include "records/earlier_version.h"
#include "control/run_context.h"
#include "control/path_template.h"
#include "payload_format.h"
#include "frame_index.h"
#include "payload/frame_records_check.h"
#include "payload/payload_reader.h"
#include "record_names.h"
#include "control/reporting.h"
#include "platform/owned_handle.h"
#include "platform/stop_at_once.h"
#include "platform/user_security.h"
#include "platform/wide_text.h"

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace {

constexpr std::size_t name_capacity = payload_format::max_name_units + 1;
constexpr int known_directories_capacity = 1024;

// This module's state, living as long as the process: the main thread's,
// but for what a payload of frames' workers reach through
// create_directory_once (under their directory lock) and note_first_record
// (the one worker that reads the first record). It sets
// the_run.child_executable_path and target_directory_created.
struct extraction_state {
    // The record being unpacked: its name, and target_directory + "\" + name.
    wchar_t record_name[name_capacity];
    wchar_t record_path[path_capacity];

    // The first record's name: the child, relative to the folder it was unpacked into.
    wchar_t first_record_name[name_capacity];

    // File data on its way from the reader to the file.
    unsigned char copy_buffer[payload_format::chunk_size];

    // Directories known to exist, each a heap copy that is never freed; entry 0 is "{HOME}".
    wchar_t *known_directories[known_directories_capacity];
    int known_directory_count = 0;

    // The file being written, so that a reported failure or an interruption
    // can let go of it before the directory is removed.
    owned_handle open_file;

    // Whether every file of a cached copy reached the disk; only then may
    // its completion record say it is whole.
    bool every_file_flushed = true;

    // Working copies of a path for create_containing_directories, cut at each level.
    wchar_t directory_walk[path_capacity];

    // "{HOME}" expanded, the first entry of known_directories; home_expanded
    // once it holds the expansion (ahead of the first folder, or at it).
    wchar_t home_directory[path_capacity];
    bool home_expanded = false;
};

extraction_state extraction;

bool read_record_name()
{
    payload_read(&extraction.record_name[0], 2);
    if (extraction.record_name[0] == L'\0')
        return false;
    for (std::size_t length = 1;; ++length) {
        if (length >= name_capacity)
            stop_at_once();
        payload_read(&extraction.record_name[length], 2);
        if (extraction.record_name[length] == L'\0')
            return true;
    }
}

void compose_record_path()
{
    wide_text_buffer path = wide_text_over(extraction.record_path, path_capacity);
    wide_text_join_path(path, the_run.target_directory, extraction.record_name);
}

// A copy that cannot be allocated is simply not listed: the directory is
// then confirmed by the system at every later request.
void remember_directory(const wchar_t *directory)
{
    if (extraction.known_directory_count >= known_directories_capacity)
        return;
    const std::size_t bytes = (std::wcslen(directory) + 1) * sizeof(wchar_t);
    wchar_t *copy = static_cast<wchar_t *>(std::malloc(bytes));
    if (!copy)
        return;
    std::memcpy(copy, directory, bytes);
    extraction.known_directories[extraction.known_directory_count++] = copy;
}

bool is_known_directory(const wchar_t *directory)
{
    for (int i = 0; i < extraction.known_directory_count; ++i) {
        if (std::wcscmp(extraction.known_directories[i], directory) == 0)
            return true;
    }
    return false;
}

constexpr wchar_t home_template[] = L"{HOME}";

void remember_home_first()
{
    if (!extraction.home_expanded && !expand_path_template(extraction.home_directory, home_template, path_capacity))
        fail_to_expand_path_template(home_template);
    extraction.home_expanded = true;
    remember_directory(extraction.home_directory);
}

}  // namespace

// An existing file of that path is truncated and rewritten.
HANDLE create_file_for_writing(const wchar_t *path)
{
    return CreateFileW(path,
                       GENERIC_WRITE,     // dwDesiredAccess
                       FILE_SHARE_WRITE,  // dwShareMode
                       nullptr,           // lpSecurityAttributes
                       CREATE_ALWAYS,     // dwCreationDisposition
                       0,                 // dwFlagsAndAttributes
                       nullptr);          // hTemplateFile
}

namespace {

// False when the run was interrupted before the record was whole.
bool write_record_data(HANDLE file, std::uint64_t size)
{
    while (size > 0) {
        if (the_run.interrupted.load())
            return false;
        const DWORD chunk = size < payload_format::chunk_size ? static_cast<DWORD>(size)
                                                               : static_cast<DWORD>(payload_format::chunk_size);
        payload_read(extraction.copy_buffer, chunk);
        DWORD written = 0;
        if (!WriteFile(file, extraction.copy_buffer, chunk, &written, nullptr))
            fail_with_system_error(failure_kind::unwritable_folder, "Error, couldn't unpack file to target path.",
                                   GetLastError());
        size -= chunk;
        the_run.unpacked_data_bytes.fetch_add(chunk, std::memory_order_relaxed);
    }
    return true;
}

// A cached copy's file is always a new one: an existing one of that path
// (the stream names it twice) may be a link to an earlier version's, which
// rewriting would change there too. The later record wins, as in a per-run
// folder, once the finisher has let go of the earlier one's handle (it
// holds it without delete sharing until it is flushed).
HANDLE create_new_file(const wchar_t *path)
{
    HANDLE file = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_NEW, 0, nullptr);
    if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS)
        return file;
    wait_for_given_slots();
    if (DeleteFileW(path))
        file = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_NEW, 0, nullptr);
    return file;
}

// A cached copy's record data goes through the finisher, which hashes it
// and, at the end, flushes and closes the file; a linked file's data is
// decoded and only hashed, which proves the list that let it be linked.
bool pass_record_data(unpacked_file *file, std::uint64_t size, bool linked)
{
    for (;;) {
        if (the_run.interrupted.load())
            return false;
        const std::size_t chunk = size < finisher_slot_size ? static_cast<std::size_t>(size) : finisher_slot_size;
        unsigned char *data = take_finisher_slot();
        payload_read(data, chunk);
        DWORD written = 0;
        if (!linked && chunk > 0 &&
            !WriteFile(extraction.open_file.get(), data, static_cast<DWORD>(chunk), &written, nullptr))
            fail_with_system_error(failure_kind::unwritable_folder, "Error, couldn't unpack file to target path.",
                                   GetLastError());
        size -= chunk;
        the_run.unpacked_data_bytes.fetch_add(chunk, std::memory_order_relaxed);
        const bool last = size == 0;
        // The finisher's from here on.
        const HANDLE handed = last && !linked ? extraction.open_file.release() : INVALID_HANDLE_VALUE;
        give_finisher_slot(file, chunk, last, handed);
        if (last)
            return true;
    }
}

// One record of a cached copy: linked from the earlier version when it
// holds the same file, written otherwise.
bool unpack_cached_record(std::uint64_t size)
{
    const unsigned char *listed = nullptr;
    if (next_listed_file(extraction.record_name, size, listed) == listed_as::disagreeing)
        fail_with_message(failure_kind::damaged_program, decode_failure_text);
    unpacked_file *file = begin_unpacked_file(extraction.record_name, listed);
    if (!file)
        fail_with_system_error(failure_kind::out_of_memory, "Error, couldn't unpack file to target path.",
                               ERROR_NOT_ENOUGH_MEMORY);
    const unsigned char *linked_digest =
        listed ? link_from_earlier_version(extraction.record_name, size, listed, extraction.record_path) : nullptr;
    const bool linked = linked_digest != nullptr;
    if (linked)
        note_linked_file(file, linked_digest);
    if (!linked) {
        extraction.open_file = owned_handle(create_new_file(extraction.record_path));
        if (!extraction.open_file.valid())
            fail_with_path_message(failure_kind::unwritable_folder, "Error, failed to open '", extraction.record_path,
                                   "' for writing.");
    }
    return pass_record_data(file, size, linked);
}

// Where frame `frame` starts in the record stream, and whether at a record's header.
payload_format::frame_entry frame_of(const payload_format::frame_index &index, std::uint32_t frame)
{
    return payload_format::frame_at(index, frame, 0);
}

// The record that record_name names, taken from the list and linked from
// the earlier version (its bytes hashed to the listed digest first). False
// (and nothing linked) when the earlier file is no longer those bytes.
bool link_listed_record(std::uint64_t size)
{
    const unsigned char *listed = nullptr;
    if (next_listed_file(extraction.record_name, size, listed) != listed_as::listed)
        fail_with_message(failure_kind::damaged_program, decode_failure_text);
    compose_record_path();
    create_target_directory_once();
    create_containing_directories(extraction.record_path);
    return link_from_earlier_version(extraction.record_name, size, listed, extraction.record_path) != nullptr;
}

// An upgrade decodes only the frames that hold files it writes. At the
// start of a frame, the records from there on that the earlier version
// may hold are linked from the list alone (the image's, which the stream
// is otherwise checked against), as far as whole frames go, and those
// frames are never decoded: decoding resumes at the last frame that starts
// within that run of records (the last frame, which holds the end record,
// is always read), and what it still holds of a linked record is read
// past. A link refused on the way (the earlier file's bytes no longer the
// listed ones) ends the run before that record: links made beyond where
// decoding then resumes are taken back and the list rewound there, so that
// the stream gives those records again, and they are written.
void skip_frames_of_linked_records(bool &first_record)
{
    const payload_format::frame_index *index = payload_frames();
    const std::uint64_t position = payload_stream_position();
    std::uint32_t from = 0;
    while (from < index->frame_count && frame_of(*index, from).stream_offset < position)
        ++from;
    if (from + 1 >= index->frame_count || frame_of(*index, from).stream_offset != position ||
        frame_of(*index, from).data_offset != 0)
        return;

    const std::uint64_t first_entry = listed_cursor();
    std::uint64_t at = first_entry, end = position, size = 0;
    const unsigned char *digest = nullptr;
    std::uint32_t resume = from, next = from + 1;
    for (std::uint64_t entry = at; earlier_version_may_link(entry) &&
                                   read_listed_file(at, extraction.record_name, name_capacity, size, digest) &&
                                   record_names::is_safe_record_name(extraction.record_name);
         entry = at) {
        end += payload_format::record_header_bytes(std::wcslen(extraction.record_name)) + size;
        for (; next < index->frame_count && frame_of(*index, next).stream_offset <= end; ++next)
            resume = next;
    }
    if (resume == from || !payload_stop_at_frame(from))
        return;

    // Linked in the list's order, up to the record in which decoding resumes.
    std::uint64_t stop = frame_of(*index, resume).stream_offset, linked_end = position;
    std::uint64_t rewind_to = 0;
    bool refused = false;
    at = first_entry;
    while (linked_end < stop) {
        const std::uint64_t entry = at;
        if (!read_listed_file(at, extraction.record_name, name_capacity, size, digest))
            break;
        if (!link_listed_record(size)) {
            while (resume > from && frame_of(*index, resume).stream_offset > linked_end)
                --resume;
            stop = frame_of(*index, resume).stream_offset;
            rewind_to = entry;
            refused = true;
            break;
        }
        linked_end += payload_format::record_header_bytes(std::wcslen(extraction.record_name)) + size;
    }
    if (!refused)
        rewind_to = listed_cursor();
    // Every record that starts before that point is the copy's, as listed;
    // the stream gives the others again.
    std::uint64_t taken = position, read_past = 0;
    for (at = first_entry; taken < linked_end;) {
        const std::uint64_t entry = at;
        if (!read_listed_file(at, extraction.record_name, name_capacity, size, digest))
            break;
        const std::uint64_t record_end =
            taken + payload_format::record_header_bytes(std::wcslen(extraction.record_name)) + size;
        if (taken >= stop) {
            compose_record_path();
            DeleteFileW(extraction.record_path);
            rewind_to = entry < rewind_to ? entry : rewind_to;
        } else {
            // The frames skipped are held to the list's records, as read ones to the stream's.
            if (!frame_records_hold(taken, record_end - taken - size, size))
                fail_with_message(failure_kind::damaged_program, decode_failure_text);
            unpacked_file *file = begin_unpacked_file(extraction.record_name, digest);
            if (!file)
                fail_with_system_error(failure_kind::out_of_memory, "Error, couldn't unpack file to target path.",
                                       ERROR_NOT_ENOUGH_MEMORY);
            take_listed_digest(file);
            the_run.unpacked_data_bytes.fetch_add(size, std::memory_order_relaxed);
            if (first_record) {
                note_first_record(extraction.record_name);
                first_record = false;
            }
            if (record_end > stop)
                read_past = record_end - stop;
        }
        taken = record_end;
    }
    rewind_listed_files(rewind_to);
    payload_resume_at_frame(from, resume);
    while (read_past > 0) {
        const std::size_t chunk = read_past < sizeof extraction.copy_buffer ? static_cast<std::size_t>(read_past)
                                                                            : sizeof extraction.copy_buffer;
        payload_read(extraction.copy_buffer, chunk);
        read_past -= chunk;
    }
}

// The copy's files all finished: hashed as the list says, flushed, closed.
void finish_cached_records()
{
    if (!listed_files_all_taken())
        fail_with_message(failure_kind::damaged_program, decode_failure_text);
    bool digests_hold = true;
    extraction.every_file_flushed = finish_unpacked_files(digests_hold);
    if (!digests_hold)
        fail_with_message(failure_kind::damaged_program, decode_failure_text);
}

// Cuts `path` at its last backslash, searching down to its second unit;
// returns the new length, or 0 when there is no such backslash.
std::size_t cut_at_last_backslash(wchar_t *path, std::size_t length)
{
    for (std::size_t i = length; i-- > 1;) {
        if (path[i] == L'\\') {
            path[i] = L'\0';
            return i;
        }
    }
    return 0;
}

// Undoes the innermost remaining cut: the path grows back to the next level.
std::size_t restore_one_level(wchar_t *path, std::size_t length)
{
    path[length] = L'\\';
    return std::wcslen(path);
}

// Sharing all but deletion: the child and its helpers work in the directory
// as in any other. A directory that cannot be held is only unproven to other
// launchers' sweeps, which then still need its name to say its launcher is
// gone. A cached mode's fresh copy is held for its move into place as well.
void hold_target_directory()
{
    const DWORD move = the_run.cached_run.load() ? DELETE : 0;
    HANDLE hold = CreateFileW(the_run.target_directory, FILE_LIST_DIRECTORY | READ_CONTROL | SYNCHRONIZE | move,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (hold == INVALID_HANDLE_VALUE)
        return;
    note_created_directory(hold);
    the_run.target_directory_hold.store(hold);
}

// The per-run directory is the launcher's own: created here with an
// owner-only descriptor, never taken over when it already stands (another
// account may have planted it, or links in it). Its parents keep the usual
// rules, so a missing TEMP is still created.
void create_target_directory()
{
    if (extraction.known_directory_count == 0)
        remember_home_first();
    SECURITY_ATTRIBUTES owner_only;
    if (!make_owner_only_attributes(owner_only))
        fail_with_system_error(failure_kind::unwritable_folder, "Error, couldn't protect the target directory.",
                               GetLastError());
    BOOL created = CreateDirectoryW(the_run.target_directory, &owner_only);
    if (!created && GetLastError() == ERROR_PATH_NOT_FOUND) {
        create_containing_directories(the_run.target_directory);
        created = CreateDirectoryW(the_run.target_directory, &owner_only);
    }
    if (!created) {
        const DWORD error = GetLastError();
        if (error == ERROR_ALREADY_EXISTS)
            fail_with_path_message(failure_kind::unwritable_folder, "Error, target directory '",
                                   the_run.target_directory, "' already exists.");
        fail_with_system_error(failure_kind::unwritable_folder, "Error, couldn't create target directory.", error);
    }
    the_run.target_directory_created.store(true);
    hold_target_directory();
    remember_directory(the_run.target_directory);
}

}  // namespace

// A path that does not fit stops the launcher before anything of the
// record, the per-run directory included, is created.
bool unpack_payload()
{
    if (the_run.cached_run.load() && !start_copy_finisher())
        fail_with_system_error(failure_kind::out_of_memory, "Error, couldn't unpack file to target path.",
                               ERROR_NOT_ENOUGH_MEMORY);
    bool first_record = true;
    const bool skipping = the_run.cached_run.load() && payload_frames() && has_earlier_version();
    if (skipping)
        payload_pause_at_frame_ends();
    start_frame_records_check();
    for (;;) {
        if (skipping)
            skip_frames_of_linked_records(first_record);
        const std::uint64_t header_at = payload_stream_position();
        if (!read_record_name()) {
            if (!frame_records_end_at(header_at))
                fail_with_message(failure_kind::damaged_program, decode_failure_text);
            break;
        }
        if (the_run.interrupted.load())
            return false;
        if (!record_names::is_safe_record_name(extraction.record_name))
            fail_with_message(failure_kind::damaged_program, decode_failure_text);
        compose_record_path();
        // Every unpacking names its own child, a heal after a warm start too.
        if (first_record) {
            note_first_record(extraction.record_name);
            first_record = false;
        }
        create_target_directory_once();

        unsigned char size_bytes[8];
        payload_read(size_bytes, sizeof size_bytes);
        std::uint64_t size = 0;
        for (int i = 7; i >= 0; --i)
            size = (size << 8) | size_bytes[i];
        if (!frame_records_hold(header_at, payload_stream_position() - header_at, size))
            fail_with_message(failure_kind::damaged_program, decode_failure_text);

        create_containing_directories(extraction.record_path);
        if (the_run.cached_run.load()) {
            if (!unpack_cached_record(size))
                return false;
            continue;
        }
        extraction.open_file = owned_handle(create_file_for_writing(extraction.record_path));
        if (!extraction.open_file.valid())
            fail_with_path_message(failure_kind::unwritable_folder, "Error, failed to open '", extraction.record_path,
                                   "' for writing.");
        if (!write_record_data(extraction.open_file.get(), size))
            return false;
        close_unpacking_file();
    }
    // A cached copy outlives the run: its data reaches the disk before its
    // completion record says it is whole. NTFS may otherwise keep a file's
    // size across a power loss while its data reads back as zeros, which the
    // record's size-and-time check cannot see. A per-run folder is gone by
    // the next boot anyway. A flush that fails (a full disk, an I/O error)
    // leaves the copy without a record.
    if (the_run.cached_run.load())
        finish_cached_records();
    return true;
}

// Missing directories come into being outermost first, each tried at most
// twice: once on the way out, until one exists or is created, and once on
// the way back in. One working copy is cut level by level and restored
// again, so deep paths need no stack beyond this function's own.
bool create_containing_directories(const wchar_t *file_path)
{
    wide_text_copy(extraction.directory_walk, path_capacity, file_path);
    std::size_t length = std::wcslen(extraction.directory_walk);

    int levels = 0;
    bool reached_existing = false;
    for (;;) {
        const std::size_t cut = cut_at_last_backslash(extraction.directory_walk, length);
        if (cut == 0)
            break;
        length = cut;
        ++levels;
        if (create_directory_once(extraction.directory_walk)) {
            reached_existing = true;
            break;
        }
    }
    if (levels == 0)
        return true;

    // At the outermost level with nothing above it to create, that level is tried again.
    bool result = reached_existing ? true : create_directory_once(extraction.directory_walk);
    for (; levels > 1; --levels) {
        length = restore_one_level(extraction.directory_walk, length);
        result = create_directory_once(extraction.directory_walk);
    }
    return result;
}

// Remembers what it created or found, so each directory is asked for once.
bool create_directory_once(const wchar_t *directory)
{
    if (extraction.known_directory_count == 0)
        remember_home_first();
    if (is_known_directory(directory))
        return true;
    if (directory[0] != L'\0' && directory[1] == L':' && directory[2] == L'\0')
        return true;
    if (!CreateDirectoryW(directory, nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return false;
    remember_directory(directory);
    return true;
}

// Nothing is listed or reported here: a payload that makes no folder never
// needs "{HOME}", and one whose expansion fails here fails at its first folder.
void prepare_directory_creation()
{
    extraction.home_expanded =
        extraction.home_expanded || expand_path_template(extraction.home_directory, home_template, path_capacity);
    SECURITY_ATTRIBUTES owner_only;
    make_owner_only_attributes(owner_only);
}

void create_target_directory_once()
{
    if (!the_run.target_directory_created.load())
        create_target_directory();
}

void note_first_record(const wchar_t *name)
{
    set_child_executable(the_run.target_directory, name);
    wide_text_copy(extraction.first_record_name, name_capacity, name);
}

void close_unpacking_file()
{
    abandon_unpacked_files();
    extraction.open_file.close();
}

bool unpacked_files_flushed()
{
    return extraction.every_file_flushed;
}

void set_unpacked_files_flushed(bool flushed)
{
    extraction.every_file_flushed = flushed;
}

const wchar_t *unpacked_child_name()
{
    return extraction.first_record_name;
}

int known_directory_count_now()
{
    return extraction.known_directory_count;
}

const wchar_t *known_directory(int index)
{
    return extraction.known_directories[index];
}
