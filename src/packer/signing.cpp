#include "signing.h"

#include "interruption.h"
#include "launcher_image.h"
#include "little_endian.h"
#include "names.h"
#include "output_file.h"
#include "packer_error.h"
#include "payload_inspect.h"
#include "pe_image.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
// POSIX has the program declare this itself. run_shell hands it to posix_spawn, so the command
// sees the packer's environment.
extern char **environ;
#endif

namespace fs = std::filesystem;

namespace packer {
namespace {

// with_file replaces it wherever it stands. In the fmt strings below it is written {{file}}, since
// fmt reads a single brace as a field.
constexpr std::string_view file_placeholder = "{file}";

// Letters, digits and \ / . _ : (a - or a ~ only after a letter or digit,
// as in "user-1000" or a short name, where neither sh nor cmd.exe reads
// it), and so no leading '-': a word that sh and cmd.exe take as it
// stands, quoted or not, and that no tool takes for an option.
bool reads_as_it_stands(const std::string &path)
{
    if (path.empty() || path.front() == '-')
        return false;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(path[i]);
        const bool plain = std::isalnum(c) || c == '\\' || c == '/' || c == '.' || c == '_' || c == ':';
        // In "RUNNER~1" the ~ follows a letter and passes; in "/tmp/-x" the - follows a slash,
        // where a word split there could look like an option, and is refused.
        const bool inside_a_name =
            (c == '~' || c == '-') && i > 0 && std::isalnum(static_cast<unsigned char>(path[i - 1]));
        // Bytes from 0x80 up belong to multi-byte UTF-8 characters. They are refused by value,
        // whatever isalnum says of them in the current locale.
        if (c >= 0x80 || (!plain && !inside_a_name))
            return false;
    }
    return true;
}

std::string with_file(const std::string &command, const fs::path &file)
{
    std::string line;
    // With the file /tmp/d/0, "sign {file} && check {file}" becomes "sign /tmp/d/0 && check
    // /tmp/d/0". The search runs in `command`, not in `line`, so an inserted path is not searched
    // again. No quotes are added: the caller passes a path that reads_as_it_stands accepts.
    for (std::size_t at = 0;;) {
        const std::size_t found = command.find(file_placeholder, at);
        line += command.substr(at, found - at);
        if (found == std::string::npos)
            return line;
        line += file.u8string();
        at = found + file_placeholder.size();
    }
}

#ifdef _WIN32
std::wstring widened(const std::string &text)
{
    // CreateProcessW takes UTF-16, and wchar_t is 16 bits wide on Windows, so the units are copied
    // one to one.
    const auto wide = utf8_to_utf16(text);
    if (!wide)
        throw packer_error("the signing command is not UTF-8");
    return std::wstring(wide->begin(), wide->end());
}

// The handles one command inherits, and no others: files are signed on
// several threads at once, and every command's pipe is inheritable while it
// starts; a command that inherited another's write end would hold that
// command's output open until it ended itself (and a process it left
// behind, until that one ended).
class handle_list {
public:
    explicit handle_list(std::vector<HANDLE> handles) : handles_(std::move(handles))
    {
        SIZE_T bytes = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &bytes);
        storage_.resize(bytes);
        attributes_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!InitializeProcThreadAttributeList(attributes_, 1, 0, &bytes))
            throw packer_error("cannot prepare the signing command's handles");
        if (!UpdateProcThreadAttribute(attributes_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                       handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
            DeleteProcThreadAttributeList(attributes_);
            throw packer_error("cannot prepare the signing command's handles");
        }
    }
    ~handle_list() { DeleteProcThreadAttributeList(attributes_); }
    handle_list(const handle_list &) = delete;
    handle_list &operator=(const handle_list &) = delete;

    LPPROC_THREAD_ATTRIBUTE_LIST attributes() const { return attributes_; }

private:
    std::vector<HANDLE> handles_;  // the list points into it
    std::vector<unsigned char> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST attributes_ = nullptr;
};

