// The packer for Windows' extract, on the system it is built for: every
// folder and file made relative to its parent's handle (NtCreateFile with a
// root directory), each folder checked on its handle, and Windows' own
// rule for names, as the packer for Linux and verify have it.
#include "packer_error.h"
#include "payload_builder.h"
#include "payload_extract.h"
#include "planted.h"
#include "scratch.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <map>

namespace fs = std::filesystem;
using test_support::payload_file;

namespace {

// This test program's own bytes: a PE file, as a payload's first record must be.
std::string own_program()
{
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    return test_support::read_file(path);
}

fs::path payload_file_of(const fs::path &folder, const std::vector<payload_file> &files)
{
    std::vector<payload_file> records = {{u"app.exe", own_program()}};
    records.insert(records.end(), files.begin(), files.end());
    const fs::path file = folder / L"payload.bin";
    test_support::write_file(file, test_support::payload_resource(
                                       test_support::compress_frame(test_support::record_stream(records))));
    return file;
}

// Every file below `folder` (names as the folder spells them), with its bytes; folders as "name/".
std::map<std::wstring, std::string> tree_of(const fs::path &folder)
{
    std::map<std::wstring, std::string> found;
    for (const auto &entry : fs::recursive_directory_iterator(folder)) {
        const std::wstring relative = entry.path().lexically_relative(folder).generic_wstring();
        if (entry.is_directory())
            found[relative + L"/"] = "";
        else
            found[relative] = test_support::read_file(entry.path());
    }
    return found;
}

// Between two files (before "lib\b.dll"), another process swaps the folder
// the first one went into: the extraction stops, and nothing reaches what
// the swap put there.
TEST(PackerExtract, AFolderSwappedWhileItWritesStopsIt)
{
    struct swap_case {
        const wchar_t *what;
        std::function<bool(const fs::path &target, const fs::path &elsewhere)> swap;  // false: cannot here
    };
    const std::vector<swap_case> cases = {
        {L"another folder in its place",
         [](const fs::path &target, const fs::path &) {
             return MoveFileW((target / L"lib").c_str(), (target / L"lib.moved").c_str()) &&
                    CreateDirectoryW((target / L"lib").c_str(), nullptr);
         }},
        {L"a junction to another folder in its place",
         [](const fs::path &target, const fs::path &elsewhere) {
             return MoveFileW((target / L"lib").c_str(), (target / L"lib.moved").c_str()) &&
                    test_support::make_junction(target / L"lib", elsewhere);
         }},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(fs::path(row.what).u8string());
        test_support::scratch_directory scratch(L"extract");
        const fs::path payload = payload_file_of(scratch.path(), {{u"lib\\a.dll", "first"}, {u"lib\\b.dll", "second"}});
        const fs::path target = scratch.path() / L"out", elsewhere = scratch.path() / L"elsewhere";
        fs::create_directory(elsewhere);
        bool swapped = false, possible = true;
        packer::extract_hooks hooks;
        hooks.before_file = [&](const std::u16string &name) {
            if (name == u"lib\\b.dll" && !swapped) {
                swapped = true;
                possible = row.swap(target, elsewhere);
            }
        };
        std::string error;
        try {
            packer::extract_payload(payload, target, hooks);
        } catch (const packer::packer_error &refused) {
            error = refused.what();
        }
        if (!possible) {
            std::printf("not tried here (the system cannot make it): %s\n", fs::path(row.what).u8string().c_str());
            continue;
        }
        EXPECT_NE(error.find("was replaced"), std::string::npos) << error;
        EXPECT_TRUE(fs::is_empty(elsewhere)) << "written through the swap";
        EXPECT_FALSE(fs::exists(target / L"app.exe")) << "what this run made at the top stays";
        EXPECT_FALSE(fs::exists(target / L"lib" / L"b.dll")) << "written into what was put in its place";
    }
}

// Windows' rule, which the packer for Linux and verify keep too: a later
// file replaces an earlier one of the same name in another case, folders
// that differ in case are one folder, spelled as it came first.
TEST(PackerExtract, NamesCompareAsWindowsComparesThem)
{
    test_support::scratch_directory scratch(L"names");
    const fs::path payload = payload_file_of(scratch.path(), {{u"DIR\\a", "a"},
                                                              {u"dir\\b", "b"},
                                                              {u"d.txt", "earlier"},
                                                              {u"D.TXT", "later"}});
    const fs::path target = scratch.path() / L"out";
    const auto done = packer::extract_payload(payload, target);
    EXPECT_EQ(done.files, 5u);
    const std::map<std::wstring, std::string> expected = {
        {L"app.exe", own_program()}, {L"DIR/", ""}, {L"DIR/a", "a"}, {L"DIR/b", "b"}, {L"d.txt", "later"}};
    EXPECT_EQ(tree_of(target), expected);

    // A file and a folder of one name: refused, and nothing is left.
    const fs::path clash = payload_file_of(scratch.path(), {{u"data", "file"}, {u"DATA\\b", "b"}});
    const fs::path refused = scratch.path() / L"refused";
    EXPECT_THROW(packer::extract_payload(clash, refused), packer::packer_error);
    EXPECT_TRUE(fs::is_empty(refused));
}

}  // namespace
