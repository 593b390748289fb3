#include "records/earlier_version.h"

#include "records/completion_record.h"
#include "payload/payload_digest.h"
#include "records/folder_listing.h"
#include "control/run_context.h"
#include "control/leftover_names.h"
#include "platform/directory_handles.h"
#include "platform/own_resources.h"
#include "platform/owned_handle.h"
#include "identity_reader.h"
#include "payload_format.h"
#include "control/reporting.h"
#include "platform/user_security.h"
#include "records/version_order.h"
#include "platform/wide_text.h"

#include <windows.h>
#include <winternl.h>

// ntdll's, which the headers do not declare: the table the file system folds names by.
extern "C" NTSYSAPI WCHAR NTAPI RtlUpcaseUnicodeChar(WCHAR source);

#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace {

constexpr std::size_t digest_bytes = 32;
// Earlier versions looked at, newest first; more beside one product are
// left to the sweep.
constexpr int candidates_capacity = 16;


// An earlier file that the list names with the same size and digest as its
// record: a hashing thread opens it denying writers, hashes what it holds
// and keeps it open when that is the listed digest, so that the bytes the
// main thread links are the bytes that were hashed.
enum class checked { waiting, linkable, not_linkable };
struct link_candidate {
    std::uint64_t entry;  // where its entry starts in the list
    const recorded_file *recorded;
    const unsigned char *listed;  // the new version's digest, 32 bytes
    checked outcome;
    HANDLE held;  // a linkable one's, which the main thread closes (the table is calloc'd)
    unsigned char hashed[digest_bytes];
};

// As many hashing threads as the processors hold beside the main thread and
// one more, eight at most: an upgrade of frames links beside the frames'
// workers and starts its child once the last file is hashed (the
// benchmark's 142 MB took about 80 ms on four beside six workers, 57 on
// eight), each thread holding a buffer of hashing_buffer_size.
constexpr DWORD hashing_threads_capacity = 8;
constexpr std::size_t hashing_buffer_size = 1 << 20;

constexpr ULONG link_information = 11;  // FileLinkInformation
struct link_request {
    BOOLEAN replace_if_exists;
    HANDLE root_directory;
    ULONG file_name_length;  // bytes
    wchar_t file_name[path_capacity + 8];
};

// This module's state, living as long as the process: the main thread's
// (the list's cursor, the chosen earlier version's folder and its record,
// working paths), but for the candidates to link, which the hashing threads
// check beside the unpacking; each candidate's outcome passes under
// hashing_lock.
struct earlier_version_state {
    // The payload's list of its files (resource 31), and the cursor in it.
    resource_bytes list = {};
    std::uint64_t list_at = 0;
    bool has_list = false;

    // The earlier version chosen to link from, and its record.
    wchar_t earlier_folder[path_capacity];
    recorded_files earlier = {};
    bool has_earlier = false;
    wchar_t lookup_name[payload_format::max_name_units + 1];

    // The earlier versions looked at, newest first.
    wchar_t candidates[candidates_capacity][payload_format::max_version_units + 1];
    int candidate_count = 0;

    // The files that may be linked, written before the hashing threads start.
    link_candidate *link_candidates = nullptr;
    std::size_t link_candidate_count = 0;
    std::size_t next_to_hash = 0;     // under hashing_lock
    std::size_t candidates_done = 0;  // under hashing_lock: candidates checked so far
    std::size_t next_to_link = 0;     // the main thread's
    std::uint64_t current_entry = 0;  // the main thread's: where the entry just taken starts
    SRWLOCK hashing_lock = SRWLOCK_INIT;
    CONDITION_VARIABLE candidate_checked = CONDITION_VARIABLE_INIT;

    link_request link_buffer;  // the main thread's
};

earlier_version_state earlier_state;