// The packer's standard input as an inheritable handle of the command's own,
// or none when there is none to give.
HANDLE inheritable_standard_input()
{
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    HANDLE copy = nullptr;
    if (!input || input == INVALID_HANDLE_VALUE ||
        !DuplicateHandle(GetCurrentProcess(), input, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
        return nullptr;
    return copy;
}

// The command through cmd.exe in a job of its own (ended with the packer
// when it is stopped), its standard output and error into one pipe.
int run_shell(const std::string &line, std::string &said)
{
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0))
        throw packer_error("cannot make a pipe for the signing command");
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    const HANDLE input = inheritable_standard_input();
    std::vector<HANDLE> given = {write_end};
    if (input)
        given.push_back(input);
    STARTUPINFOEXW startup = {};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input;
    startup.StartupInfo.hStdOutput = write_end;
    startup.StartupInfo.hStdError = write_end;
    std::unique_ptr<handle_list> handles;
    try {
        handles = std::make_unique<handle_list>(given);
    } catch (...) {
        CloseHandle(read_end);
        CloseHandle(write_end);
        if (input)
            CloseHandle(input);
        throw;
    }
    startup.lpAttributeList = handles->attributes();
    wchar_t system_folder[MAX_PATH];
    const UINT length = GetSystemDirectoryW(system_folder, MAX_PATH);
    const std::wstring shell = std::wstring(system_folder, length) + L"\\cmd.exe";
    std::wstring command_line = L"\"" + shell + L"\" /d /s /c \"" + widened(line) + L"\"";
    PROCESS_INFORMATION process = {};
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (job)
        SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    BOOL started = FALSE;
    start_command([&]() -> std::intptr_t {
        started = CreateProcessW(shell.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                 CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                                 &startup.StartupInfo, &process);
        if (!started || !job)
            return 0;
        AssignProcessToJobObject(job, process.hProcess);
        return reinterpret_cast<std::intptr_t>(job);
    });
    CloseHandle(write_end);
    if (input)
        CloseHandle(input);
    handles.reset();
    if (!started) {
        CloseHandle(read_end);
        if (job)
            CloseHandle(job);
        throw packer_error("cannot start cmd.exe for the signing command");
    }
    ResumeThread(process.hThread);
    CloseHandle(process.hThread);
    char piece[4096];
    DWORD got = 0;
    while (ReadFile(read_end, piece, sizeof piece, &got, nullptr) && got > 0)
        said.append(piece, got);
    CloseHandle(read_end);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 1;
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hProcess);
    if (job) {
        forget_command(reinterpret_cast<std::intptr_t>(job));
        CloseHandle(job);
    }
    return static_cast<int>(status);
}
#else
// The command through /bin/sh in a process group of its own (ended with
// the packer when it is stopped), its standard output and error into one
// pipe; the packer's blocked signals are not the command's.
int run_shell(const std::string &line, std::string &said)
{
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0)
        throw packer_error("cannot make a pipe for the signing command");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        sigaddset(&defaults, signal_number);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    const char *arguments[] = {"sh", "-c", line.c_str(), nullptr};
    pid_t child = 0;
    int failed = 0;
    start_command([&]() -> std::intptr_t {
        failed = posix_spawn(&child, "/bin/sh", &actions, &attributes, const_cast<char **>(arguments), environ);
        return failed == 0 ? child : 0;
    });
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(pipe_ends[1]);
    if (failed != 0) {
        ::close(pipe_ends[0]);
        throw packer_error(fmt::format("cannot start /bin/sh for the signing command: {}", std::strerror(failed)));
    }
    char piece[4096];
    for (;;) {
        const ssize_t got = ::read(pipe_ends[0], piece, sizeof piece);
        if (got > 0)
            said.append(piece, static_cast<std::size_t>(got));
        else if (got == 0 || errno != EINTR)
            break;
    }
    ::close(pipe_ends[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    forget_command(child);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
#endif

// Takes off line breaks at the end only: "done\r\n\r\n" becomes "done". Output of nothing but line
// breaks becomes empty, and sign_file then leaves it out of its messages.
std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

std::string head_of(const fs::path &file)
{
    std::ifstream in(file, std::ios::binary);
    return read_pe_head(in);
}

// The file at `path` as the command left it: opened without following a
// link, and only when it is a regular file (of this user, on POSIX); read
// whole through that one handle.
signature_info read_left_file(const fs::path &path, const std::string &shown)
{
#ifdef _WIN32
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself rather than its target, so that the
    // attribute test below sees it. Sharing for reading only keeps other processes from writing to
    // the file or deleting it while it is read.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    BY_HANDLE_FILE_INFORMATION about = {};
    const bool regular = file != INVALID_HANDLE_VALUE && GetFileInformationByHandle(file, &about) &&
                         !(about.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY));
    // From here the descriptor owns the handle, and closing it closes both. Only a handle that was
    // not passed on is closed with CloseHandle.
    const int fd = regular ? _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDONLY | _O_BINARY) : -1;
    if (!regular && file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
#else
    // O_NOFOLLOW makes the open fail when the last part of the path is a link. O_NONBLOCK keeps it
    // from waiting for a writer when a FIFO stands there; it makes no difference to a regular
    // file. fstat then asks the open descriptor, not the path, so the file that is checked is the
    // file that is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    struct stat about {};
    const bool regular = fd >= 0 && ::fstat(fd, &about) == 0 && S_ISREG(about.st_mode) && about.st_uid == ::geteuid();
    if (!regular && fd >= 0)
        ::close(fd);
#endif
    if (!regular)
        throw packer_error(fmt::format("{}: the signing command left no regular file of this user at {{file}} (a "
                                       "link, a folder, or nothing)",
                                       shown));
    authenticode_reader reader;
    // Read in pieces of 1 MiB, so that memory use does not grow with the program's size.
    std::vector<char> piece(1 << 20);
    for (;;) {
#ifdef _WIN32
        const int got = _read(fd, piece.data(), static_cast<unsigned>(piece.size()));
#else
        const ssize_t got = ::read(fd, piece.data(), piece.size());
#endif
        if (got > 0)
            reader.feed(piece.data(), static_cast<std::size_t>(got));
        else if (got == 0 || errno != EINTR)
            break;
    }
    close_new_file(fd);
    return reader.finish();
}

// What a file of the folder is, as signing sees it: by its headers, then,
// when they name a certificate table, by the signature read whole.
enum class program_state { not_a_program, unsigned_file, broken_signature, signature_holds };

program_state state_of(const app_file &file)
{
    const std::string head = head_of(file.source);
    if (!looks_like_pe(head))
        return program_state::not_a_program;
    if (!names_a_certificate_table(head))
        return program_state::unsigned_file;
    return read_signature(file.source).holds() ? program_state::signature_holds
                                                        : program_state::broken_signature;
}

// The folded record name that a --resign names, with either separator.
std::u16string resign_key(const std::string &name)
{
    std::u16string units = utf8_to_utf16(name).value_or(u"");
    std::replace(units.begin(), units.end(), u'/', u'\\');
    return fold_case(units);
}

// A vendor's signature that no longer holds is the team's to decide on:
// each such file is named with --resign, or the build stops before any
// signing; so does a --resign that names no such file (a stale one would
// let a later change through unasked).
void check_resign_names(const std::vector<app_file> &files, const std::vector<program_state> &states,
                        const std::vector<std::string> &resign)
{
    std::map<std::u16string, std::string> named;
    for (const std::string &name : resign)
        named.emplace(resign_key(name), name);
    std::vector<std::string> undecided, unneeded;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto decided = named.find(fold_case(files[i].name));
        if (decided != named.end()) {
            if (states[i] != program_state::broken_signature)
                unneeded.push_back(fmt::format(
                    "--resign {}: {}; --resign is only for a program file whose signature no longer holds",
                    shown_text(decided->second),
                    states[i] == program_state::signature_holds ? "its signature holds, so it goes in as it is"
                    : states[i] == program_state::unsigned_file ? "it carries no signature (--sign-payload signs "
                                                                  "it as every unsigned program file)"
                                                                : "it is no program file"));
            named.erase(decided);
        } else if (states[i] == program_state::broken_signature) {
            undecided.push_back(files[i].display_name + ": " + read_signature(files[i].source).problem);
        }
    }
    std::string message;
    for (const auto &[key, name] : named)
        message += fmt::format("\n  --resign {}: no file of the payload has that name", shown_text(name));
    for (const std::string &line : unneeded)
        message += "\n  " + line;
    if (!undecided.empty()) {
        message += fmt::format("\n  {} program file{} a signature that no longer holds (changed after {} signed):",
                               undecided.size(), undecided.size() == 1 ? " carries" : "s carry",
                               undecided.size() == 1 ? "it was" : "they were");
        for (const std::string &line : undecided)
            message += "\n    " + line;
        message += "\n  put each vendor's own file back, or, where your team changed one on purpose (an icon or a "
                   "version resource edited), say so with --resign NAME for each, which signs it anew with your key";
    }
    if (!message.empty())
        throw packer_error("--sign-payload cannot sign this folder:" + message);
}

