// Folders and files made relative to an open folder, never through a link:
// a name is looked up only inside a folder already open as itself, so a
// folder swapped for a link (or a junction) between two steps is refused,
// never followed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace packer {

// What a file or folder is, whatever its name: its device (volume) and its
// number there.
struct entry_id {
    std::uint64_t device = 0, number = 0;
    bool operator==(const entry_id &other) const { return device == other.device && number == other.number; }
    bool operator!=(const entry_id &other) const { return !(*this == other); }
};

// An open folder: a descriptor on POSIX, a handle on Windows; closed when it goes.
class folder_handle {
public:
    folder_handle() = default;
    ~folder_handle();
    folder_handle(folder_handle &&other) noexcept;
    folder_handle &operator=(folder_handle &&other) noexcept;
    folder_handle(const folder_handle &) = delete;
    folder_handle &operator=(const folder_handle &) = delete;

    // The folder at `path` opened as itself; throws packer_error when it is
    // missing, a link or no folder.
    static folder_handle open(const std::filesystem::path &path);

    // The folder `name` (one component) made here where nothing stands, and
    // opened as itself. Throws packer_error naming `shown`.
    folder_handle make_folder(const std::u16string &name, const std::string &shown) const;
    // The folder `name` here, opened as itself, when it is the folder
    // `expected`; throws packer_error naming `shown` otherwise (a link, a
    // file, another folder put in its place).
    folder_handle open_folder(const std::u16string &name, const entry_id &expected, const std::string &shown) const;
    // A new file `name` here, where nothing stands: a descriptor for
    // write_fully and close_new_file, or -1 with errno set. `id` is set.
    int create_file(const std::u16string &name, entry_id &id) const;
    // The file `name` here, opened as itself and emptied, when it is the
    // file `expected`; -1 otherwise.
    int reopen_file(const std::u16string &name, const entry_id &expected) const;
    // Removes `name` here when it is `expected` (a folder only when empty);
    // false when it is anything else or cannot go.
    bool remove(const std::u16string &name, const entry_id &expected, bool folder) const;

    entry_id id() const;
    bool empty() const;  // holds nothing

private:
#ifdef _WIN32
    explicit folder_handle(void *handle) : handle_(handle) {}
    void *handle_ = nullptr;
#else
    explicit folder_handle(int fd) : fd_(fd) {}
    int fd_ = -1;
#endif
};

}  // namespace packer
