// Signing with the team's own command, and reading what signatures say:
// the packer holds no key (keys live in hardware or a cloud service); it
// runs the command the team gives, in which {file} stands for the file to
// sign in place, and checks what the command left.
#pragma once

#include "app_folder.h"
#include "authenticode.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace packer {

// Throws packer_error for a command without {file}.
void check_sign_command(const std::string &command);

// Runs `command` on `file` and checks the result: the command succeeded,
// left a signature, signed with SHA-256 the file's own bytes, with an RSA
// key, over the very bytes it was given. Throws packer_error naming the
// file as `shown` (and the command's standard error) otherwise.
// `scratch_near` is where a scratch file may go.
void sign_file(const std::string &command, const std::filesystem::path &file, const std::string &shown,
               const std::filesystem::path &scratch_near);

// The program files (PE images, found by their headers) among `files` that
// carry no signature are copied into `folder` and signed there, on
// `threads` threads (0: every core); the list then names the signed
// copies. `progress(done, total)` is called as files are done.
void sign_program_files(std::vector<app_file> &files, const std::string &command, const std::filesystem::path &folder,
                        unsigned threads, const std::function<void(std::size_t, std::size_t)> &progress = {});

// How many of `files` are program files, and how many of those carry a
// certificate table (a signature, not checked).
struct program_file_count {
    std::size_t programs = 0, signed_ = 0;
};
program_file_count count_program_files(const std::vector<app_file> &files);

struct program_signature {
    std::string name;  // as messages show it
    signature_info info;
};

// Every program file of a launcher (itself first, then its payload's), a
// payload or an application folder, with what its signature says.
std::vector<program_signature> program_signatures(const std::filesystem::path &path);

}  // namespace packer