#ifndef _WIN32
// TMPDIR, or /tmp when it is unset or its path would not read as it stands.
std::string temporary_folder()
{
    const char *set = std::getenv("TMPDIR");
    return set && set[0] == '/' && reads_as_it_stands(set) ? std::string(set) : std::string("/tmp");
}
#else
std::string temporary_folder()
{
    wchar_t path[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, path);
    if (length == 0 || length > MAX_PATH)
        throw packer_error("cannot find the temporary folder for signing");
    std::wstring folder(path, length);
    const auto as_utf8 = [](const std::wstring &wide) {
        return utf16_to_utf8(std::u16string(wide.begin(), wide.end()));
    };
    if (!reads_as_it_stands(as_utf8(folder))) {
        wchar_t short_path[MAX_PATH + 1];
        const DWORD short_length = GetShortPathNameW(folder.c_str(), short_path, MAX_PATH + 1);
        if (short_length > 0 && short_length <= MAX_PATH)
            folder.assign(short_path, short_length);
    }
    while (folder.size() > 3 && (folder.back() == L'\\' || folder.back() == L'/'))
        folder.pop_back();
    return as_utf8(folder);
}

// A folder only its user may use: a protected DACL that grants the token's
// user alone.
bool create_private_folder(const fs::path &path)
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return false;
    DWORD size = 0;
    // This first call is expected to fail; it is made for the buffer size that it leaves in
    // `size`.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size);
    wchar_t *sid = nullptr;
    const bool named = size > 0 && GetTokenInformation(token, TokenUser, user.data(), size, &size) &&
                       ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER *>(user.data())->User.Sid, &sid);
    CloseHandle(token);
    if (!named)
        return false;
    // P keeps the parent folder's entries from being inherited. OICI passes the one entry, FA
    // (full access) for the user's SID, on to the files and folders made inside, so the copies are
    // covered as well.
    const std::wstring sddl = std::wstring(L"D:P(A;OICI;FA;;;") + sid + L")";
    LocalFree(sid);
    SECURITY_ATTRIBUTES security = {sizeof security, nullptr, FALSE};
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &security.lpSecurityDescriptor, nullptr))
        return false;
    // The descriptor is given at creation, so there is no moment at which the folder stands with
    // wider rights. CreateDirectoryW fails if anything has the name already.
    const BOOL created = CreateDirectoryW(path.c_str(), &security);
    LocalFree(security.lpSecurityDescriptor);
    return created != FALSE;
}
#endif