void read_payload_list()
{
    const resource_found found =
        find_own_resource(nullptr, payload_format::payload_files_resource_id, earlier_state.list);
    if (found == resource_found::missing)
        return;
    if (found != resource_found::one)
        fail_with_message(failure_kind::damaged_program, decode_failure_text);
    earlier_state.has_list = true;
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
    int at = earlier_state.candidate_count;
    while (at > 0 && is_lower_version(earlier_state.candidates[at - 1], name))
        --at;
    if (at == candidates_capacity)
        return;
    const int last =
        earlier_state.candidate_count < candidates_capacity ? earlier_state.candidate_count : candidates_capacity - 1;
    for (int i = last; i > at; --i)
        wide_text_copy(earlier_state.candidates[i], payload_format::max_version_units + 1,
                       earlier_state.candidates[i - 1]);
    wide_text_copy(earlier_state.candidates[at], payload_format::max_version_units + 1, name);
    if (earlier_state.candidate_count < candidates_capacity)
        ++earlier_state.candidate_count;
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
    for (int i = 0; i < earlier_state.candidate_count && !earlier_state.has_earlier; ++i) {
        wide_text_buffer path = wide_text_over(earlier_state.earlier_folder, path_capacity);
        if (!wide_text_try_join_path(path, parent, earlier_state.candidates[i]) ||
            look_at_folder(earlier_state.earlier_folder, true) != folder_found::trusted ||
            !load_product_record(earlier_state.earlier_folder, earlier_state.earlier))
            continue;
        for (std::size_t k = 0; k < earlier_state.earlier.count && !earlier_state.has_earlier; ++k)
            earlier_state.has_earlier = earlier_state.earlier.files[k].has_digest;
        if (!earlier_state.has_earlier)
            free_recorded_files(earlier_state.earlier);
    }
}

// `name` (its list form) with backslashes, as records name files.
void as_record_name(wchar_t *out, const identity_reader::text_span &name)
{
    for (std::size_t i = 0; i < name.units; ++i) {
        const wchar_t unit = static_cast<wchar_t>(identity_reader::unit_at(name, i));
        out[i] = unit == L'/' ? L'\\' : unit;
    }
    out[name.units] = L'\0';
}

// The list's entries whose earlier file the record gives the same size and
// digest. An entry the list cannot hold is left to next_listed_file, which
// refuses it.
void find_link_candidates()
{
    std::size_t entries = 0;
    identity_reader::byte_span rest = {earlier_state.list.bytes, earlier_state.list.size};
    identity_reader::listed_file entry;
    while (identity_reader::next_listed_file(rest, entry) == identity_reader::list_step::entry)
        ++entries;
    earlier_state.link_candidates =
        static_cast<link_candidate *>(std::calloc(entries ? entries : 1, sizeof(link_candidate)));
    if (!earlier_state.link_candidates)
        return;
    rest = {earlier_state.list.bytes, earlier_state.list.size};
    for (std::size_t taken = 0; taken < entries; ++taken) {
        const std::uint64_t at = earlier_state.list.size - rest.size;
        identity_reader::next_listed_file(rest, entry);
        as_record_name(earlier_state.lookup_name, entry.name);
        const recorded_file *recorded = find_recorded_file(earlier_state.earlier, earlier_state.lookup_name);
        if (recorded && recorded->has_digest && recorded->size == entry.size &&
            std::memcmp(recorded->digest, entry.digest, digest_bytes) == 0)
            earlier_state.link_candidates[earlier_state.link_candidate_count++] = {
                at, recorded, entry.digest, checked::waiting, nullptr, {}};
    }
}

// A hashing thread's way into the earlier copy: its folder, opened once,
// and the subfolder the last file was in, which the next file often shares.
// Every step is opened as itself from the one before, never by a path, so
// that a subfolder made a link or a junction (or another account's) carries
// no file from outside the copy into the new version.
struct earlier_walk {
    owned_handle root;
    owned_handle folder;  // the subfolder `folder_name` when it has units; the root's files otherwise
    wchar_t folder_name[payload_format::max_name_units + 1];
    std::size_t folder_units;
    wchar_t *path;  // the full path of what is opened, for the checks
};

constexpr ACCESS_MASK folder_access = FILE_LIST_DIRECTORY | FILE_TRAVERSE | READ_CONTROL | FILE_READ_ATTRIBUTES |
                                      SYNCHRONIZE;

// walk.path becomes the earlier folder's path with the first `units` of `name` below it.
bool name_walk_path(earlier_walk &walk, const wchar_t *name, std::size_t units)
{
    if (units > payload_format::max_name_units)
        return false;
    wchar_t below[payload_format::max_name_units + 1];
    std::wmemcpy(below, name, units);
    below[units] = L'\0';
    wide_text_buffer joined = wide_text_over(walk.path, path_capacity);
    return wide_text_try_join_path(joined, earlier_state.earlier_folder, below);
}

