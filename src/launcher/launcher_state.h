// The launcher's process-wide state, shared between modules; launcher_state.cpp
// says what each holds and who writes it. State that one module alone uses
// lives in that module, which says so at its top.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstddef>

// Capacities in UTF-16 code units, the terminator included.
constexpr std::size_t path_capacity = 4096;
constexpr std::size_t child_path_capacity = 1024;
constexpr std::size_t launcher_path_capacity = 4097;
constexpr std::size_t command_line_capacity = 32768;

extern int launcher_argument_count;
extern wchar_t **launcher_arguments;
extern wchar_t target_directory[path_capacity];
extern wchar_t cached_directory[path_capacity];
extern std::atomic<bool> target_directory_created;
extern std::atomic<bool> run_interrupted;
extern wchar_t child_executable_path[child_path_capacity];
extern std::atomic<HANDLE> child_process;
extern wchar_t launcher_path[launcher_path_capacity];
extern wchar_t child_command_line[command_line_capacity];
extern HWND splash_window;
extern bool splash_active;
extern wchar_t feedback_file_path[path_capacity];
extern std::atomic<bool> feedback_file_created;
