// extract: every folder and file made relative to its parent's handle, and
// names compared as Windows compares them, as verify and build do.
#include "app_folder.h"
#include "crafted_files.h"
#include "frames_payload.h"
#include "names.h"
#include "packer_error.h"
#include "payload_extract.h"
#include "payload_inspect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

using namespace packer_test;
namespace fs = std::filesystem;

namespace {

// Every file below `folder`, by its path there ('/'), with its bytes; folders as "name/".
std::map<std::string, std::string> tree_of(const fs::path &folder)
{
    std::map<std::string, std::string> found;
    for (const auto &entry : fs::recursive_directory_iterator(folder)) {
        const std::string relative = entry.path().lexically_relative(folder).generic_u8string();
        if (entry.is_symlink())
            found[relative] = "-> " + fs::read_symlink(entry.path()).u8string();
        else if (entry.is_directory())
            found[relative + "/"] = "";
        else
            found[relative] = slurp(entry.path());
    }
    return found;
}

bool mentions(const std::vector<std::string> &messages, const std::string &part)
{
    for (const auto &message : messages)
        if (message.find(part) != std::string::npos)
            return true;
    return false;
}

// Another process at work in the target while extract writes: between two
// files (the hook runs before `lib\b.dll` is created) it swaps what the
// first file's folder or file was for something of its own. Nothing is
// written where the swap points, the extraction fails, and what it made
// and can still reach as it made it is removed.
TEST(PayloadExtract, FolderOrFileSwappedWhileItWritesStopsIt)
{
    struct swap_case {
        const char *what;
        const char16_t *before;  // the record before which the swap happens
        std::function<void(const fs::path &target, const fs::path &elsewhere)> swap;
    };
    const std::vector<swap_case> cases = {
        {"the folder swapped for a link to another folder", u"lib\\b.dll",
         [](const fs::path &target, const fs::path &elsewhere) {
             fs::rename(target / "lib", target / "lib.moved");
             fs::create_directory_symlink(elsewhere, target / "lib");
         }},
        {"the folder swapped for another folder", u"lib\\b.dll",
         [](const fs::path &target, const fs::path &) {
             fs::rename(target / "lib", target / "lib.moved");
             fs::create_directory(target / "lib");
         }},
        {"a folder above swapped for a link", u"lib\\sub\\c.dll",
         [](const fs::path &target, const fs::path &elsewhere) {
             fs::rename(target / "lib", target / "lib.moved");
             fs::create_directory_symlink(elsewhere, target / "lib");
         }},
        {"a file swapped for a link before a later record replaces it", u"LIB\\A.DLL",
         [](const fs::path &target, const fs::path &elsewhere) {
             fs::remove(target / "lib" / "a.dll");
             fs::create_symlink(elsewhere / "victim.txt", target / "lib" / "a.dll");
         }},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.what);
        app_folder folder;
        write(folder.payload(), resource_of(frame_of(stream_of({{u"app.exe", minimal_pe()},
                                                                {u"lib\\a.dll", "first"},
                                                                {u"lib\\sub\\x.dll", "x"},
                                                                {u"lib\\b.dll", "second"},
                                                                {u"lib\\sub\\c.dll", "third"},
                                                                {u"LIB\\A.DLL", "fourth"}}))));
        const fs::path target = folder.outside() / "out", elsewhere = folder.outside() / "elsewhere";
        fs::create_directory(elsewhere);
        if (std::string(row.what).find("a file") != std::string::npos)
            write(elsewhere / "victim.txt", "keep me");
        const auto before_elsewhere = tree_of(elsewhere);
        bool swapped = false;
        packer::extract_hooks hooks;
        hooks.before_file = [&](const std::u16string &name) {
            if (name == row.before && !swapped) {
                swapped = true;
                row.swap(target, elsewhere);
            }
        };
        try {
            packer::extract_payload(folder.payload(), target, hooks);
            ADD_FAILURE() << "the extraction went on through the swap";
        } catch (const packer::packer_error &error) {
            EXPECT_NE(std::string(error.what()).find("was replaced"), std::string::npos) << error.what();
        }
        EXPECT_TRUE(swapped);
        EXPECT_EQ(tree_of(elsewhere), before_elsewhere) << "something was written through the swap";
        const auto left = tree_of(target);
        EXPECT_EQ(left.count("app.exe"), 0u) << "what this run made at the top stays";
        for (const auto &[name, bytes] : left)
            EXPECT_TRUE(name.rfind("lib", 0) == 0) << name << " is left, which the swap does not explain";
    }
}

