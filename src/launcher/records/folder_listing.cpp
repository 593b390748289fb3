#include "records/folder_listing.h"

#include "platform/directory_handles.h"
#include "control/run_context.h"

#include <windows.h>

#include <cstdlib>
#include <cwchar>
#include <utility>

// This module's working state is the main thread's: the relative name being
// built, and per level an open directory and a batch of its entries (heap
// blocks of 16 KiB, given back as the walk leaves the level): under Wine a
// directory query costs about the same for one entry as for a batch.
namespace {

constexpr std::size_t depth_capacity = 1024;
constexpr wchar_t own_names[] = L".onefile_";
constexpr ULONG directory_information = 1;  // FileDirectoryInformation

struct directory_entry {
    ULONG next_entry_offset;
    ULONG file_index;
    LARGE_INTEGER creation_time, last_access_time, last_write_time, change_time;
    LARGE_INTEGER end_of_file, allocation_size;
    ULONG file_attributes;
    ULONG file_name_length;  // bytes
    wchar_t file_name[1];
};

constexpr ULONG batch_bytes = 16384;

struct level_listing {
    owned_handle directory;  // but the caller's held folder, which stays the caller's
    unsigned char *batch;  // entries as the system returned them
    ULONG next;            // offset of the next entry in the batch
    bool more;             // the batch holds entries not yet taken
    bool queried;          // the level's listing has begun
};

// The walk's state, the main thread's, living as long as the process.
struct listing_state {
    wchar_t relative_name[path_capacity];
    level_listing levels[depth_capacity];
    std::size_t level_lengths[depth_capacity];
};

listing_state listing;

// A name of `bytes` at `length` in relative_name, after a backslash unless first.
bool append_name(std::size_t &length, const wchar_t *name, ULONG bytes)
{
    const std::size_t units = bytes / sizeof(wchar_t);
    const std::size_t separator = length > 0 ? 1 : 0;
    if (length + separator + units + 1 > path_capacity)
        return false;
    if (separator)
        listing.relative_name[length++] = L'\\';
    std::wmemcpy(listing.relative_name + length, name, units);
    length += units;
    listing.relative_name[length] = L'\0';
    return true;
}

bool is_own_name(const directory_entry &entry)
{
    const std::size_t prefix = std::wcslen(own_names);
    return entry.file_name_length / sizeof(wchar_t) >= prefix && std::wcsncmp(entry.file_name, own_names, prefix) == 0;
}

owned_handle open_subdirectory(HANDLE parent, const directory_entry &entry)
{
    return owned_handle(open_relative(parent, entry.file_name, entry.file_name_length,
                                      FILE_LIST_DIRECTORY | SYNCHRONIZE, FILE_DIRECTORY_FILE));
}

void close_level(level_listing &listing, HANDLE held)
{
    if (held && listing.directory.get() == held)
        listing.directory.release();
    std::free(listing.batch);
    listing = level_listing{};
}

void close_levels(std::size_t level, HANDLE held)
{
    for (std::size_t i = 0; i <= level; ++i)
        close_level(listing.levels[i], held);
}

// The listing owns `directory` from here on, whether or not it opens.
bool open_level(level_listing &listing, owned_handle directory)
{
    listing = level_listing{std::move(directory),
                            static_cast<unsigned char *>(std::malloc(batch_bytes)), 0, false, false};
    return listing.batch != nullptr;
}

// The level's next entry, from its batch or a fresh one; `status` tells why there is none.
const directory_entry *next_entry(level_listing &listing, LONG &status)
{
    if (!listing.more) {
        // A held folder's handle may have been listed before: each level's
        // listing starts at its first entry.
        status = query_directory(listing.directory.get(), listing.batch, batch_bytes, directory_information, false,
                                 !listing.queried);
        listing.queried = true;
        if (status < 0)
            return nullptr;
        listing.next = 0;
        listing.more = true;
    }
    const auto *entry = reinterpret_cast<const directory_entry *>(listing.batch + listing.next);
    if (entry->next_entry_offset == 0)
        listing.more = false;
    else
        listing.next += entry->next_entry_offset;
    return entry;
}

}  // namespace

bool walk_folder_files(const wchar_t *folder, HANDLE held, bool (*visit)(const listed_file &file, void *context),
                       void *context)
{
    owned_handle root(held);
    if (!held) {
        root = open_as_itself(folder, nullptr, FILE_LIST_DIRECTORY | SYNCHRONIZE);
        if (!root.valid())
            return false;
    }
    std::size_t level = 0, length = 0;
    if (!open_level(listing.levels[0], std::move(root))) {
        close_level(listing.levels[0], held);
        return false;
    }
    listing.level_lengths[0] = 0;
    listing.relative_name[0] = L'\0';
    for (;;) {
        LONG listed = 0;
        const directory_entry *found = next_entry(listing.levels[level], listed);
        if (!found) {
            const bool ended = listed == no_more_entries;
            if (!ended || level == 0) {
                close_levels(level, held);
                return ended;
            }
            close_level(listing.levels[level], held);
            --level;
            length = listing.level_lengths[level];
            listing.relative_name[length] = L'\0';
            continue;
        }
        const directory_entry &entry = *found;
        if (is_dot_name(entry.file_name, entry.file_name_length) || (entry.file_attributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
            (level == 0 && is_own_name(entry)))
            continue;
        if (!append_name(length, entry.file_name, entry.file_name_length)) {
            close_levels(level, held);
            return false;
        }
        if (entry.file_attributes & FILE_ATTRIBUTE_DIRECTORY) {
            owned_handle directory = level + 1 < depth_capacity
                                         ? open_subdirectory(listing.levels[level].directory.get(), entry)
                                         : owned_handle();
            if (!directory.valid() || !open_level(listing.levels[level + 1], std::move(directory))) {
                listing.levels[level + 1] = level_listing{};
                close_levels(level, held);
                return false;
            }
            ++level;
            listing.level_lengths[level] = length;
            continue;
        }
        const listed_file file = {listing.relative_name,
                                  static_cast<unsigned long long>(entry.end_of_file.QuadPart),
                                  static_cast<unsigned long long>(entry.last_write_time.QuadPart),
                                  listing.levels[level].directory.get(),
                                  entry.file_name,
                                  entry.file_name_length};
        if (!visit(file, context)) {
            close_levels(level, held);
            return false;
        }
        length = listing.level_lengths[level];
        listing.relative_name[length] = L'\0';
    }
}

bool visit_found_entries(const wchar_t *pattern, bool (*visit)(const WIN32_FIND_DATAW &found, void *context),
                         void *context)
{
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileExW(pattern, FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE)
        return true;
    bool whole = true;
    do
        whole = visit(found, context);
    while (whole && FindNextFileW(search, &found));
    FindClose(search);
    return whole;
}

bool is_plain_folder(const WIN32_FIND_DATAW &found)
{
    return (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
}