bool open_walk_root(earlier_walk &walk)
{
    walk.root = open_as_itself(earlier_state.earlier_folder, nullptr, folder_access);
    return walk.root.valid() && is_trusted_entry(walk.root.get(), earlier_state.earlier_folder, true, true);
}

// The subfolder of the first `units` of `name` ("lib\\x64" of
// "lib\\x64\\a.dll"), each folder on the way a plain, trusted one.
bool enter_walk_folder(earlier_walk &walk, const wchar_t *name, std::size_t units)
{
    if (walk.folder_units == units && std::wmemcmp(walk.folder_name, name, units) == 0 &&
        (units == 0 || walk.folder.valid()))
        return true;
    walk.folder.close();
    walk.folder_units = 0;
    owned_handle current;
    for (std::size_t at = 0; at < units;) {
        std::size_t end = at;
        while (end < units && name[end] != L'\\')
            ++end;
        const HANDLE parent = current.valid() ? current.get() : walk.root.get();
        owned_handle next(open_relative(parent, name + at, static_cast<ULONG>((end - at) * sizeof(wchar_t)),
                                        folder_access, FILE_DIRECTORY_FILE));
        if (!next.valid() || !name_walk_path(walk, name, end) || !is_trusted_entry(next.get(), walk.path, true, true))
            return false;
        current = std::move(next);
        at = end + 1;
    }
    walk.folder = std::move(current);
    std::wmemcpy(walk.folder_name, name, units);
    walk.folder_units = units;
    return true;
}

// The earlier copy's file `name`, for reading and linking, denying writers;
// none unless it is a plain file of a trusted account in plain folders.
owned_handle open_earlier_file(earlier_walk &walk, const wchar_t *name)
{
    const wchar_t *last = std::wcsrchr(name, L'\\');
    const std::size_t folder_units = last ? static_cast<std::size_t>(last - name) : 0;
    if (!walk.root.valid() || !enter_walk_folder(walk, name, folder_units))
        return owned_handle();
    const wchar_t *file = last ? last + 1 : name;
    const HANDLE parent = folder_units ? walk.folder.get() : walk.root.get();
    owned_handle held(open_relative(parent, file, static_cast<ULONG>(std::wcslen(file) * sizeof(wchar_t)),
                                    FILE_GENERIC_READ | FILE_WRITE_ATTRIBUTES, FILE_NON_DIRECTORY_FILE | FILE_SEQUENTIAL_ONLY,
                                    FILE_SHARE_READ));
    if (!held.valid() || !name_walk_path(walk, name, std::wcslen(name)) ||
        !is_trusted_entry(held.get(), walk.path, false, true))
        return owned_handle();
    return held;
}

// Read denying writers, so that nothing changes the file between the hash
// and the link, which is made on this same handle (a link asks it for
// write-attributes access). Still as the record says (a plain file of that
// size and time) before a byte is read; then every byte, which must hash
// to the digest the new version's list names.
bool check_candidate(link_candidate &candidate, earlier_walk &walk, unsigned char *buffer)
{
    owned_handle held = open_earlier_file(walk, candidate.recorded->name);
    if (!held.valid())
        return false;
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(held.get(), &information) ||
        (static_cast<std::uint64_t>(information.nFileSizeHigh) << 32 | information.nFileSizeLow) !=
            candidate.recorded->size ||
        filetime_ticks(information.ftLastWriteTime) != candidate.recorded->written)
        return false;
    sha256_state sha;
    if (!begin_sha256(sha))
        return false;
    std::uint64_t total = 0;
    DWORD got = 0;
    while (ReadFile(held.get(), buffer, hashing_buffer_size, &got, nullptr) && got > 0) {
        add_to_sha256(sha, buffer, got);
        total += got;
    }
    if (!finish_sha256(sha, candidate.hashed) || total != candidate.recorded->size ||
        std::memcmp(candidate.hashed, candidate.listed, digest_bytes) != 0)
        return false;
    // The main thread's from here, handed over with the outcome under the lock.
    candidate.held = held.release();
    return true;
}

