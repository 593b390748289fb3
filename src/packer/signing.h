// Signing with the team's own command, and reading what signatures say:
// the packer holds no key (keys live in hardware or a cloud service); it
// runs the command the team gives, in which {file} stands for the file to
// sign in place, and checks what the command left.
//
// The command signs only files of the packer's own: copies in a folder
// that the packer creates for itself alone, named by number, under a path
// that a shell reads as it stands, so that no name from the application or
// from the output's folder ever reaches the command line.
#pragma once

#include "app_folder.h"
#include "authenticode.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace packer {

// Throws packer_error for a command without {file}.
void check_sign_command(const std::string &command);

// The signing folder, the packer's own scratch folder: in the system's
// temporary folder, created where nothing stands (never a link, never one
// that another made first), open to its user alone; removed with everything
// in it, when the packer is stopped too. `kind` ends its name
// ("payload_packer_<random>.signing"; "spool" holds a payload read from
// standard input). Throws packer_error when it cannot be made, or when its
// path holds characters that a shell or cmd.exe would read as more than a
// name.
class signing_folder {
public:
    explicit signing_folder(const std::string &kind = "signing");
    ~signing_folder();
    signing_folder(const signing_folder &) = delete;
    signing_folder &operator=(const signing_folder &) = delete;

    const std::filesystem::path &path() const { return path_; }
    // A fresh name in the folder: a number, and `extension` when it is
    // letters and digits after a dot.
    std::filesystem::path fresh_name(const std::filesystem::path &extension);

private:
    std::filesystem::path path_;
    std::atomic<unsigned> next_{0};
};

struct signing_options {
    std::string command;
    bool show_output = false;  // the command's output even when it succeeds
};

// Runs the command on `file`, a file of the signing folder, and checks the
// result: the command succeeded, left a regular file of this user (not a
// link) holding a signature, signed with SHA-256 the file's own bytes, with
// an RSA key, over the very bytes it was given. Throws packer_error naming
// the file as `shown` (with what the command said) otherwise.
void sign_file(const signing_options &options, const std::filesystem::path &file, const std::string &shown);

// A copy of `source` in the signing folder, created exclusively: as it is,
// or, with `strip_signature`, without its certificate table (entry and
// checksum mended).
std::filesystem::path copy_for_signing(signing_folder &folder, const std::filesystem::path &source,
                                       bool strip_signature);

// The program files (PE images, found by their headers) among `files` that
// carry no signature are copied into `folder` and signed there, on
// `threads` threads (0: every core); the list then names the signed copies.
// A file whose signature no longer holds (changed after its vendor signed
// it) is signed anew only when `resign` names it (a name in the payload,
// with either separator, compared as names are: letter case aside): the
// team says it changed that file on purpose. Before anything is signed,
// throws packer_error naming every other such file and what to do, and
// every name of `resign` that is no file whose signature fails.
// `progress(done, total)` is called as files are done. Returns the names of
// those signed anew.
std::vector<std::string> sign_program_files(std::vector<app_file> &files, const signing_options &options,
                                            signing_folder &folder, unsigned threads,
                                            const std::vector<std::string> &resign = {},
                                            const std::function<void(std::size_t, std::size_t)> &progress = {});

// How many of `files` are program files, how many of those carry a
// signature that holds, and how many one that does not (the first named).
struct program_file_count {
    std::size_t programs = 0, holding = 0, broken = 0;
    std::string first_broken;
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
