#include "records/completion_record.h"

#include "records/copy_finisher.h"
#include "records/folder_listing.h"
#include "platform/directory_handles.h"
#include "control/launcher_identity.h"
#include "control/run_context.h"
#include "control/leftover_names.h"
#include "platform/own_resources.h"
#include "platform/owned_handle.h"
#include "identity_reader.h"
#include "payload_format.h"
#include "record_names.h"
#include "control/reporting.h"
#include "platform/user_security.h"
#include "platform/wide_text.h"

#include <windows.h>

#include <cstdlib>
#include <cwchar>

// A version's folder is complete when it holds the completion record:
// UTF-16, the payload's identity (64 hex digits), a line break, company and
// product, a line break, the first record's name (whose file is the child)
// and a line break; then one line per unpacked file: its size and its
// last-write time (FILETIME ticks), both decimal, the SHA-256 of its data
// (64 hex digits), and its name relative to the folder, split by tabs. A
// record of an earlier launcher has no digests ("size\ttime\tname"); no
// name holds a tab, so the two forms never read as each other. A file
// linked from an earlier version's has "link" and a tab after its digest. It is written last, into a fresh sibling that
// then moves into place in one step, so a half-written folder is never taken
// for a complete one; a warm start compares the folder with its list.
namespace {

constexpr std::size_t identity_units = 64;
constexpr std::size_t digest_bytes = 32;
constexpr wchar_t linked_mark[] = L"link\t";
// The head's lines: the identity, "company\product", the child's name.
constexpr std::size_t record_capacity =
    identity_units + 1 + payload_format::max_company_and_product_units + 2 + payload_format::max_name_units + 1;

// A record larger than this is not one the launcher wrote.
constexpr unsigned long long largest_record_bytes = 256ull << 20;

// The payload's identity and the record buffers, living as long as the
// process: the main thread writes them before the child starts; the sweep
// thread only reads the identity afterwards, into a buffer of its own.
struct record_state {
    wchar_t payload_identity[identity_units + 1];  // read_payload_identity, main thread
    wchar_t record_text[record_capacity];   // written by write_completion_record
    wchar_t found_record[record_capacity];  // read by matching_child_name
    wchar_t sweep_record[record_capacity];  // read by record_names_this_product, on the sweep thread
};

record_state records;

// One file's line of the record, written as the walk finds it.
struct record_writer {
    owned_handle file;
    bool ok;
};

bool write_units(record_writer &writer, const wchar_t *units, std::size_t count)
{
    DWORD written = 0;
    const DWORD bytes = static_cast<DWORD>(count * sizeof(wchar_t));
    writer.ok = writer.ok && WriteFile(writer.file.get(), units, bytes, &written, nullptr) && written == bytes;
    return writer.ok;
}

bool write_file_line(const listed_file &file, void *context)
{
    record_writer &writer = *static_cast<record_writer *>(context);
    wchar_t line[path_capacity + 128];
    wide_text_buffer text = wide_text_over(line, path_capacity + 128);
    wide_text_append_decimal(text, file.size);
    wide_text_append(text, L'\t');
    wide_text_append_decimal(text, file.written);
    wide_text_append(text, L'\t');
    if (const unsigned char *digest = unpacked_file_digest(file.name)) {
        constexpr wchar_t hex[] = L"0123456789abcdef";
        for (std::size_t i = 0; i < digest_bytes; ++i) {
            wide_text_append(text, hex[digest[i] >> 4]);
            wide_text_append(text, hex[digest[i] & 15]);
        }
        wide_text_append(text, L'\t');
        if (unpacked_file_linked(file.name))
            wide_text_append_text(text, linked_mark);
    }
    if (!wide_text_try_append_text(text, file.name) || !wide_text_try_append(text, L'\n'))
        return writer.ok = false;
    return write_units(writer, line, text.length);
}

// The record's text up to the child's name: identity, company and product.
void compose_record_head(wide_text_buffer &text)
{
    wide_text_append_text(text, records.payload_identity);
    wide_text_append(text, L'\n');
    wide_text_append_text(text, identity.company_name);
    wide_text_append(text, L'\\');
    wide_text_append_text(text, identity.product_name);
    wide_text_append(text, L'\n');
}

// `folder`'s completion record opened as itself for reading, when it is a
// plain single file of this user.
owned_handle open_record(const wchar_t *folder)
{
    wchar_t units[path_capacity];
    wide_text_buffer path = wide_text_over(units, path_capacity);
    if (!wide_text_try_join_path(path, folder, completion_record_name))
        return owned_handle(INVALID_HANDLE_VALUE);
    return owned_handle(open_own_plain_file(units, GENERIC_READ, FILE_SHARE_READ));
}

// The completion record of `folder`, read into `text`; false when there is none.
bool read_completion_record(const wchar_t *folder, wchar_t *text, std::size_t capacity)
{
    const owned_handle file = open_record(folder);
    if (!file.valid())
        return false;
    DWORD read = 0;
    const bool ok = ReadFile(file.get(), text, static_cast<DWORD>((capacity - 1) * sizeof(wchar_t)), &read, nullptr);
    text[ok ? read / sizeof(wchar_t) : 0] = L'\0';
    return ok && read > 0;
}

}  // namespace