// Takes the candidates in the list's order, the order the unpacking meets
// them, so that the hashing keeps ahead of it.
DWORD WINAPI hash_candidates(void *)
{
    earlier_walk walk = {};
    walk.path = static_cast<wchar_t *>(std::malloc(path_capacity * sizeof(wchar_t)));
    unsigned char *buffer = static_cast<unsigned char *>(std::malloc(hashing_buffer_size));
    // A copy whose folder cannot be opened as itself links nothing.
    const bool can_walk = walk.path && buffer && open_walk_root(walk);
    for (;;) {
        AcquireSRWLockExclusive(&earlier_state.hashing_lock);
        const std::size_t taken = earlier_state.next_to_hash < earlier_state.link_candidate_count
                                      ? earlier_state.next_to_hash++
                                      : earlier_state.link_candidate_count;
        ReleaseSRWLockExclusive(&earlier_state.hashing_lock);
        if (taken == earlier_state.link_candidate_count)
            break;
        link_candidate &candidate = earlier_state.link_candidates[taken];
        const bool linkable = can_walk && check_candidate(candidate, walk, buffer);
        AcquireSRWLockExclusive(&earlier_state.hashing_lock);
        candidate.outcome = linkable ? checked::linkable : checked::not_linkable;
        ++earlier_state.candidates_done;
        ReleaseSRWLockExclusive(&earlier_state.hashing_lock);
        WakeAllConditionVariable(&earlier_state.candidate_checked);
    }
    std::free(walk.path);
    std::free(buffer);
    return 0;
}

// A candidate no thread can hash is simply not linked.
void start_hashing()
{
    SYSTEM_INFO system = {};
    GetSystemInfo(&system);
    DWORD threads = system.dwNumberOfProcessors > 2 ? system.dwNumberOfProcessors - 2 : 1;
    threads = threads < hashing_threads_capacity ? threads : hashing_threads_capacity;
    DWORD started = 0;
    for (DWORD i = 0; i < threads && earlier_state.link_candidate_count > 0; ++i) {
        // A stack of 256 KiB, as a frame worker's: Wine commits a thread's whole stack.
        HANDLE thread =
            CreateThread(nullptr, 256 * 1024, hash_candidates, nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
        if (thread) {
            CloseHandle(thread);  // at once: nothing waits for a hashing thread
            ++started;
        }
    }
    if (started == 0)
        earlier_state.link_candidate_count = 0;
}

// The candidate for the entry just taken, once it is checked; none when
// the entry has none.
// The candidate whose entry starts at `at`, or none; they lie in the list's order.
link_candidate *candidate_at(std::uint64_t at)
{
    std::size_t low = 0, high = earlier_state.link_candidate_count;
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        if (earlier_state.link_candidates[middle].entry < at)
            low = middle + 1;
        else
            high = middle;
    }
    return low < earlier_state.link_candidate_count && earlier_state.link_candidates[low].entry == at
               ? &earlier_state.link_candidates[low]
               : nullptr;
}

link_candidate *checked_candidate()
{
    while (earlier_state.next_to_link < earlier_state.link_candidate_count &&
           earlier_state.link_candidates[earlier_state.next_to_link].entry < earlier_state.current_entry)
        ++earlier_state.next_to_link;
    if (earlier_state.next_to_link == earlier_state.link_candidate_count ||
        earlier_state.link_candidates[earlier_state.next_to_link].entry != earlier_state.current_entry)
        return nullptr;
    link_candidate &candidate = earlier_state.link_candidates[earlier_state.next_to_link++];
    AcquireSRWLockExclusive(&earlier_state.hashing_lock);
    while (candidate.outcome == checked::waiting)
        SleepConditionVariableSRW(&earlier_state.candidate_checked, &earlier_state.hashing_lock, INFINITE, 0);
    ReleaseSRWLockExclusive(&earlier_state.hashing_lock);
    return &candidate;
}


// The new name is given to the very file held, on its handle: what it
// names is what was hashed, whatever happened to the earlier name since.
bool link_held_file(HANDLE held, const wchar_t *new_path)
{
    UNICODE_STRING nt_path = {};
    if (!RtlDosPathNameToNtPathName_U(new_path, &nt_path, nullptr, nullptr))
        return false;
    const bool fits = nt_path.Length < sizeof earlier_state.link_buffer.file_name;
    if (fits) {
        earlier_state.link_buffer.replace_if_exists = FALSE;
        earlier_state.link_buffer.root_directory = nullptr;
        earlier_state.link_buffer.file_name_length = nt_path.Length;
        std::memcpy(earlier_state.link_buffer.file_name, nt_path.Buffer, nt_path.Length);
    }
    RtlFreeUnicodeString(&nt_path);
    IO_STATUS_BLOCK status = {};
    return fits && NtSetInformationFile(held, &status, &earlier_state.link_buffer, sizeof earlier_state.link_buffer,
                                        static_cast<FILE_INFORMATION_CLASS>(link_information)) >= 0;
}

