// The state that several modules or threads share; launcher_state.cpp says
// for each who writes it, on which thread, and how long it lives. State that
// one module alone uses lives at the top of that module.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

// Capacities in UTF-16 code units, the terminator included.
constexpr std::size_t path_capacity = 4096;
constexpr std::size_t child_path_capacity = 1024;
constexpr std::size_t launcher_path_capacity = 4097;
constexpr std::size_t command_line_capacity = 32768;

extern int launcher_argument_count;
extern std::atomic<bool> cached_run;
extern wchar_t **launcher_arguments;
extern wchar_t target_directory[path_capacity];
extern std::atomic<bool> target_directory_created;
extern std::atomic<HANDLE> target_directory_hold;
extern std::atomic<bool> run_interrupted;
extern SRWLOCK child_start_lock;
extern std::atomic<HANDLE> child_process;
extern wchar_t child_executable_path[child_path_capacity];
extern wchar_t child_folder[path_capacity];
extern std::atomic<std::uint64_t> unpacked_data_bytes;

// Lets go of target_directory_hold, so that the directory can be removed.
void release_target_directory_hold();

// Renames the held target_directory to `destination` (which must not
// exist) on its handle, so that its name cannot pass to another folder
// between a check and the move; by name when it is not held.
bool move_held_target_directory(const wchar_t *destination);

// child_executable_path becomes `folder` + "\" + `name`, and child_folder `folder`.
void set_child_executable(const wchar_t *folder, const wchar_t *name);