bool read_payload_identity()
{
    resource_bytes resource;
    if (find_own_resource(nullptr, payload_format::payload_identity_resource_id, resource) != resource_found::one ||
        !identity_reader::is_payload_identity({resource.bytes, resource.size}))
        return false;
    const unsigned char *bytes = resource.bytes;
    for (std::size_t i = 0; i < identity_units; ++i)
        records.payload_identity[i] = static_cast<wchar_t>(bytes[i]);
    records.payload_identity[identity_units] = L'\0';
    return true;
}

const wchar_t *matching_child_name(const wchar_t *folder)
{
    if (!read_completion_record(folder, records.found_record, record_capacity))
        return nullptr;
    wchar_t head[record_capacity];
    wide_text_buffer expected = wide_text_over(head, record_capacity);
    compose_record_head(expected);
    if (std::wcsncmp(records.found_record, head, expected.length) != 0)
        return nullptr;
    wchar_t *name = records.found_record + expected.length;
    wchar_t *end = std::wcschr(name, L'\n');
    if (!end)
        return nullptr;  // a record without its file list: the copy cannot be checked
    *end = L'\0';
    return *name && record_names::is_safe_record_name(name) ? name : nullptr;
}

// Another version's record has this one's head but for the identity.
bool record_names_this_product(const wchar_t *folder)
{
    if (!read_completion_record(folder, records.sweep_record, record_capacity))
        return false;
    wchar_t head[record_capacity];
    wide_text_buffer expected = wide_text_over(head, record_capacity);
    compose_record_head(expected);
    return std::wcslen(records.sweep_record) >= identity_units &&
           std::wcsncmp(records.sweep_record + identity_units, head + identity_units,
                        expected.length - identity_units) == 0;
}

// The files it lists reached the disk before it (extraction flushes each
// file of a cached copy), so a record that survives a power loss speaks of
// data that did too. The record itself is not flushed: a crashed launcher
// leaves its fresh copy under its own sibling name, never in place, and a
// record that a power loss damaged names no payload, so the next start
// unpacks afresh.
void write_completion_record(const wchar_t *folder, const wchar_t *child_name)
{
    wide_text_buffer text = wide_text_over(records.record_text, record_capacity);
    compose_record_head(text);
    wide_text_append_text(text, child_name);
    wide_text_append(text, L'\n');
    wchar_t units[path_capacity];
    wide_text_buffer path = wide_text_over(units, path_capacity);
    wide_text_join_path(path, folder, completion_record_name);
    record_writer writer = {owned_handle(CreateFileW(units, GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr)), true};
    writer.ok = writer.file.valid() && write_units(writer, records.record_text, text.length) &&
                walk_folder_files(folder, the_run.target_directory_hold.load(), write_file_line, &writer) && writer.ok;
    const DWORD error = writer.ok ? ERROR_SUCCESS : (GetLastError() ? GetLastError() : ERROR_WRITE_FAULT);
    // Closed before a failure's cleanup removes the folder.
    writer.file.close();
    if (!writer.ok)
        fail_with_system_error(failure_kind::unwritable_folder, "Error, couldn't complete the cached folder.", error);
}