// A checked candidate, linkable, for the entry of that size and digest:
// linked to `new_path` on the handle that hashed it, which is then let go
// (a heal meets it used up, and writes the file).
const unsigned char *link_checked_candidate(link_candidate &candidate, std::uint64_t size, const unsigned char *digest,
                                            const wchar_t *new_path)
{
    const bool same_entry = candidate.recorded->size == size && std::memcmp(candidate.listed, digest, digest_bytes) == 0;
    const owned_handle held(candidate.held);
    candidate.held = nullptr;
    const bool linked = same_entry && link_held_file(held.get(), new_path);
    return linked ? candidate.hashed : nullptr;
}

}  // namespace

void prepare_earlier_version(const wchar_t *version_folder)
{
    earlier_state.list_at = 0;  // a heal unpacks again from the start
    earlier_state.current_entry = 0;
    if (earlier_state.has_list || earlier_state.has_earlier)
        return;
    read_payload_list();
    if (earlier_state.has_list)
        choose_earlier_version(version_folder);
    if (earlier_state.has_earlier) {
        find_link_candidates();
        start_hashing();
    }
}

listed_as next_listed_file(const wchar_t *name, std::uint64_t size, const unsigned char *&digest)
{
    if (!earlier_state.has_list)
        return listed_as::unlisted;
    identity_reader::byte_span rest = {earlier_state.list.bytes + earlier_state.list_at,
                                       earlier_state.list.size - earlier_state.list_at};
    identity_reader::listed_file entry;
    if (identity_reader::next_listed_file(rest, entry) != identity_reader::list_step::entry || entry.size != size)
        return listed_as::disagreeing;
    for (std::size_t i = 0; i <= entry.name.units; ++i) {
        if ((i == entry.name.units ? L'\0' : static_cast<wchar_t>(identity_reader::unit_at(entry.name, i))) != name[i])
            return listed_as::disagreeing;
    }
    earlier_state.current_entry = earlier_state.list_at;
    earlier_state.list_at = earlier_state.list.size - rest.size;
    digest = entry.digest;
    return listed_as::listed;
}

bool listed_files_all_taken()
{
    return !earlier_state.has_list || earlier_state.list_at == earlier_state.list.size;
}

// A heal meets the candidates a second time: they are used up, and it
// writes every file.
const unsigned char *link_from_earlier_version(const wchar_t *name, std::uint64_t size, const unsigned char *digest,
                                               const wchar_t *new_path)
{
    if (!earlier_state.has_earlier)
        return nullptr;
    link_candidate *candidate = checked_candidate();
    if (!candidate || candidate->outcome != checked::linkable || !candidate->held)
        return nullptr;
    // The entry just taken names this record (next_listed_file compared them).
    static_cast<void>(name);
    return link_checked_candidate(*candidate, size, digest, new_path);
}

std::uint64_t listed_cursor()
{
    return earlier_state.list_at;
}

bool read_listed_file(std::uint64_t &at, wchar_t *name, std::size_t capacity, std::uint64_t &size,
                      const unsigned char *&digest)
{
    if (!earlier_state.has_list || at > earlier_state.list.size)
        return false;
    identity_reader::byte_span rest = {earlier_state.list.bytes + at, earlier_state.list.size - at};
    identity_reader::listed_file entry;
    if (identity_reader::next_listed_file(rest, entry) != identity_reader::list_step::entry ||
        entry.name.units >= capacity)
        return false;
    for (std::size_t i = 0; i < entry.name.units; ++i)
        name[i] = static_cast<wchar_t>(identity_reader::unit_at(entry.name, i));
    name[entry.name.units] = L'\0';
    size = entry.size;
    digest = entry.digest;
    at = earlier_state.list.size - rest.size;
    return true;
}

