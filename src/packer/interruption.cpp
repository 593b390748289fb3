/*
 * Ends running commands and removes scratch paths when the packer is interrupted. Callers register
 * both in two sets under one lock; a console handler on Windows, or a signal-waiting thread
 * elsewhere, walks the sets and exits the process. handle_interruptions must run before other
 * threads start, since they inherit the signal mask it sets.
 */
#include "interruption.h"

#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace packer {
namespace {

std::mutex registry_lock;
std::set<fs::path> &scratch_paths()
{
    static std::set<fs::path> paths;
    return paths;
}
// Holds job handles on Windows and process group ids elsewhere.
std::set<std::intptr_t> &commands()
{
    static std::set<std::intptr_t> groups;
    return groups;
}

// With the registry held for good: nothing is added or forgotten meanwhile.
void end_commands_and_remove_scratch()
{
    // Releasing the lock would let start_command launch a command after the loop below had passed.
    registry_lock.lock();
    for (const std::intptr_t group : commands()) {
#ifdef _WIN32
        TerminateJobObject(reinterpret_cast<HANDLE>(group), 0xC000013A);
#else
        // A negative id signals the whole process group.
        kill(static_cast<pid_t>(-group), SIGTERM);
#endif
    }
    for (const fs::path &path : scratch_paths()) {
        // With an error code, a path that cannot be removed does not stop the rest.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
}

#ifdef _WIN32
LONG handling = 0;

BOOL WINAPI on_console_event(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
        return FALSE;
    // Windows runs the handler in a new thread for each event, so the exchange must be atomic: the
    // first caller gets 0.
    if (InterlockedExchange(&handling, 1) != 0)
        ExitProcess(0xC000013A);  // the second: at once
    end_commands_and_remove_scratch();
    ExitProcess(0xC000013A);
}
#else
// The signals wait for this thread alone; once one comes, the next one
// takes its default action here, ending the packer at once.
void wait_for_signal(sigset_t signals)
{
    int received = 0;
    if (sigwait(&signals, &received) != 0)
        return;
    // Defaults come back before unblocking, so a second signal already pending ends the process
    // there.
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP})
        ::signal(signal_number, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    end_commands_and_remove_scratch();
    // _exit skips static destructors, which other threads' use of the sets could collide with.
    // SIGHUP gives 128 + 1 = 129.
    _exit(received == SIGINT ? 130 : received == SIGTERM ? 143 : 128 + received);
}
#endif

}  // namespace

void handle_interruptions()
{
#ifdef _WIN32
    SetConsoleCtrlHandler(on_console_event, TRUE);
#else
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&signals, signal_number);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread(wait_for_signal, signals).detach();
#endif
}

void remember_scratch(const fs::path &path)
{
    std::lock_guard<std::mutex> hold(registry_lock);
    scratch_paths().insert(path);
}

void forget_scratch(const fs::path &path)
{
    std::lock_guard<std::mutex> hold(registry_lock);
    scratch_paths().erase(path);
}

// Runs start under the lock, so no interruption falls between launch and registration; start must
// not call back into this registry, or it deadlocks. A result of 0 is not registered.
std::intptr_t start_command(const std::function<std::intptr_t()> &start)
{
    std::lock_guard<std::mutex> hold(registry_lock);
    const std::intptr_t group = start();
    if (group != 0)
        commands().insert(group);
    return group;
}

void forget_command(std::intptr_t group)
{
    std::lock_guard<std::mutex> hold(registry_lock);
    commands().erase(group);
}

}  // namespace packer
