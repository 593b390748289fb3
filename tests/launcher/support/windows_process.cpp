/*
 * Starts a process with its output and error on pipes, and collects both with the exit code. The
 * constructor builds the environment, starts the program and hands each pipe to a detached reader
 * thread, so a child that writes a lot does not block on a full pipe. finish waits for the
 * process, then for the readers, and stores the result; the destructor kills a process that was
 * never finished. The readers share ownership of their buffers and can outlive the object.
 */
#include "windows_process.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>
#include <cstdio>
#include <stdexcept>
#include <thread>

namespace test_support {
namespace {

// Closes its handle on leaving scope, so a throw halfway through a start leaks none. Ownership is
// handed on by setting the handle to null.
struct handle_closer {
    HANDLE handle = nullptr;
    ~handle_closer()
    {
        if (handle && handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
    }
};

std::wstring upper(std::wstring text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](wchar_t c) { return towupper(c); });
    return text;
}

// The test's own environment with the requested changes, as a CreateProcessW block.
std::wstring environment_block(const process_options &options)
{
    // Windows ignores case in variable names, so a requested "Path" must replace an inherited
    // "PATH". The second map keeps the spelling last used for the block.
    std::map<std::wstring, std::wstring> variables;  // keyed by upper-case name
    std::map<std::wstring, std::wstring> names;
    wchar_t *strings = GetEnvironmentStringsW();
    for (const wchar_t *entry = strings; *entry; entry += wcslen(entry) + 1) {
        std::wstring text = entry;
        // Windows keeps entries such as "=C:=C:\dir" in the environment. Searching from 1 skips
        // the leading sign, so the name there is "=C:".
        const std::size_t equals = text.find(L'=', 1);
        if (equals == std::wstring::npos)
            continue;
        const std::wstring name = text.substr(0, equals);
        variables[upper(name)] = text.substr(equals + 1);
        names[upper(name)] = name;
    }
    FreeEnvironmentStringsW(strings);
    for (const auto &[name, value] : options.environment) {
        variables[upper(name)] = value;
        names[upper(name)] = name;
    }
    // Removal comes last, so a name that is both set and unset ends up absent.
    for (const auto &name : options.unset_environment)
        variables.erase(upper(name));

    std::wstring block;
    // A=1 and B=2 become "A=1", zero, "B=2", zero, and the zero after the loop ends the block.
    for (const auto &[key, value] : variables)
        block += names[key] + L"=" + value + L'\0';
    block += L'\0';
    return block;
}

void make_pipe(handle_closer &read_end, handle_closer &write_end)
{
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    if (!CreatePipe(&read_end.handle, &write_end.handle, &inheritable, 0))
        throw std::runtime_error("CreatePipe failed");
    // Both ends are created inheritable; this takes the read end back, so the child gets only the
    // end it writes to.
    SetHandleInformation(read_end.handle, HANDLE_FLAG_INHERIT, 0);
}

}  // namespace

std::wstring quoted(const std::wstring &text)
{
    return L"\"" + text + L"\"";
}

// Reads one pipe to its end on a thread of its own. A grandchild may hold
// the pipe's other end long after the process has ended, so the reader can
// be let go: it owns what it reads, shared with the process's state.
struct pipe_reader {
    handle_closer pipe;
    std::mutex mutex;
    std::string text;
    std::atomic<bool> done{false};

    static std::shared_ptr<pipe_reader> start(HANDLE read_end)
    {
        auto reader = std::make_shared<pipe_reader>();
        reader->pipe.handle = read_end;
        // The thread's copy of the shared pointer keeps the pipe and text alive after the process
        // object has gone.
        std::thread([reader] {
            char buffer[4096];
            DWORD got = 0;
            // ReadFile fails once the last write end is closed, which is the normal way out of
            // this loop.
            while (ReadFile(reader->pipe.handle, buffer, sizeof buffer, &got, nullptr) && got > 0) {
                std::lock_guard<std::mutex> lock(reader->mutex);
                reader->text.append(buffer, got);
            }
            // Set after the last append, so whoever sees it true finds the text complete.
            reader->done.store(true);
        }).detach();
        return reader;
    }

    std::string so_far()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return text;
    }
};

struct started_process::state {
    handle_closer process, thread;
    HANDLE out_read = nullptr, err_read = nullptr;
    unsigned long pid = 0;
    unsigned timeout_ms = 0;
    process_result result;
    std::shared_ptr<pipe_reader> output_reader, error_reader;
    bool finished = false;
};