namespace {

// A name's hash as Windows compares names: letter case folded by the
// system's own table, as CompareStringOrdinal ignoring case folds it.
std::size_t folded_name_hash(const wchar_t *name)
{
    std::size_t hash = 1469598103934665603ull;
    for (; *name; ++name)
        hash = (hash ^ static_cast<std::size_t>(RtlUpcaseUnicodeChar(*name))) * 1099511628211ull;
    return hash;
}

// Whether two of the list's `count` entries name the same file: the same
// name, or one that differs only in letter case, which Windows takes for it.
bool names_a_file_twice(const std::uint64_t *offsets, std::uint64_t count)
{
    std::size_t slots = 16;
    while (slots < 2 * count)
        slots *= 2;
    auto *taken = static_cast<std::uint64_t *>(std::calloc(slots, sizeof(std::uint64_t)));  // entry + 1; 0 is free
    if (!taken)
        return true;
    static wchar_t name[payload_format::max_name_units + 1], other[payload_format::max_name_units + 1];
    bool twice = false;
    for (std::uint64_t k = 0; k < count && !twice; ++k) {
        std::uint64_t at = offsets[k], size = 0;
        const unsigned char *digest = nullptr;
        read_listed_file(at, name, payload_format::max_name_units + 1, size, digest);
        for (std::size_t slot = folded_name_hash(name) & (slots - 1);; slot = (slot + 1) & (slots - 1)) {
            if (taken[slot] == 0) {
                taken[slot] = k + 1;
                break;
            }
            at = offsets[taken[slot] - 1];
            read_listed_file(at, other, payload_format::max_name_units + 1, size, digest);
            if (CompareStringOrdinal(name, -1, other, -1, TRUE) == CSTR_EQUAL) {
                twice = true;
                break;
            }
        }
    }
    std::free(taken);
    return twice;
}

}  // namespace

bool listed_entry_offsets(std::uint64_t *&offsets, std::uint64_t &count)
{
    if (!earlier_state.has_list)
        return false;
    identity_reader::byte_span rest = {earlier_state.list.bytes, earlier_state.list.size};
    identity_reader::listed_file entry;
    count = 0;
    while (identity_reader::next_listed_file(rest, entry) == identity_reader::list_step::entry)
        ++count;
    if (rest.size != 0)
        return false;
    offsets = static_cast<std::uint64_t *>(std::malloc((count ? count : 1) * sizeof(std::uint64_t)));
    if (!offsets)
        return false;
    std::uint64_t at = 0;
    wchar_t *name = earlier_state.lookup_name;
    for (std::uint64_t k = 0; k < count; ++k) {
        offsets[k] = at;
        std::uint64_t size = 0;
        const unsigned char *digest = nullptr;
        if (!read_listed_file(at, name, payload_format::max_name_units + 1, size, digest)) {
            std::free(offsets);
            return false;
        }
    }
    if (names_a_file_twice(offsets, count)) {
        std::free(offsets);
        return false;
    }
    return true;
}

void rewind_listed_files(std::uint64_t at)
{
    earlier_state.list_at = at;
}

bool has_earlier_version()
{
    return earlier_state.has_earlier;
}

const unsigned char *link_candidate_when_checked(std::uint64_t at, std::uint64_t size, const unsigned char *digest,
                                                 const wchar_t *new_path, bool &pending)
{
    link_candidate *candidate = candidate_at(at);
    pending = false;
    if (!candidate)
        return nullptr;
    AcquireSRWLockExclusive(&earlier_state.hashing_lock);
    const checked outcome = candidate->outcome;
    ReleaseSRWLockExclusive(&earlier_state.hashing_lock);
    pending = outcome == checked::waiting;
    if (outcome != checked::linkable || !candidate->held)
        return nullptr;
    return link_checked_candidate(*candidate, size, digest, new_path);
}

std::size_t wait_for_candidates_beyond(std::size_t count)
{
    AcquireSRWLockExclusive(&earlier_state.hashing_lock);
    while (earlier_state.candidates_done <= count && earlier_state.candidates_done < earlier_state.link_candidate_count)
        SleepConditionVariableSRW(&earlier_state.candidate_checked, &earlier_state.hashing_lock, INFINITE, 0);
    const std::size_t done = earlier_state.candidates_done;
    ReleaseSRWLockExclusive(&earlier_state.hashing_lock);
    return done;
}

bool earlier_version_may_link(std::uint64_t at)
{
    return candidate_at(at) != nullptr;
}
