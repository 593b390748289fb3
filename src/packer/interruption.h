// A packer stopped by the user (Ctrl-C, SIGTERM, a closed console) leaves
// nothing behind: every partial output, scratch file and signing folder of
// this run is removed, every signing command it runs is ended, and it exits
// with 130 after SIGINT, 143 after SIGTERM (0xC000013A on Windows). A second
// signal meanwhile ends it at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

namespace packer {

// Before any other thread starts.
void handle_interruptions();

// A file or folder of this run, removed (with all it holds) when it is stopped.
void remember_scratch(const std::filesystem::path &path);
void forget_scratch(const std::filesystem::path &path);

// Starts a command and remembers it, as one step that a stop never comes
// between: `start` returns its process group (POSIX) or job object
// (Windows, as a handle value), or 0 when it did not start; ended when the
// run is stopped, until forgotten.
std::intptr_t start_command(const std::function<std::intptr_t()> &start);
void forget_command(std::intptr_t group);

}  // namespace packer
