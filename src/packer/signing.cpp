#include "signing.h"

#include "names.h"
#include "output_file.h"
#include "packer_error.h"
#include "payload_inspect.h"
#include "pe_image.h"

#include <fmt/format.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/wait.h>
#endif

namespace fs = std::filesystem;

namespace packer {
namespace {

constexpr std::string_view file_placeholder = "{file}";

// The path as the host's shell reads one word: single quotes on POSIX (a
// quote inside closed, escaped and reopened), double quotes for Windows'
// command interpreter (a path cannot hold a double quote there).
std::string shell_quoted(const fs::path &path)
{
#ifdef _WIN32
    return "\"" + path.u8string() + "\"";
#else
    std::string quoted = "'";
    for (const char c : path.string()) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
#endif
}

std::string with_file(const std::string &command, const fs::path &file)
{
    std::string line;
    for (std::size_t at = 0;;) {
        const std::size_t found = command.find(file_placeholder, at);
        line += command.substr(at, found - at);
        if (found == std::string::npos)
            return line;
        line += shell_quoted(file);
        at = found + file_placeholder.size();
    }
}

// The command through the host's shell, its standard error into `errors`;
// its exit status.
int run_shell(const std::string &line, const fs::path &errors)
{
    const std::string whole = "( " + line + " ) 2>" + shell_quoted(errors);
#ifdef _WIN32
    const auto wide = utf8_to_utf16(whole);
    if (!wide)
        throw packer_error("the signing command is not UTF-8");
    return _wsystem(reinterpret_cast<const wchar_t *>(wide->c_str()));
#else
    const int status = std::system(whole.c_str());
    return status == -1 ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
#endif
}

std::string read_text(const fs::path &file)
{
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

std::string head_of(const fs::path &file)
{
    std::ifstream in(file, std::ios::binary);
    std::string head(4096, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(in.gcount()));
    return head;
}

// Feeds each record that is a program file to a reader of its signature.
class signature_visitor : public record_visitor {
public:
    explicit signature_visitor(std::vector<program_signature> &found) : found_(found) {}
    void begin(const std::u16string &name, std::uint64_t) override
    {
        name_ = shown_name(name);
        head_.clear();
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
        if (info.is_pe)
            found_.push_back({name_, info});
    }

private:
    std::vector<program_signature> &found_;
    std::string name_, head_;
    std::unique_ptr<authenticode_reader> reader_;
};

}  // namespace

void check_sign_command(const std::string &command)
{
    if (command.find(file_placeholder) == std::string::npos)
        throw packer_error(fmt::format("the signing command '{}' has no {{file}}: it stands for the file to sign in "
                                       "place, such as osslsigncode sign ... -in {{file}} -out {{file}}.signed && mv "
                                       "{{file}}.signed {{file}}",
                                       shown_text(command)));
}

void sign_file(const std::string &command, const fs::path &file, const std::string &shown,
               const fs::path &scratch_near)
{
    const signature_info before = read_signature(file);
    const std::string expected = digest_once_signed(file);
    const auto size_before = fs::file_size(file);
    // Where the command's standard error goes: beside the partial files,
    // under a name of the same fresh kind, removed after.
    struct removed_after {
        fs::path path;
        ~removed_after()
        {
            std::error_code ignored;
            fs::remove(path, ignored);
        }
    } errors{fs::u8path(output_file::scratch_beside(scratch_near).partial_path().u8string() + ".stderr")};
    const int status = run_shell(with_file(command, file), errors.path);
    const std::string said = read_text(errors.path);
    const std::string what = said.empty() ? std::string() : fmt::format("; it said: {}", said);
    if (status != 0)
        throw packer_error(fmt::format("{}: the signing command failed (status {}){}", shown, status, what));
    std::error_code error;
    if (!fs::is_regular_file(file, error))
        throw packer_error(fmt::format("{}: the signing command left no file{}", shown, what));
    const signature_info after = read_signature(file);
    if (!after.has_signature)
        throw packer_error(fmt::format("{}: the signing command {} no signature{}", shown,
                                       fs::file_size(file) == size_before && !before.has_signature ? "changed nothing: "
                                                                                                     "the file has"
                                                                                                   : "left",
                                       what));
    if (!after.problem.empty())
        throw packer_error(fmt::format("{}: the signature does not hold: {}", shown, after.problem));
    if (!after.digest_matches)
        throw packer_error(fmt::format("{}: the signature does not match the file", shown));
    if (after.own_digest != expected)
        throw packer_error(fmt::format("{}: the signature was made over other bytes than the file the packer gave "
                                       "the command",
                                       shown));
    if (after.key_type != "RSA")
        throw packer_error(fmt::format("{}: signed with a key of type {} ({}); Smart App Control accepts RSA keys only",
                                       shown, after.key_type, after.signer));
}

program_file_count count_program_files(const std::vector<app_file> &files)
{
    program_file_count count;
    for (const auto &file : files) {
        const std::string head = head_of(file.source);
        if (!looks_like_pe(head))
            continue;
        ++count.programs;
        count.signed_ += names_a_certificate_table(head) ? 1 : 0;
    }
    return count;
}

void sign_program_files(std::vector<app_file> &files, const std::string &command, const fs::path &folder,
                        unsigned threads, const std::function<void(std::size_t, std::size_t)> &progress)
{
    std::vector<std::size_t> unsigned_programs;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string head = head_of(files[i].source);
        if (looks_like_pe(head) && !names_a_certificate_table(head))
            unsigned_programs.push_back(i);
    }
    if (unsigned_programs.empty())
        return;
    fs::create_directories(folder);
    // Copies first, on this thread: the folder's own files are never touched.
    std::vector<fs::path> copies;
    for (std::size_t k = 0; k < unsigned_programs.size(); ++k) {
        const app_file &file = files[unsigned_programs[k]];
        copies.push_back(folder / fmt::format("{}_{}", k, file.source.filename().u8string()));
        fs::copy_file(file.source, copies.back());
    }
    if (threads == 0)
        threads = std::max(1u, std::thread::hardware_concurrency());
    threads = std::min<unsigned>(threads, static_cast<unsigned>(unsigned_programs.size()));
    std::atomic<std::size_t> next{0}, done{0};
    std::mutex lock;
    std::string first_failure;
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            for (std::size_t k = next++; k < copies.size(); k = next++) {
                try {
                    sign_file(command, copies[k], files[unsigned_programs[k]].display_name, folder / "errors");
                } catch (const std::exception &error) {
                    std::lock_guard<std::mutex> hold(lock);
                    if (first_failure.empty())
                        first_failure = error.what();
                    next = copies.size();  // no more: the build stops
                }
                const std::size_t now = ++done;
                if (progress) {
                    std::lock_guard<std::mutex> hold(lock);
                    progress(now, copies.size());
                }
            }
        });
    }
    for (auto &worker : workers)
        worker.join();
    if (!first_failure.empty())
        throw packer_error(first_failure);
    for (std::size_t k = 0; k < copies.size(); ++k) {
        app_file &file = files[unsigned_programs[k]];
        file.source = copies[k];
        file.size = fs::file_size(copies[k]);
    }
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
            found.push_back({shown_text(file.lexically_relative(path).generic_u8string(), std::string::npos),
                             read_signature(file)});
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