// Feeds each record that is a program file to a reader of its signature.
class signature_visitor : public record_visitor {
public:
    explicit signature_visitor(std::vector<program_signature> &found) : found_(found) {}
    void begin(const std::u16string &name, std::uint64_t) override
    {
        name_ = shown_name(name);
        head_.clear();
        // A fresh reader for each record, since one reader gathers the state of one file from feed
        // to finish.
        reader_ = std::make_unique<authenticode_reader>();
    }
    void data(const char *bytes, std::size_t count) override
    {
        if (head_.size() < 4096)
            head_.append(bytes, std::min<std::size_t>(count, 4096 - head_.size()));
        reader_->feed(bytes, count);
    }
    void end() override
    {
        const signature_info info = reader_->finish();
        // Every record runs through a reader; one that turns out not to be a PE image is dropped
        // here, at its end.
        if (info.is_pe)
            found_.push_back({name_, info});
    }

private:
    std::vector<program_signature> &found_;
    std::string name_, head_;
    std::unique_ptr<authenticode_reader> reader_;
};

}  // namespace

// sign_file does not ask this again: without the placeholder, with_file returns the command
// unchanged, and the command is never told which copy to sign.
void check_sign_command(const std::string &command)
{
    if (command.find(file_placeholder) == std::string::npos)
        throw packer_error(fmt::format("the signing command '{}' has no {{file}}: it stands for the file to sign in "
                                       "place, such as osslsigncode sign ... -in {{file}} -out {{file}}.signed && mv "
                                       "{{file}}.signed {{file}}",
                                       shown_text(command)));
}