namespace {

int hex_value(wchar_t unit)
{
    if (unit >= L'0' && unit <= L'9')
        return unit - L'0';
    if (unit >= L'a' && unit <= L'f')
        return unit - L'a' + 10;
    return -1;
}

// 64 hex digits and a tab at `at` into `digest`; false (nothing read) otherwise.
bool read_digest(const wchar_t *at, unsigned char *digest)
{
    for (std::size_t i = 0; i < 2 * digest_bytes; ++i)
        if (hex_value(at[i]) < 0)
            return false;
    if (at[2 * digest_bytes] != L'\t')
        return false;
    for (std::size_t i = 0; i < digest_bytes; ++i)
        digest[i] = static_cast<unsigned char>(hex_value(at[2 * i]) << 4 | hex_value(at[2 * i + 1]));
    return true;
}

// "size\ttime\t[digest\t]name\n" lines from `at` on, each cut into the table in place.
bool parse_file_lines(wchar_t *at, recorded_files &table)
{
    for (; *at; ++at) {
        recorded_file &file = table.files[table.count];
        const wchar_t *read = at;
        if (!read_decimal(read, file.size) || *read++ != L'\t' || !read_decimal(read, file.written) ||
            *read++ != L'\t')
            return false;
        file.has_digest = read_digest(read, file.digest);
        if (file.has_digest)
            read += 2 * digest_bytes + 1;
        file.linked = file.has_digest && std::wcsncmp(read, linked_mark, 5) == 0;
        if (file.linked)
            read += 5;
        at += read - at;
        file.name = at;
        wchar_t *end = std::wcschr(at, L'\n');
        if (!end)
            return false;
        *end = L'\0';
        file.seen = false;
        at = end;
        std::size_t slot = wide_text_hash(file.name) & (table.slot_count - 1);
        while (table.slots[slot] != 0)
            slot = (slot + 1) & (table.slot_count - 1);
        table.slots[slot] = ++table.count;
    }
    return true;
}

// Files the record does not list (the application's own, made as it runs)
// are the application's affair; a listed one must be as it was written.
bool compare_listed_file(const listed_file &file, void *context)
{
    recorded_files &table = *static_cast<recorded_files *>(context);
    recorded_file *recorded = find_recorded_file(table, file.name);
    if (!recorded)
        return true;
    recorded->seen = true;
    // A linked file may have changed through the earlier version's name,
    // which leaves this folder's entry as it was: it is read itself.
    unsigned long long size = file.size, written = file.written;
    if (recorded->linked &&
        !read_entry_size_and_time(file.directory, file.entry_name, file.entry_name_bytes, size, written))
        return table.whole = false;
    table.whole = recorded->size == size && recorded->written == written;
    return table.whole;
}

// The whole record file, read as itself, into a heap buffer the caller frees.
wchar_t *read_whole_record(const wchar_t *folder)
{
    const owned_handle file = open_record(folder);
    if (!file.valid())
        return nullptr;
    LARGE_INTEGER size = {};
    wchar_t *text = nullptr;
    if (GetFileSizeEx(file.get(), &size) && size.QuadPart > 0 &&
        static_cast<unsigned long long>(size.QuadPart) <= largest_record_bytes)
        text = static_cast<wchar_t *>(std::malloc(static_cast<std::size_t>(size.QuadPart) + sizeof(wchar_t)));
    DWORD read = 0;
    if (text && (!ReadFile(file.get(), text, static_cast<DWORD>(size.QuadPart), &read, nullptr) ||
                 read != static_cast<DWORD>(size.QuadPart))) {
        std::free(text);
        text = nullptr;
    }
    if (text)
        text[read / sizeof(wchar_t)] = L'\0';
    return text;
}

// The file list begins after the record's third line.
wchar_t *file_lines(wchar_t *text)
{
    for (int line = 0; line < 3 && text; ++line) {
        text = std::wcschr(text, L'\n');
        if (text)
            ++text;
    }
    return text;
}

// `folder`'s record as a table; false when it cannot be read or parsed.
// `head_holds` says whether the record's head is the one wanted.
bool load_record(const wchar_t *folder, recorded_files &table, bool (*head_holds)(const wchar_t *text))
{
    table = {};
    table.text = read_whole_record(folder);
    wchar_t *lines = table.text && head_holds(table.text) ? file_lines(table.text) : nullptr;
    if (!lines) {
        free_recorded_files(table);
        return false;
    }
    std::size_t count = 0;
    for (const wchar_t *at = lines; *at; ++at)
        count += *at == L'\n';
    std::size_t slot_count = 16;
    while (slot_count < 2 * count)
        slot_count *= 2;
    table.files = static_cast<recorded_file *>(std::malloc((count + 1) * sizeof(recorded_file)));
    table.slots = static_cast<std::size_t *>(std::calloc(slot_count, sizeof(std::size_t)));
    table.slot_count = slot_count;
    table.whole = true;
    if (!table.files || !table.slots || !parse_file_lines(lines, table)) {
        free_recorded_files(table);
        return false;
    }
    return true;
}

bool any_head(const wchar_t *)
{
    return true;
}

// Another version's head: this one's but for the identity.
bool names_this_product(const wchar_t *text)
{
    wchar_t head[record_capacity];
    wide_text_buffer expected = wide_text_over(head, record_capacity);
    compose_record_head(expected);
    return std::wcslen(text) >= identity_units &&
           std::wcsncmp(text + identity_units, head + identity_units, expected.length - identity_units) == 0;
}

}  // namespace

recorded_file *find_recorded_file(const recorded_files &table, const wchar_t *name)
{
    for (std::size_t slot = wide_text_hash(name) & (table.slot_count - 1); table.slots[slot] != 0;
         slot = (slot + 1) & (table.slot_count - 1)) {
        recorded_file &file = table.files[table.slots[slot] - 1];
        if (std::wcscmp(file.name, name) == 0)
            return &file;
    }
    return nullptr;
}

void free_recorded_files(recorded_files &table)
{
    std::free(table.files);
    std::free(table.slots);
    std::free(table.text);
    table = {};
}

bool load_product_record(const wchar_t *folder, recorded_files &table)
{
    return load_record(folder, table, names_this_product);
}

// One listing per folder of the copy, and one lookup per file in a table of
// the record's list: a missing, resized or re-dated file is a damaged copy.
bool cached_copy_is_whole(const wchar_t *folder)
{
    recorded_files table;
    if (!load_record(folder, table, any_head))
        return false;
    bool whole = walk_folder_files(folder, nullptr, compare_listed_file, &table) && table.whole;
    for (std::size_t i = 0; whole && i < table.count; ++i)
        whole = table.files[i].seen;
    free_recorded_files(table);
    return whole;
}
