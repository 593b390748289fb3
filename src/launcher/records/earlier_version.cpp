#include "records/earlier_version.h"

#include "records/completion_record.h"
#include "records/folder_listing.h"
#include "control/launcher_state.h"
#include "control/leftover_names.h"
#include "platform/own_resources.h"
#include "identity_reader.h"
#include "payload_format.h"
#include "control/reporting.h"
#include "platform/user_security.h"
#include "records/version_order.h"
#include "platform/wide_text.h"

#include <windows.h>

#include <cstring>
#include <cwchar>

// This module's state is the main thread's: the list's cursor, the chosen
// earlier version's folder and its record, and a working path.
namespace {

constexpr std::size_t digest_bytes = 32;
// Earlier versions looked at, newest first; more beside one product are
// left to the sweep.
constexpr int candidates_capacity = 16;

resource_bytes list = {};
std::uint64_t list_at = 0;
bool has_list = false;

wchar_t earlier_folder[path_capacity];
recorded_files earlier = {};
bool has_earlier = false;
wchar_t earlier_path[path_capacity];
wchar_t lookup_name[payload_format::max_name_units + 1];

wchar_t candidates[candidates_capacity][payload_format::max_version_units + 1];
int candidate_count = 0;

void read_payload_list()
{
    const resource_found found = find_own_resource(nullptr, payload_format::payload_files_resource_id, list);
    if (found == resource_found::missing)
        return;
    if (found != resource_found::one)
        fail_with_message(failure_kind::damaged_program, decode_failure_text);
    has_list = true;
}

// The product's folder: the version's folder without its last component.
bool product_folder(wchar_t *out, const wchar_t *version_folder)
{
    wide_text_copy(out, path_capacity, version_folder);
    wchar_t *cut = std::wcsrchr(out, L'\\');
    if (!cut)
        return false;
    *cut = L'\0';
    return true;
}

// Kept newest first, at most candidates_capacity of them.
void add_candidate(const wchar_t *name)
{
    if (std::wcslen(name) > payload_format::max_version_units)
        return;
    int at = candidate_count;
    while (at > 0 && is_lower_version(candidates[at - 1], name))
        --at;
    if (at == candidates_capacity)
        return;
    const int last = candidate_count < candidates_capacity ? candidate_count : candidates_capacity - 1;
    for (int i = last; i > at; --i)
        wide_text_copy(candidates[i], payload_format::max_version_units + 1, candidates[i - 1]);
    wide_text_copy(candidates[at], payload_format::max_version_units + 1, name);
    if (candidate_count < candidates_capacity)
        ++candidate_count;
}

bool add_if_older_version(const WIN32_FIND_DATAW &found, void *)
{
    if (is_plain_folder(found) && is_older_version(found.cFileName))
        add_candidate(found.cFileName);
    return true;
}

void find_candidates(const wchar_t *parent)
{
    wchar_t pattern[path_capacity];
    wide_text_buffer path = wide_text_over(pattern, path_capacity);
    if (wide_text_try_join_path(path, parent, L"*"))
        visit_found_entries(pattern, add_if_older_version, nullptr);
}

// The newest earlier version whose record names this product and gives
// its files' digests.
void choose_earlier_version(const wchar_t *version_folder)
{
    wchar_t parent[path_capacity];
    if (!product_folder(parent, version_folder))
        return;
    find_candidates(parent);
    for (int i = 0; i < candidate_count && !has_earlier; ++i) {
        wide_text_buffer path = wide_text_over(earlier_folder, path_capacity);
        if (!wide_text_try_join_path(path, parent, candidates[i]) || look_at_folder(earlier_folder) != folder_found::trusted ||
            !load_product_record(earlier_folder, earlier))
            continue;
        for (std::size_t k = 0; k < earlier.count && !has_earlier; ++k)
            has_earlier = earlier.files[k].has_digest;
        if (!has_earlier)
            free_recorded_files(earlier);
    }
}

// Still as the record says: a plain file of that size and time.
bool file_as_recorded(const wchar_t *path, const recorded_file &recorded)
{
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    if (!GetFileAttributesExW(path, GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
        return false;
    const unsigned long long size = static_cast<unsigned long long>(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
    return size == recorded.size && filetime_ticks(data.ftLastWriteTime) == recorded.written;
}

}  // namespace

void prepare_earlier_version(const wchar_t *version_folder)
{
    list_at = 0;  // a heal unpacks again from the start
    if (has_list || has_earlier)
        return;
    read_payload_list();
    if (has_list)
        choose_earlier_version(version_folder);
}

listed_as next_listed_file(const wchar_t *name, std::uint64_t size, const unsigned char *&digest)
{
    if (!has_list)
        return listed_as::unlisted;
    identity_reader::byte_span rest = {list.bytes + list_at, list.size - list_at};
    identity_reader::listed_file entry;
    if (identity_reader::next_listed_file(rest, entry) != identity_reader::list_step::entry || entry.size != size)
        return listed_as::disagreeing;
    for (std::size_t i = 0; i <= entry.name.units; ++i) {
        if ((i == entry.name.units ? L'\0' : static_cast<wchar_t>(identity_reader::unit_at(entry.name, i))) != name[i])
            return listed_as::disagreeing;
    }
    list_at = list.size - rest.size;
    digest = entry.digest;
    return listed_as::listed;
}

bool listed_files_all_taken()
{
    return !has_list || list_at == list.size;
}

bool link_from_earlier_version(const wchar_t *name, std::uint64_t size, const unsigned char *digest,
                               const wchar_t *new_path)
{
    if (!has_earlier)
        return false;
    wide_text_copy(lookup_name, payload_format::max_name_units + 1, name);
    for (wchar_t *at = lookup_name; *at; ++at)
        if (*at == L'/')
            *at = L'\\';
    const recorded_file *recorded = find_recorded_file(earlier, lookup_name);
    if (!recorded || !recorded->has_digest || recorded->size != size ||
        std::memcmp(recorded->digest, digest, digest_bytes) != 0)
        return false;
    wide_text_buffer path = wide_text_over(earlier_path, path_capacity);
    if (!wide_text_try_join_path(path, earlier_folder, lookup_name) || !file_as_recorded(earlier_path, *recorded))
        return false;
    if (!CreateHardLinkW(new_path, earlier_path, nullptr))
        return false;
    // Changed between the look and the link: written afresh instead.
    if (file_as_recorded(new_path, *recorded))
        return true;
    DeleteFileW(new_path);
    return false;
}