// One rule for names in extract, verify and build: Windows', which the
// launcher unpacks by.
TEST(PayloadExtract, NamesCompareAsWindowsComparesThem)
{
    struct name_case {
        const char *what;
        std::vector<std::pair<std::u16string, std::string>> records;  // after app.exe
        std::map<std::string, std::string> extracted;                 // besides app.exe; empty: refused
        const char *verify_says;                                      // a warning, or the fault when refused
    };
    const std::vector<name_case> cases = {
        {"a later file replaces an earlier one of the same name in another case",
         {{u"d.txt", "earlier"}, {u"D.TXT", "later"}},
         {{"d.txt", "later"}},
         "D.TXT: the same name as d.txt ignoring letter case; the later file replaces the earlier one"},
        {"the same name twice",
         {{u"d.txt", "earlier"}, {u"d.txt", "later"}},
         {{"d.txt", "later"}},
         "d.txt: the name of an earlier file; the later file replaces the earlier one"},
        {"folders that differ in case are one folder, spelled as it came first",
         {{u"dir\\a", "a"}, {u"DIR\\b", "b"}, {u"Dir\\Sub\\c", "c"}, {u"dir\\SUB\\d", "d"}},
         {{"dir/", ""}, {"dir/a", "a"}, {"dir/b", "b"}, {"dir/Sub/", ""}, {"dir/Sub/c", "c"}, {"dir/Sub/d", "d"}},
         nullptr},
        {"a later file in a folder of another case replaces the earlier",
         {{u"dir\\a.txt", "earlier"}, {u"DIR\\A.TXT", "later"}},
         {{"dir/", ""}, {"dir/a.txt", "later"}},
         "the later file replaces the earlier one"},
        {"a folder of the name of an earlier file",
         {{u"data", "file"}, {u"DATA\\b", "b"}},
         {},
         "has the name of the file data"},
        {"a file of the name of an earlier folder",
         {{u"data\\b", "b"}, {u"Data", "file"}},
         {},
         "a file of the name of the folder data"},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.what);
        app_folder folder;
        std::vector<std::pair<std::u16string, std::string>> records = {{u"app.exe", minimal_pe()}};
        records.insert(records.end(), row.records.begin(), row.records.end());
        const std::string payload = resource_of(frame_of(stream_of(records)));
        write(folder.payload(), payload);

        const auto report = packer::inspect_payload(payload);
        const fs::path target = folder.outside() / "out";
        if (row.extracted.empty()) {
            EXPECT_TRUE(mentions(report.faults, row.verify_says)) << "verify passes what extract refuses";
            EXPECT_THROW(packer::extract_payload(folder.payload(), target), packer::packer_error);
            EXPECT_TRUE(fs::is_empty(target)) << "a refused payload leaves the folder empty";
            continue;
        }
        EXPECT_TRUE(report.faults.empty()) << report.faults.front();
        if (row.verify_says)
            EXPECT_TRUE(mentions(report.warnings, row.verify_says));
        else
            EXPECT_TRUE(report.warnings.empty());
        const auto done = packer::extract_payload(folder.payload(), target);
        EXPECT_EQ(done.files, records.size());
        auto expected = row.extracted;
        expected["app.exe"] = minimal_pe();
        EXPECT_EQ(tree_of(target), expected);
    }
}

// From a payload of frames too, a name given twice is its later record,
// standing under its first spelling, as the launcher unpacks it.
TEST(PayloadExtract, ANameGivenTwiceInFramesIsItsLaterRecord)
{
    for (const auto &layout : frames_test::names_given_twice(minimal_pe())) {
        SCOPED_TRACE(layout.what);
        app_folder folder;
        write(folder.payload(), layout.payload().bytes);
        const auto report = packer::inspect_payload(slurp(folder.payload()));
        EXPECT_TRUE(report.faults.empty()) << report.faults.front();
        EXPECT_TRUE(mentions(report.warnings, "the later file replaces the earlier one"));
        const fs::path target = folder.outside() / "out";
        packer::extract_payload(folder.payload(), target);
        const auto first = std::find_if(layout.records.begin(), layout.records.end(), [&](const auto &record) {
            return packer::fold_case(record.name) == packer::fold_case(layout.later().name);
        });
        std::string spelled = packer::utf16_to_utf8(first->name);
        std::replace(spelled.begin(), spelled.end(), '\\', '/');
        const auto tree = tree_of(target);
        ASSERT_EQ(tree.count(spelled), 1u) << spelled;
        EXPECT_TRUE(tree.at(spelled) == layout.later().data) << "not the later record's bytes";
    }
}

// build takes a folder by the same rule: two names one file on Windows, or
// a file and a folder of one name, are refused before anything is packed.
TEST(PayloadExtract, BuildRefusesWhatWindowsCannotHoldSideBySide)
{
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"d.txt", "D.TXT"}, "when letter case is ignored"},
        {{"data/b", "DATA"}, "Windows cannot hold both"},
        {{"lib/x.dll", "LIB/y.dll"}, ""},
    };
    for (const auto &[files, refusal] : cases) {
        SCOPED_TRACE(files.front() + " beside " + files.back());
        app_folder folder;
        for (const auto &file : files)
            folder.add(file);
        if (refusal.empty()) {
            EXPECT_NO_THROW(packer::collect_app_files(folder.app(), "app.exe"));
            continue;
        }
        try {
            packer::collect_app_files(folder.app(), "app.exe");
            ADD_FAILURE() << "packed";
        } catch (const packer::packer_error &error) {
            EXPECT_NE(std::string(error.what()).find(refusal), std::string::npos) << error.what();
        }
    }
}

}  // namespace