signing_folder::signing_folder(const std::string &kind)
{
    const std::string base = temporary_folder();
    for (int attempt = 0; attempt < 16 && path_.empty(); ++attempt) {
        const fs::path candidate = fs::u8path(base) / ("payload_packer_" + random_suffix() + "." + kind);
        if (!reads_as_it_stands(candidate.u8string()))
            throw packer_error(fmt::format("the signing folder {} would hold characters that a shell reads as more "
                                           "than a name; set {} to a folder whose path has only letters, digits "
                                           "and \\ / . _ :",
                                           candidate.u8string(),
#ifdef _WIN32
                                           "TMP"
#else
                                           "TMPDIR"
#endif
                                           ));
#ifdef _WIN32
        if (create_private_folder(candidate)) {
            path_ = candidate;
        } else if (GetLastError() != ERROR_ALREADY_EXISTS && GetLastError() != ERROR_FILE_EXISTS) {
            throw packer_error(fmt::format("{}: cannot create the signing folder", candidate.u8string()));
        }
#else
        if (::mkdir(candidate.c_str(), 0700) == 0) {
            struct stat about {};
            if (::lstat(candidate.c_str(), &about) != 0 || !S_ISDIR(about.st_mode) || about.st_uid != ::geteuid() ||
                (about.st_mode & 077) != 0)
                throw packer_error(fmt::format("{}: the signing folder is not this user's alone", candidate.u8string()));
            path_ = candidate;
        } else if (errno != EEXIST) {
            throw packer_error(fmt::format("{}: cannot create the signing folder: {}", candidate.u8string(),
                                           std::strerror(errno)));
        }
#endif
    }
    if (path_.empty())
        throw packer_error("cannot find a fresh name for the signing folder");
    remember_scratch(path_);
}

signing_folder::~signing_folder()
{
    std::error_code ignored;
    // The form with an error code, since a destructor must not throw. The folder is forgotten
    // after its removal, so that a stop in between still finds it registered.
    fs::remove_all(path_, ignored);
    forget_scratch(path_);
}

