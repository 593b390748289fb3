#include "completion_record.h"

#include "launcher_identity.h"
#include "launcher_state.h"
#include "leftover_names.h"
#include "payload_format.h"
#include "record_names.h"
#include "reporting.h"
#include "user_security.h"
#include "wide_text.h"

#include <windows.h>

#include <cwchar>

// A version's folder is complete when it holds the completion record:
// UTF-16, the payload's identity (64 hex digits), a line break, company and
// product, a line break, then the first record's name, whose file is the
// child. It is written last, into a fresh sibling that then moves into place
// in one step, so a half-written folder is never taken for a complete one.
//
// This module owns the payload's identity and the main thread's record
// buffers: the main thread writes them before the child starts; the sweep
// thread only reads the identity afterwards, into buffers of its own.
namespace {

constexpr std::size_t identity_units = 64;
constexpr std::size_t record_capacity = identity_units + 2 + 2 * 256 + payload_format::max_name_units + 1;

wchar_t payload_identity[identity_units + 1];
wchar_t record_text[record_capacity];   // written by write_completion_record
wchar_t found_record[record_capacity];  // read by matching_child_name
wchar_t sweep_record[record_capacity];  // read by record_names_this_product, on the sweep thread

// The record's text up to the child's name: identity, company and product.
void compose_record_head(wide_text_buffer &text)
{
    wide_text_append_text(text, payload_identity);
    wide_text_append(text, L'\n');
    wide_text_append_text(text, company_name);
    wide_text_append(text, L'\\');
    wide_text_append_text(text, product_name);
    wide_text_append(text, L'\n');
}

// The completion record of `folder`, read as itself into `text`; false when
// there is none, or it is not a plain single file of this user.
bool read_completion_record(const wchar_t *folder, wchar_t *text, std::size_t capacity)
{
    wchar_t units[path_capacity];
    wide_text_buffer path = wide_text_over(units, path_capacity);
    if (!wide_text_try_join_path(path, folder, completion_record_name))
        return false;
    HANDLE file = open_own_entry(units, GENERIC_READ, FILE_SHARE_READ);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD read = 0;
    const bool ok = is_plain_single_file(file) &&
                    ReadFile(file, text, static_cast<DWORD>((capacity - 1) * sizeof(wchar_t)), &read, nullptr);
    CloseHandle(file);
    text[ok ? read / sizeof(wchar_t) : 0] = L'\0';
    return ok && read > 0;
}

}  // namespace

bool read_payload_identity()
{
    HRSRC resource = FindResourceA(nullptr, MAKEINTRESOURCEA(payload_format::payload_identity_resource_id),
                                   MAKEINTRESOURCEA(payload_format::rcdata_resource_type));
    HGLOBAL loaded = resource ? LoadResource(nullptr, resource) : nullptr;
    const char *bytes = loaded ? static_cast<const char *>(LockResource(loaded)) : nullptr;
    if (!bytes || SizeofResource(nullptr, resource) < identity_units)
        return false;
    for (std::size_t i = 0; i < identity_units; ++i)
        payload_identity[i] = static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]));
    payload_identity[identity_units] = L'\0';
    return true;
}

const wchar_t *matching_child_name(const wchar_t *folder)
{
    if (!read_completion_record(folder, found_record, record_capacity))
        return nullptr;
    wchar_t head[record_capacity];
    wide_text_buffer expected = wide_text_over(head, record_capacity);
    compose_record_head(expected);
    if (std::wcsncmp(found_record, head, expected.length) != 0)
        return nullptr;
    const wchar_t *name = found_record + expected.length;
    return *name && record_names::is_safe_record_name(name) ? name : nullptr;
}

// Another version's record has this one's head but for the identity.
bool record_names_this_product(const wchar_t *folder)
{
    if (!read_completion_record(folder, sweep_record, record_capacity))
        return false;
    wchar_t head[record_capacity];
    wide_text_buffer expected = wide_text_over(head, record_capacity);
    compose_record_head(expected);
    return std::wcslen(sweep_record) >= identity_units &&
           std::wcsncmp(sweep_record + identity_units, head + identity_units, expected.length - identity_units) == 0;
}

// Not flushed: a crashed launcher leaves its fresh copy under its own
// sibling name, never in place, so the record needs nothing more. Flushing
// it alone would not make the files before it durable, and under Wine it
// forces the whole file system's journal, unpacked files and all, to disk.
void write_completion_record(const wchar_t *folder, const wchar_t *child_name)
{
    wide_text_buffer text = wide_text_over(record_text, record_capacity);
    compose_record_head(text);
    wide_text_append_text(text, child_name);
    wchar_t units[path_capacity];
    wide_text_buffer path = wide_text_over(units, path_capacity);
    wide_text_join_path(path, folder, completion_record_name);
    HANDLE file = CreateFileW(units, GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    DWORD written = 0;
    const DWORD bytes = static_cast<DWORD>(text.length * sizeof(wchar_t));
    const bool ok = file != INVALID_HANDLE_VALUE && WriteFile(file, record_text, bytes, &written, nullptr) &&
                    written == bytes;
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
    if (!ok)
        fail_with_system_error("Error, couldn't complete the cached folder.", GetLastError());
}
