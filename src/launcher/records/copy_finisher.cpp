#include "records/copy_finisher.h"

#include "payload/payload_digest.h"
#include "platform/owned_handle.h"
#include "platform/wide_text.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>

// The main thread fills slots and gives them over in order; the finisher
// thread takes them in the same order, hashes their data into their file's
// digest and, at a file's end, flushes and closes it. Files and their
// digests live as long as the process; the index by name is built once the
// finisher is done, for the completion record.
struct unpacked_file {
    sha256_state sha;
    unsigned char digest[32];
    unsigned char listed[32];
    unsigned char linked[32];  // the linked bytes' digest
    bool has_listed;
    bool has_linked;
    bool has_digest;
    wchar_t name[1];  // as long as it needs: the name, backslashes for slashes
};

namespace {

constexpr std::size_t slot_count = 8;  // 2 MiB ahead of the finisher at most

struct slot {
    unpacked_file *file;
    std::size_t length;
    bool last;
    HANDLE handle;
};

// The finisher's state, living as long as the process.
struct finisher_state {
    // Shared by the main thread and the finisher thread under finisher_lock:
    // the counters and the outcomes.
    SRWLOCK finisher_lock = SRWLOCK_INIT;
    CONDITION_VARIABLE slot_given = CONDITION_VARIABLE_INIT;
    CONDITION_VARIABLE slot_finished = CONDITION_VARIABLE_INIT;
    std::uint64_t slots_given = 0;
    std::uint64_t slots_finished = 0;
    bool abandoned = false;
    bool every_flush_held = true;
    bool every_digest_held = true;
    slot slots[slot_count];

    // Written by start_copy_finisher (main thread), before the thread runs.
    unsigned char *slot_data = nullptr;
    HANDLE finisher_thread = nullptr;

    // The main thread's: every file begun, and the index built from them.
    unpacked_file **files = nullptr;
    std::size_t file_count = 0, file_capacity = 0;
    std::size_t *index_slots = nullptr;  // file index + 1; 0 is free
    std::size_t index_slot_count = 0;
};

finisher_state finisher;

unsigned char *data_of(std::uint64_t number)
{
    return finisher.slot_data + (number % slot_count) * finisher_slot_size;
}

// The finisher's own work on one slot, outside the lock.
void finish_slot(const slot &taken, const unsigned char *data, bool abandoning, bool &flushed, bool &digest_held)
{
    unpacked_file &file = *taken.file;
    if (!abandoning)
        add_to_sha256(file.sha, data, taken.length);
    if (!taken.last)
        return;
    if (!abandoning) {
        file.has_digest = finish_sha256(file.sha, file.digest);
        digest_held = file.has_digest && (!file.has_listed || std::memcmp(file.digest, file.listed, 32) == 0);
        // A linked file's record names the bytes it holds, hashed before the link.
        if (file.has_linked)
            std::memcpy(file.digest, file.linked, 32);
    }
    // The file's last slot hands its handle to the finisher.
    const owned_handle handle(taken.handle);
    if (handle.valid())
        flushed = abandoning || FlushFileBuffers(handle.get());
}

DWORD WINAPI finish_slots(void *)
{
    for (;;) {
        AcquireSRWLockExclusive(&finisher.finisher_lock);
        while (finisher.slots_finished == finisher.slots_given)
            SleepConditionVariableSRW(&finisher.slot_given, &finisher.finisher_lock, INFINITE, 0);
        const slot taken = finisher.slots[finisher.slots_finished % slot_count];
        const unsigned char *data = data_of(finisher.slots_finished);
        const bool abandoning = finisher.abandoned;
        ReleaseSRWLockExclusive(&finisher.finisher_lock);

        bool flushed = true, digest_held = true;
        finish_slot(taken, data, abandoning, flushed, digest_held);

        AcquireSRWLockExclusive(&finisher.finisher_lock);
        finisher.every_flush_held = finisher.every_flush_held && flushed;
        finisher.every_digest_held = finisher.every_digest_held && digest_held;
        ++finisher.slots_finished;
        ReleaseSRWLockExclusive(&finisher.finisher_lock);
        WakeAllConditionVariable(&finisher.slot_finished);
    }
}

// A name the stream gives twice names one file: the later one's digest.
void build_index()
{
    std::size_t count = 16;
    while (count < 2 * finisher.file_count)
        count *= 2;
    finisher.index_slots = static_cast<std::size_t *>(std::calloc(count, sizeof(std::size_t)));
    if (!finisher.index_slots)
        return;
    finisher.index_slot_count = count;
    for (std::size_t i = 0; i < finisher.file_count; ++i) {
        std::size_t at = wide_text_hash(finisher.files[i]->name) & (count - 1);
        while (finisher.index_slots[at] != 0 &&
               std::wcscmp(finisher.files[finisher.index_slots[at] - 1]->name, finisher.files[i]->name) != 0)
            at = (at + 1) & (count - 1);
        finisher.index_slots[at] = i + 1;
    }
}

}  // namespace