// The counter is atomic, so calls on several threads get different names. The extension counts
// with its dot, up to 16 characters: ".exe" gives "0.exe", while ".c++" is dropped and gives just
// "1".
fs::path signing_folder::fresh_name(const fs::path &extension)
{
    std::string kept = extension.u8string();
    const bool plain = kept.size() > 1 && kept.size() <= 16 && kept[0] == '.' &&
                       std::all_of(kept.begin() + 1, kept.end(),
                                   [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
    return path_ / (std::to_string(next_++) + (plain ? kept : std::string()));
}

void sign_file(const signing_options &options, const fs::path &file, const std::string &shown)
{
    // Has to come before the command, which changes the file in place: the digest that a right
    // signature must carry can be computed only from the bytes as they were.
    const before_signing before = read_before_signing(file);
    std::string output;
    const int status = run_shell(with_file(options.command, file), output);
    output = trimmed(output);
    if (options.show_output && !output.empty())
        fmt::print(stderr, "{}: the signing command said:\n{}\n", shown, output);
    const std::string what = output.empty() ? std::string() : fmt::format("; it said: {}", output);
    if (status != 0)
        throw packer_error(fmt::format("{}: the signing command failed (status {}){}", shown, status, what));
    // Opened anew by its path, since a command may put another file in its place, as the mv in the
    // example of check_sign_command does.
    const signature_info after = read_left_file(file, shown);
    if (!after.has_signature)
        throw packer_error(fmt::format("{}: the signing command {} no signature{}", shown,
                                       before.now.has_signature ? "left" : "changed nothing or left", what));
    if (!after.problem.empty())
        throw packer_error(fmt::format("{}: the signature does not hold: {}", shown, after.problem));
    if (!after.digest_matches)
        throw packer_error(fmt::format("{}: the signature does not match the file", shown));
    // A signature can hold for the file it sits in and still be the wrong one, when the command
    // left some other signed program at this path. Only the digest from before the command tells
    // the two apart.
    if (after.own_digest != before.digest_once_signed)
        throw packer_error(fmt::format("{}: the signature was made over other bytes than the file the packer gave "
                                       "the command",
                                       shown));
    if (after.key_type != "RSA")
        throw packer_error(fmt::format("{}: signed with a key of type {} ({}); Smart App Control accepts RSA keys only",
                                       shown, after.key_type, after.signer));
}

fs::path copy_for_signing(signing_folder &folder, const fs::path &source, bool strip_signature)
{
    std::ifstream in(source, std::ios::binary);
    if (!in)
        throw packer_error(fmt::format("{}: cannot read", source.u8string()));
    const fs::path copy = folder.fresh_name(source.extension());
    const int fd = create_new_file(copy);
    if (fd < 0)
        throw packer_error(fmt::format("{}: cannot create a file in the signing folder", copy.u8string()));
    // Closes the descriptor on every way out, the throws of the writes below included.
    struct closed_after {
        int fd;
        ~closed_after() { close_new_file(fd); }
    } closing{fd};
    // UINT64_MAX means no end: the source is copied whole unless the certificate table sets a
    // limit below.
    std::uint64_t end = UINT64_MAX, checksum_field = 0;
    std::string head;
    if (strip_signature) {
        // The headers without the table's entry; the table itself is left out.
        head = read_pe_head(in);
        // The checksum adds up 16-bit words, and each call of `put` adds its own bytes. An odd
        // head would shift all words after it by one byte, so one more byte is taken from the
        // stream; the pieces that follow have an even size.
        if (head.size() % 2 != 0)
            head += static_cast<char>(in.get());
        const pe_headers headers = read_pe_headers(head);
        // The CheckSum field lies 64 bytes into the optional header, in PE32 and PE32+ alike.
        checksum_field = headers.optional + 64;
        // Directory 4 is the certificate table; an image may list fewer directories and then has
        // no such entry. Unlike the others, this entry holds a file offset, not an address in
        // memory. It is read before the 8 bytes of offset and size are zeroed, and everything from
        // that offset on is left out.
        if (headers.directory_count > 4) {
            const std::size_t entry = headers.directory(4);
            end = u32_at(head, entry);
            std::fill_n(head.begin() + static_cast<std::ptrdiff_t>(entry), 8, '\0');
        }
        std::fill_n(head.begin() + static_cast<std::ptrdiff_t>(checksum_field), 4, '\0');
    }
    std::uint64_t written = 0, sum = 0;
    const auto put = [&](const char *bytes, std::size_t count) {
        // Cuts the piece that reaches the table. With `end` at 3,000,000 and a head of 1,024
        // bytes, two full pieces bring `written` to 2,098,176, and the third is cut to 901,824
        // bytes.
        count = static_cast<std::size_t>(std::min<std::uint64_t>(count, end - written));
        write_fully(fd, bytes, count, copy);
        add_checksum_words(sum, bytes, count);
        written += count;
    };
    // Without strip_signature the head is empty and nothing has been read yet, so the loop below
    // copies from the first byte.
    put(head.data(), head.size());
    std::vector<char> piece(1 << 20);
    while (in && written < end) {
        in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
        // The last read usually falls short and sets the stream's fail state; gcount still tells
        // how many bytes came.
        put(piece.data(), static_cast<std::size_t>(in.gcount()));
    }
    if (strip_signature) {
        // The file's checksum as the system computes it, the field itself at zero.
        while (sum >> 16)
            sum = (sum & 0xFFFF) + (sum >> 16);
        // The loop folds the carries back into 16 bits: 0x2FFFE becomes 0xFFFE + 2 = 0x10000, then
        // 0 + 1 = 1. The file's length is added last, so 4,096 bytes (0x1000) give 0x1001, stored
        // low byte first as 01 10 00 00.
        const std::uint32_t checksum = static_cast<std::uint32_t>(sum + written);
        char bytes[4];
        for (int i = 0; i < 4; ++i)
            bytes[i] = static_cast<char>(checksum >> (8 * i) & 0xFF);
        // Written last, and in place, because the value depends on every byte before and after the
        // field.
        write_fully_at(fd, checksum_field, bytes, sizeof bytes, copy);
    }
    return copy;
}

program_file_count count_program_files(const std::vector<app_file> &files)
{
    program_file_count count;
    for (const auto &file : files) {
        const program_state state = state_of(file);
        count.programs += state != program_state::not_a_program;
        count.holding += state == program_state::signature_holds;
        // The && lets `broken` go up only for a broken signature, and the old value is 0 just
        // once, so first_broken keeps the first name in the order of the list.
        if (state == program_state::broken_signature && count.broken++ == 0)
            count.first_broken = file.display_name;
    }
    return count;
}

std::vector<std::string> sign_program_files(std::vector<app_file> &files, const signing_options &options,
                                            signing_folder &folder, unsigned threads,
                                            const std::vector<std::string> &resign,
                                            const std::function<void(std::size_t, std::size_t)> &progress)
{
    struct to_sign {
        std::size_t index;
        fs::path copy;
    };
    std::vector<program_state> states;
    for (const app_file &file : files)
        states.push_back(state_of(file));
    check_resign_names(files, states, resign);
    std::vector<to_sign> work;
    std::vector<std::string> broken;
    // Copies first, on this thread: the folder's own files are never touched.
    for (std::size_t i = 0; i < files.size(); ++i) {
        const program_state state = states[i];
        if (state == program_state::not_a_program || state == program_state::signature_holds)
            continue;
        if (state == program_state::broken_signature)
            broken.push_back(files[i].display_name);
        work.push_back({i, copy_for_signing(folder, files[i].source, state == program_state::broken_signature)});
    }
    if (work.empty())
        return broken;
    if (threads == 0)
        threads = std::max(1u, std::thread::hardware_concurrency());
    threads = std::min<unsigned>(threads, static_cast<unsigned>(work.size()));
    std::atomic<std::size_t> next{0}, done{0};
    std::mutex lock;
    std::string first_failure;
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            for (std::size_t k = next++; k < work.size(); k = next++) {
                try {
                    sign_file(options, work[k].copy, files[work[k].index].display_name);
                } catch (const std::exception &error) {
                    std::lock_guard<std::mutex> hold(lock);
                    if (first_failure.empty())
                        first_failure = error.what();
                    next = work.size();  // no more: the build stops
                }
                const std::size_t now = ++done;
                if (progress) {
                    std::lock_guard<std::mutex> hold(lock);
                    progress(now, work.size());
                }
            }
        });
    }
    for (auto &worker : workers)
        worker.join();
    if (!first_failure.empty())
        throw packer_error(first_failure);
    for (const auto &signed_copy : work) {
        app_file &file = files[signed_copy.index];
        file.source = signed_copy.copy;
        file.size = fs::file_size(signed_copy.copy);
    }
    return broken;
}

std::vector<program_signature> program_signatures(const fs::path &path)
{
    std::vector<program_signature> found;
    std::error_code error;
    if (fs::is_directory(path, error)) {
        std::vector<fs::path> paths;
        for (const auto &entry : fs::recursive_directory_iterator(path))
            if (entry.is_regular_file())
                paths.push_back(entry.path());
        std::sort(paths.begin(), paths.end());
        for (const auto &file : paths) {
            if (!looks_like_pe(head_of(file)))
                continue;
            // Named as the payload's listings name files: with backslashes.
            std::string name = file.lexically_relative(path).generic_u8string();
            std::replace(name.begin(), name.end(), '/', '\\');
            found.push_back({shown_text(name, std::string::npos), read_signature(file)});
        }
        return found;
    }
    if (looks_like_pe(head_of(path)))
        found.push_back({shown_text(path.filename().u8string(), std::string::npos) + " (the launcher)",
                         read_signature(path)});
    signature_visitor visitor(found);
    const payload_report report = inspect_payload(locate_payload(path), &visitor);
    if (!report.faults.empty())
        throw packer_error(fmt::format("{}: {}", path.u8string(), report.faults.front()));
    return found;
}

}  // namespace packer