started_process::started_process(const std::wstring &program, const std::wstring &command_line,
                                 const process_options &options)
    : state_(std::make_unique<state>())
{
    // This process's copies of the write ends close when the constructor returns. While one stayed
    // open here, the readers would never reach the end of their pipes.
    handle_closer out_write, err_write, in_handle;
    handle_closer out_read, err_read;
    make_pipe(out_read, out_write);
    make_pipe(err_read, err_write);
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    // Reads from NUL end at once, so a child that reads its input does not wait for any.
    in_handle.handle = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                   OPEN_EXISTING, 0, nullptr);

    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in_handle.handle;
    startup.hStdOutput = out_write.handle;
    startup.hStdError = err_write.handle;

    std::wstring environment = environment_block(options);
    // CreateProcessW may write into its command line, so it gets a modifiable copy with a
    // terminator.
    std::vector<wchar_t> line(command_line.begin(), command_line.end());
    line.push_back(L'\0');
    PROCESS_INFORMATION info = {};
    // Under a heavy parallel load Wine now and then fails a start with
    // ERROR_INTERNAL_ERROR before the program runs at all; that is retried.
    for (int attempt = 1;; ++attempt) {
        if (CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                           CREATE_UNICODE_ENVIRONMENT | (options.suspended ? CREATE_SUSPENDED : 0),
                           environment.data(),
                           options.current_directory.empty() ? nullptr : options.current_directory.c_str(),
                           &startup, &info))
            break;
        const DWORD error = GetLastError();
        // Any other error is thrown at once, and this one on the third failed attempt.
        if (error != ERROR_INTERNAL_ERROR || attempt == 3)
            throw std::runtime_error("CreateProcessW failed with error " + std::to_string(error));
        std::fprintf(stderr, "note: starting %ls failed with ERROR_INTERNAL_ERROR; trying again\n", program.c_str());
        Sleep(200);
    }
    state_->thread.handle = info.hThread;
    state_->process.handle = info.hProcess;
    state_->pid = info.dwProcessId;
    state_->timeout_ms = options.timeout_ms;
    // The exchange leaves null behind, so the local closer does not close a handle that the reader
    // now owns.
    state_->output_reader = pipe_reader::start(std::exchange(out_read.handle, nullptr));
    state_->error_reader = pipe_reader::start(std::exchange(err_read.handle, nullptr));
}

started_process::~started_process()
{
    // finish still runs after the kill, to wait for the process to go and give the readers time to
    // drain.
    if (!state_->finished) {
        TerminateProcess(state_->process.handle, 0xDEAD);
        finish();
    }
}

unsigned long started_process::pid() const
{
    return state_->pid;
}

void started_process::resume()
{
    ResumeThread(state_->thread.handle);
}

void started_process::kill(std::uint32_t status)
{
    TerminateProcess(state_->process.handle, status);
}

bool started_process::running() const
{
    // A wait of 0 ms only asks: a timeout means the process has not ended.
    return WaitForSingleObject(state_->process.handle, 0) == WAIT_TIMEOUT;
}

// The deadline bounds the whole wait: once it has passed, or a moment after
// the process ended, output that a grandchild still holds open is taken as
// far as it came.
process_result started_process::finish()
{
    // A later call returns the stored result without waiting again.
    if (state_->finished)
        return state_->result;
    const ULONGLONG deadline = GetTickCount64() + state_->timeout_ms;
    if (WaitForSingleObject(state_->process.handle, state_->timeout_ms) != WAIT_OBJECT_0) {
        state_->result.timed_out = true;
        TerminateProcess(state_->process.handle, 0xDEAD);
        WaitForSingleObject(state_->process.handle, 5000);
    }
    // With a 10000 ms timeout, a process that ends after 1000 ms gives the readers until about
    // 3000, and one that ends after 9500 until 10000. After a timeout the deadline is already
    // past, so there is no further wait.
    const ULONGLONG readers_deadline = std::min(deadline, GetTickCount64() + 2000);
    while ((!state_->output_reader->done.load() || !state_->error_reader->done.load()) &&
           GetTickCount64() < readers_deadline)
        Sleep(5);
    // A reader may still be appending here, so the text is copied under its lock.
    state_->result.standard_output = state_->output_reader->so_far();
    state_->result.standard_error = state_->error_reader->so_far();
    DWORD code = 0;
    GetExitCodeProcess(state_->process.handle, &code);
    state_->result.exit_code = code;
    state_->result.pid = state_->pid;
    state_->finished = true;
    return state_->result;
}

void *window_of(unsigned long pid, const char *window_class, bool visible_only)
{
    // With no parent given, this goes through top-level windows of the class; passing the last one
    // found continues after it. Other processes may have windows of the same class, hence the
    // check of the owner.
    for (HWND window = FindWindowExA(nullptr, nullptr, window_class, nullptr); window;
         window = FindWindowExA(nullptr, window, window_class, nullptr)) {
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        if (owner == pid && (!visible_only || IsWindowVisible(window)))
            return window;
    }
    return nullptr;
}

process_result run_process(const std::wstring &program, const std::wstring &command_line,
                           const process_options &options)
{
    started_process process(program, command_line, options);
    return process.finish();
}

}  // namespace test_support
