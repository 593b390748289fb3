// Which files of a folder live processes run: their program files and the
// DLLs they have loaded from it. Such a file cannot be removed before its
// process ends, however long one waits.
#pragma once

#include <windows.h>

#include <cstddef>

constexpr std::size_t running_images_capacity = 512;
constexpr std::size_t running_image_path_capacity = 4096;

// One question's working state, found lazily: the processes' program files
// first, the loaded DLLs only when a file is none of those. Each thread that
// asks has one of its own.
struct running_images {
    const wchar_t *folder;
    wchar_t final_folder[running_image_path_capacity];  // the folder's long, final form
    struct file_id {
        DWORD volume, high, low;
    } files[running_images_capacity];
    std::size_t count;
    bool programs_listed, modules_listed;
    wchar_t path[running_image_path_capacity];
    HMODULE modules[1024];
};

// Starts afresh for `folder` (which must outlive the questions): the
// processes are listed again at the next question.
void begin_running_images(running_images &images, const wchar_t *folder);

// Whether `file` (an open handle) is the program file of a live process, or
// a DLL a live process has loaded, from the folder. A process the launcher
// cannot look into (another account's, a protected one) is not counted.
bool is_running_image(running_images &images, HANDLE file);
