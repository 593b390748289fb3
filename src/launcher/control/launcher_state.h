// Until every module reads the run's context by its fields: the old names
// of its first fields, as references into it.
#pragma once

#include "control/run_context.h"

inline int &launcher_argument_count = the_run.argument_count;
inline wchar_t **&launcher_arguments = the_run.arguments;
inline std::atomic<bool> &cached_run = the_run.cached_run;
inline wchar_t (&target_directory)[path_capacity] = the_run.target_directory;
inline std::atomic<bool> &target_directory_created = the_run.target_directory_created;
inline std::atomic<HANDLE> &target_directory_hold = the_run.target_directory_hold;
inline std::atomic<bool> &run_interrupted = the_run.interrupted;
inline SRWLOCK &child_start_lock = the_run.child_start_lock;
inline std::atomic<HANDLE> &child_process = the_run.child_process;
inline wchar_t (&child_executable_path)[child_path_capacity] = the_run.child_executable_path;
inline wchar_t (&child_folder)[path_capacity] = the_run.child_folder;
inline std::atomic<std::uint64_t> &unpacked_data_bytes = the_run.unpacked_data_bytes;