bool start_copy_finisher()
{
    // An unpacking abandoned before does not abandon the next one's files.
    AcquireSRWLockExclusive(&finisher.finisher_lock);
    finisher.abandoned = false;
    ReleaseSRWLockExclusive(&finisher.finisher_lock);
    if (finisher.slot_data)
        return true;  // a heal unpacks again: the finisher runs on
    finisher.slot_data = static_cast<unsigned char *>(std::malloc(slot_count * finisher_slot_size));
    if (!finisher.slot_data)
        return false;
    finisher.finisher_thread = CreateThread(nullptr, 0, finish_slots, nullptr, 0, nullptr);
    return finisher.finisher_thread != nullptr;
}

unpacked_file *begin_unpacked_file(const wchar_t *name, const unsigned char *listed)
{
    if (finisher.file_count == finisher.file_capacity) {
        const std::size_t capacity = finisher.file_capacity ? 2 * finisher.file_capacity : 256;
        auto **grown = static_cast<unpacked_file **>(std::realloc(finisher.files, capacity * sizeof *finisher.files));
        if (!grown)
            return nullptr;
        finisher.files = grown;
        finisher.file_capacity = capacity;
    }
    const std::size_t length = std::wcslen(name);
    auto *file = static_cast<unpacked_file *>(std::calloc(1, sizeof(unpacked_file) + length * sizeof(wchar_t)));
    if (!file || !begin_sha256(file->sha)) {
        std::free(file);
        return nullptr;
    }
    for (std::size_t i = 0; i <= length; ++i)
        file->name[i] = name[i] == L'/' ? L'\\' : name[i];
    file->has_listed = listed != nullptr;
    if (listed)
        std::memcpy(file->listed, listed, 32);
    finisher.files[finisher.file_count++] = file;
    return file;
}

void note_linked_file(unpacked_file *file, const unsigned char *hashed)
{
    std::memcpy(file->linked, hashed, 32);
    file->has_linked = true;
}

void take_listed_digest(unpacked_file *file)
{
    file->has_digest = file->has_listed;
    std::memcpy(file->digest, file->listed, sizeof file->digest);
}

bool settle_hashed_file(unpacked_file *file, const unsigned char *hashed)
{
    std::memcpy(file->digest, hashed, sizeof file->digest);
    file->has_digest = true;
    return !file->has_listed || std::memcmp(file->digest, file->listed, sizeof file->digest) == 0;
}

unsigned char *take_finisher_slot()
{
    AcquireSRWLockExclusive(&finisher.finisher_lock);
    while (finisher.slots_given - finisher.slots_finished == slot_count)
        SleepConditionVariableSRW(&finisher.slot_finished, &finisher.finisher_lock, INFINITE, 0);
    unsigned char *data = data_of(finisher.slots_given);
    ReleaseSRWLockExclusive(&finisher.finisher_lock);
    return data;
}

void give_finisher_slot(unpacked_file *file, std::size_t length, bool last, HANDLE handle)
{
    AcquireSRWLockExclusive(&finisher.finisher_lock);
    finisher.slots[finisher.slots_given % slot_count] = {file, length, last, handle};
    ++finisher.slots_given;
    ReleaseSRWLockExclusive(&finisher.finisher_lock);
    WakeAllConditionVariable(&finisher.slot_given);
}

void wait_for_given_slots()
{
    if (!finisher.slot_data)
        return;
    AcquireSRWLockExclusive(&finisher.finisher_lock);
    while (finisher.slots_finished != finisher.slots_given)
        SleepConditionVariableSRW(&finisher.slot_finished, &finisher.finisher_lock, INFINITE, 0);
    ReleaseSRWLockExclusive(&finisher.finisher_lock);
}

bool finish_unpacked_files(bool &digests_hold)
{
    AcquireSRWLockExclusive(&finisher.finisher_lock);
    while (finisher.slots_finished != finisher.slots_given)
        SleepConditionVariableSRW(&finisher.slot_finished, &finisher.finisher_lock, INFINITE, 0);
    digests_hold = finisher.every_digest_held;
    const bool flushed = finisher.every_flush_held;
    ReleaseSRWLockExclusive(&finisher.finisher_lock);
    std::free(finisher.index_slots);
    build_index();
    return digests_hold && flushed;
}

void abandon_unpacked_files()
{
    if (!finisher.slot_data)
        return;
    AcquireSRWLockExclusive(&finisher.finisher_lock);
    finisher.abandoned = true;
    while (finisher.slots_finished != finisher.slots_given)
        SleepConditionVariableSRW(&finisher.slot_finished, &finisher.finisher_lock, INFINITE, 0);
    ReleaseSRWLockExclusive(&finisher.finisher_lock);
}

namespace {

// The later record of a name is the file the copy holds.
const unpacked_file *indexed_file(const wchar_t *name)
{
    if (!finisher.index_slots)
        return nullptr;
    for (std::size_t at = wide_text_hash(name) & (finisher.index_slot_count - 1); finisher.index_slots[at] != 0;
         at = (at + 1) & (finisher.index_slot_count - 1)) {
        const unpacked_file *file = finisher.files[finisher.index_slots[at] - 1];
        if (std::wcscmp(file->name, name) == 0)
            return file;
    }
    return nullptr;
}

}  // namespace

bool unpacked_file_linked(const wchar_t *name)
{
    const unpacked_file *file = indexed_file(name);
    return file && file->has_linked;
}

const unsigned char *unpacked_file_digest(const wchar_t *name)
{
    const unpacked_file *file = indexed_file(name);
    return file && file->has_digest ? file->digest : nullptr;
}
