// Runs one piece of the launcher in a process of its own, so that a test can
// watch from outside what ends a process (a stop at once, a reported failure).
//
//   launcher_probe [--identity-from EXE] COMMAND...
//                                            with EXE's identity resource instead
//                                            of Quillark's
//   launcher_probe expand CAPACITY TEMPLATE  prints "expanded:<path>" or "failed"
//   launcher_probe read FILE COUNT...        opens the reader on FILE's bytes and
//                                            reads each COUNT, noting each on stderr
//   launcher_probe unpack FILE TARGET        unpacks the record stream in FILE
//                                            (a compressed frame) below TARGET
//   launcher_probe compose LENGTH            composes a child command line of
//                                            LENGTH characters and prints its length
//   launcher_probe unpack-interrupted FILE TARGET
//                                            unpacks as above; a console event
//                                            arrives once TARGET exists
//   launcher_probe event CODE DIR            DIR stands for a per-run directory
//                                            the launcher made; the console
//                                            handler gets CODE
//   launcher_probe supervise CHILD DIR CODE  runs CHILD as the child with DIR as
//                                            its per-run directory; the console
//                                            handler gets CODE once it runs
//   launcher_probe out-of-memory             reports what the reader reports
//                                            when the system refuses it memory
#include "child/child_command_line.h"
#include "child/child_supervision.h"
#include "extraction/file_extraction.h"
#include "control/launcher_identity.h"
#include "control/run_context.h"
#include "control/path_template.h"
#include "control/reporting.h"
#include "payload/payload_reader.h"
#include "child/run_end.h"
#include "run/run_sequence.h"

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cwchar>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

namespace {

std::string read_whole_file(const wchar_t *path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "launcher_probe: cannot read %ls\n", path);
        std::exit(64);
    }
    return std::string(std::istreambuf_iterator<char>(in), {});
}

payload_range range_of(const std::string &bytes)
{
    return payload_range{reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size()};
}

int expand(wchar_t **argv)
{
    std::vector<wchar_t> output(std::wcstoul(argv[0], nullptr, 10));
    if (expand_path_template(output.data(), argv[1], output.size()))
        std::printf("expanded:%ls", output.data());
    else
        std::printf("failed");
    return 0;
}

int read(int count, wchar_t **argv)
{
    const std::string compressed = read_whole_file(argv[0]);
    open_payload_reader(range_of(compressed));
    std::vector<unsigned char> destination;
    for (int i = 1; i < count; ++i) {
        destination.resize(std::wcstoull(argv[i], nullptr, 10));
        payload_read(destination.data(), destination.size());
        std::fprintf(stderr, "read %zu\n", destination.size());
        std::fflush(stderr);
    }
    close_payload_reader();
    return 0;
}

// The event comes from another thread, as the system's console thread would send it.
std::thread send_event_when(DWORD code, bool (*ready)())
{
    return std::thread([code, ready] {
        while (!ready())
            Sleep(1);
        console_event_handler(code);
    });
}

bool target_exists()
{
    return GetFileAttributesW(the_run.target_directory) != INVALID_FILE_ATTRIBUTES;
}

bool child_started()
{
    return the_run.child_process.load() != nullptr;
}

int unpack(wchar_t **argv, bool interrupted = false)
{
    const std::string compressed = read_whole_file(argv[0]);
    if (!expand_path_template(the_run.target_directory, argv[1], path_capacity))
        return 65;
    open_payload_reader(range_of(compressed));
    std::thread event;
    if (interrupted)
        event = send_event_when(CTRL_C_EVENT, target_exists);
    unpack_into_target_directory();
    close_payload_reader();
    if (event.joinable())
        event.join();
    std::printf("child:%ls\nknown directories:%d\n", the_run.child_executable_path, known_directory_count_now());
    return 0;
}

// "p" and runs of 'a's, one space apart, LENGTH characters in all: the
// caller's line after its element 0 as the launcher passes it on.
int compose(wchar_t **argv)
{
    const std::size_t length = std::wcstoull(argv[0], nullptr, 10);
    std::wstring caller_line = L"ignored";
    for (std::size_t used = 1; used + 1 < length;) {
        const std::size_t piece = std::min<std::size_t>(1000, length - used - 1);
        caller_line += L' ' + std::wstring(piece, L'a');
        used += 1 + piece;
    }
    const wchar_t *line = compose_child_command_line_as_written(L"p", caller_line.c_str());
    if (!line) {
        std::printf("too long");
        return 1;
    }
    std::printf("length:%zu", std::wcslen(line));
    return 0;
}

void adopt_directory(const wchar_t *directory)
{
    wcsncpy(the_run.target_directory, directory, path_capacity - 1);
    the_run.target_directory_created.store(true);
}

int event(wchar_t **argv)
{
    adopt_directory(argv[1]);
    const BOOL result = console_event_handler(std::wcstoul(argv[0], nullptr, 0));
    std::printf("returned %d", result);
    return 0;
}

// As the run sequence does: the child, then the final cleanup.
int supervise(wchar_t **argv)
{
    wcsncpy(the_run.child_executable_path, argv[0], child_path_capacity - 1);
    adopt_directory(argv[1]);
    std::thread event = send_event_when(std::wcstoul(argv[2], nullptr, 0), child_started);
    HANDLE child = nullptr;
    DWORD error = 0;
    const child_start started = start_child(build_child_command_line(), child, error);
    if (started == child_start::interrupted)
        end_interrupted_run();
    if (started == child_start::failed)
        return 70;
    const DWORD status = wait_for_child(child);
    record_child_status(status);
    cleanup();
    event.join();
    return static_cast<int>(status);
}

}  // namespace

// The identity the packer wrote into another launcher, read as the launcher reads its own.
bool take_identity_from(int &argc, wchar_t **&argv)
{
    if (argc < 3 || std::wstring(argv[1]) != L"--identity-from")
        return true;
    HMODULE image = LoadLibraryExW(argv[2], nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    const bool loaded = image && load_launcher_identity(image) == identity_found::loaded;
    if (!loaded)
        std::fprintf(stderr, "launcher_probe: no identity in %ls\n", argv[2]);
    argv[2] = argv[0];
    argv += 2;
    argc -= 2;
    return loaded;
}

int wmain(int argc, wchar_t **argv)
{
    if (!take_identity_from(argc, argv))
        return 65;
    the_run.argument_count = argc;
    the_run.arguments = argv;
    prepare_run_end();
    const std::wstring command = argc > 1 ? argv[1] : L"";
    if (command == L"expand" && argc == 4)
        return expand(argv + 2);
    if (command == L"read" && argc >= 3)
        return read(argc - 2, argv + 2);
    if (command == L"unpack" && argc == 4)
        return unpack(argv + 2);
    if (command == L"compose" && argc == 3)
        return compose(argv + 2);
    if (command == L"unpack-interrupted" && argc == 4)
        return unpack(argv + 2, true);
    if (command == L"event" && argc == 4)
        return event(argv + 2);
    if (command == L"supervise" && argc == 5)
        return supervise(argv + 2);
    if (command == L"out-of-memory" && argc == 2)
        fail_with_message(failure_kind::out_of_memory, memory_failure_text);
    std::fprintf(stderr, "usage: see the top of launcher_probe.cpp\n");
    return 64;
}
