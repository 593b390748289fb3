// Collecting an application folder and writing its payload.
#include "app_folder.h"
#include "names.h"
#include "packer_fixture.h"
#include "payload_format.h"
#include "payload_inspect.h"
#include "payload_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <sys/stat.h>

using namespace packer_test;
namespace fs = std::filesystem;

namespace {

// Checks how an application folder is collected and how its payload is written, mostly on fresh
// temporary folders. The refusal tests plant an offending entry and search the message of the
// packer_error that collect_app_files throws; this helper turns that exception into a string, and
// an accepted folder into an empty one, so a search for expected text then fails. The collecting
// tests look at the names, order, sizes and warnings that come back. The writing tests hand the
// collected files to write_payload and examine the bytes read back from disk, with zstd's own
// functions judging the frame.
std::string refusal(const app_folder &folder, const std::string &main = "app.exe")
{
    try {
        packer::collect_app_files(folder.app(), main);
    } catch (const packer::packer_error &error) {
        return error.what();
    }
    return "";
}

// An empty entry adds no file, so such a row rests on the main argument alone.
struct refusal_case {
    const char *what;
    std::string entry;        // a file to add below the folder
    std::string main;         // the main executable argument
    std::string expected;     // a part of the message
};

TEST(PackerRefuses, WhatTheLauncherCouldNotUnpackOrWindowsWouldRefuse)
{
    // The names can be created because Linux forbids only the slash and the zero byte in them. In
    // the row over 1023 units each part stays below the usual limit of 255 bytes for one name,
    // while the whole path comes to 4 * 250 + 30 letters and 4 separators, 1034 units. The rows
    // with an empty entry test the main argument, and "../payload.bin" is refused for where it
    // points, whether or not the file exists.
    const std::vector<refusal_case> cases = {
        {"a backslash in a name on disk", "lib/a\\b.dll", "app.exe", "lib/a\\b.dll: a file or folder name contains a backslash"},
        {"a forbidden character", "what?.txt", "app.exe", "what?.txt: it contains one of"},
        {"a colon", "ab:c.txt", "app.exe", "ab:c.txt: it contains one of"},
        {"a drive", "c:d.txt", "app.exe", "c:d.txt: the name is absolute or names a drive"},
        {"a pipe in a folder name", "a|b/x.txt", "app.exe", "a|b/x.txt: it contains one of"},
        {"a control character", "tab\there", "app.exe", "a control character"},
        {"a reserved device name", "CON", "app.exe", "CON: it uses a device name"},
        {"a reserved name with an extension", "lib/nul.txt", "app.exe", "lib/nul.txt: it uses a device name"},
        {"a reserved port name in any case", "Com7.log", "app.exe", "device name"},
        {"LPT0", "lpt0", "app.exe", "device name"},
        {"a port numbered with a superscript", "COM\u00b9.txt", "app.exe", "device name"},
        {"a reserved folder name", "aux/readme.txt", "app.exe", "aux/readme.txt: it uses a device name"},
        {"a trailing dot", "notes.", "app.exe", "notes.: a name ends with a dot or a space"},
        {"a trailing space", "dir /x.txt", "app.exe", "dir /x.txt: a name ends with a dot or a space"},
        {"a name over 1023 units", std::string(250, 'a') + "/" + std::string(250, 'b') + "/" + std::string(250, 'c') +
                                        "/" + std::string(250, 'd') + "/" + std::string(30, 'e'),
         "app.exe", "UTF-16 code units long; the launcher takes at most 1023"},
        {"invalid UTF-8", "bad\xff.txt", "app.exe", "not valid UTF-8"},
        {"the cached copy's record name", ".onefile_complete", "app.exe",
         ".onefile_complete: a top-level name starting with \".onefile_\" is the launcher's own"},
        {"a launcher's own name in another case", ".OneFile_running_1_2", "app.exe", "is the launcher's own"},
        {"a missing main executable", "", "bin/app.exe", "bin/app.exe: the main executable is not a file in the folder"},
        {"an absolute main executable", "", "/etc/passwd", "a path inside the folder"},
        {"a main executable outside", "", "../payload.bin", "a path inside the folder"},
        {"an empty main executable", "", "", "a path inside the folder"},
        {"a main executable that is no PE", "readme.txt", "readme.txt", "readme.txt: the main executable is not a PE"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A new folder for each row keeps one row's bad entry out of the next row's message.
        app_folder folder;
        if (!c.entry.empty())
            folder.add(c.entry);
        const std::string message = refusal(folder, c.main);
        EXPECT_NE(message.find(c.expected), std::string::npos) << message;
        // The common wording must be there as well as the specific reason, so every row checks
        // both.
        EXPECT_NE(message.find("cannot be packed"), std::string::npos) << message;
    }
}

TEST(PackerRefuses, NamesEqualIgnoringCaseAsWindowsComparesThem)
{
    // This needs a file system that tells case apart; elsewhere the second file would overwrite
    // the first and no clash would be left to find. The pairs cover a file name, a folder name
    // with equal file names below it, and a letter outside ASCII, which a comparison folding only
    // A to Z would miss.
    for (const auto &[first, second] : std::vector<std::pair<std::string, std::string>>{
             {"readme.txt", "README.TXT"}, {"lib/x.dll", "LIB/x.dll"}, {"é.txt", "É.txt"}, {"app.exe.bak", "APP.exe.BAK"}}) {
        app_folder folder;
        folder.add(first);
        folder.add(second);
        const std::string message = refusal(folder);
        EXPECT_NE(message.find("the same name as"), std::string::npos) << first << " / " << second << ": " << message;
    }
}

TEST(PackerRefuses, LinksThatLeaveTheFolderAndWhatIsNoRegularFile)
{
    {
        app_folder folder;
        fs::create_symlink("/etc/hostname", folder.app() / "leak");
        EXPECT_NE(refusal(folder).find("leak: a symbolic link that leaves the folder"), std::string::npos);
    }
    {
        app_folder folder;
        write(folder.outside() / "secret.txt", "s");
        // A relative target is resolved from the folder that holds the link, here app(), so
        // "../secret.txt" is the file just written beside it. The target exists, which keeps this
        // case apart from the dangling link below.
        fs::create_symlink("../secret.txt", folder.app() / "relative_leak");
        EXPECT_NE(refusal(folder).find("relative_leak: a symbolic link that leaves the folder"), std::string::npos);
    }
    {
        app_folder folder;
        fs::create_symlink("missing.txt", folder.app() / "dangling");
        EXPECT_NE(refusal(folder).find("dangling: a symbolic link whose target does not exist"), std::string::npos);
    }
    {
        app_folder folder;
        folder.add("sub/x.txt");
        // The target lies inside the folder and exists, so the only ground left for refusing is
        // that it is a directory.
        fs::create_symlink("sub", folder.app() / "dir_link");
        EXPECT_NE(refusal(folder).find("dir_link: a symbolic link to something other than a regular file"),
                  std::string::npos);
    }
    {
        app_folder folder;
        // Opening a FIFO for reading blocks until a writer comes, so a collector that opened
        // entries before looking at their type would hang here.
        ASSERT_EQ(mkfifo((folder.app() / "pipe").c_str(), 0600), 0);
        EXPECT_NE(refusal(folder).find("pipe: not a regular file"), std::string::npos);
    }
}

// Two unrelated problems must appear in one message, so the collector has to gather them and throw
// at the end, not at the first one it meets.
TEST(PackerRefuses, EveryProblemIsListedAndNothingIsWritten)
{
    app_folder folder;
    folder.add("CON");
    folder.add("x?.txt");
    const std::string message = refusal(folder);
    EXPECT_NE(message.find("CON:"), std::string::npos);
    EXPECT_NE(message.find("x?.txt:"), std::string::npos);
    EXPECT_FALSE(fs::exists(folder.payload()));
}

TEST(PackerCollects, MainFirstThenNameOrderWithBackslashesAndLinksInside)
{
    app_folder folder;
    folder.add("z.txt", "zz");
    folder.add("lib/sub/b.dll", "bbb");
    folder.add("lib/a.dll", "a");
    folder.add("日本語/ファイル.txt", "j");
    // A link to a regular file inside the folder is carried under its own name with the size of
    // its target, hence "link_to_z.txt=2" below.
    fs::create_symlink("z.txt", folder.app() / "link_to_z.txt");
    const auto collected = packer::collect_app_files(folder.app(), "./app.exe");
    std::vector<std::string> names;
    for (const auto &file : collected.files)
        names.push_back(file.display_name + "=" + std::to_string(file.size));
    // Files come back sorted by whole path, not in the order they were added: "lib" precedes
    // "link" because 'b' is less than 'n', and the Japanese folder comes last because its
    // characters lie above ASCII. The "./" given with the main executable is gone from its name.
    EXPECT_EQ(names, (std::vector<std::string>{"app.exe=" + std::to_string(minimal_pe().size()), "lib\\a.dll=1", "lib\\sub\\b.dll=3", "link_to_z.txt=2",
                                               "z.txt=2", "日本語\\ファイル.txt=1"}));
    // The same path is held twice, as UTF-16 in name and as UTF-8 in display_name; both use
    // backslashes.
    EXPECT_EQ(collected.files[5].name, u"日本語\\ファイル.txt");
}

// The fixture's own app.exe is in this folder too and would come first by name, so finding
// bin\tool.exe at the front shows that the main executable is moved ahead of the sorted rest. The
// three spellings must all reduce to one path, the doubled slash included.
TEST(PackerCollects, MainGivenWithEitherSeparator)
{
    app_folder folder;
    folder.add("bin/tool.exe", minimal_pe());
    for (const char *main : {"bin/tool.exe", "bin\\tool.exe", "./bin//tool.exe"})
        EXPECT_EQ(packer::collect_app_files(folder.app(), main).files.front().display_name, "bin\\tool.exe") << main;
}

// Windows starts only a program as the child: not a DLL, not a driver, not
// another machine's code (a 32-bit x86 program runs beside the launcher).
TEST(PackerRefuses, AMainExecutableThatWindowsCannotStart)
{
    struct main_case {
        const char *what;
        std::string bytes;
        std::string expected;  // empty: packed
    };
    // Each row alters the arguments of minimal_pe and so differs from an accepted program in few
    // fields. The cut at 0x60 leaves the file header whole, as it ends at 0x44 + 20 = 0x58, and
    // keeps just 8 of the 240 bytes of the optional header.
    const std::vector<main_case> cases = {
        {"a DLL", minimal_pe(0, 0x2022), "is a DLL, which Windows does not start as a program"},
        {"an ARM64 program", minimal_pe(0, 0x22, 0xAA64), "is for another machine (type 0xaa64)"},
        {"a driver", minimal_pe(0, 0x22, 0x8664, 1), "is a native-subsystem image"},
        {"an EFI application", minimal_pe(0, 0x22, 0x8664, 10), "is of subsystem 10"},
        {"headers cut short", minimal_pe().substr(0, 0x60), "is not a PE executable (its headers are cut short)"},
        {"a console program", minimal_pe(0, 0x22, 0x8664, 3), ""},
        {"a 32-bit x86 program", minimal_pe(0, 0x102, 0x014C), ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        app_folder folder;
        // Replaces the valid app.exe that the fixture has already put there.
        write(folder.app() / "app.exe", c.bytes);
        const std::string message = refusal(folder);
        if (c.expected.empty())
            EXPECT_EQ(message, "");
        else
            EXPECT_NE(message.find("app.exe: the main executable " + c.expected), std::string::npos) << message;
    }
}

TEST(PackerCollects, ExcludedPathsAreLeftOutTheMainExecutableNever)
{
    struct glob_case {
        std::string pattern, path;
        bool matches;
    };
    const std::vector<glob_case> globs = {
        {"*.pdb", "a.pdb", true},          {"*.pdb", "lib/a.pdb", false},    {"**/*.pdb", "a.pdb", true},
        {"**/*.pdb", "lib/x/a.pdb", true}, {"lib/**", "lib/x/y.dll", true},  {"lib/**", "libx/y.dll", false},
        {"?.txt", "a.txt", true},          {"?.txt", "ab.txt", false},       {"a?b", "a/b", false},
        {"docs/*", "docs/a/b", false},     {"**", "anything/at/all", true},  {"a*b*c*d", "aXbYcZd", true},
        {std::string(40, '*'), std::string(3000, 'a'), true},
        // "**/" takes whole names or none, never part of one.
        {"**/b.pdb", "lib/ab.pdb", false}, {"a/**/b", "a/xb", false},    {"a/**/b", "a/x/y/b", true},
        {"a/**/b", "a/b", true},
        // ? and * take whole characters, not bytes of one.
        {"r?sum?.txt", "r\xC3\xA9sum\xC3\xA9.txt", true}, {"?.txt", "\xE6\x97\xA5.txt", true},
        {"??.txt", "\xE6\x97\xA5.txt", false},
    };
    for (const auto &g : globs)
        EXPECT_EQ(packer::glob_matches(g.pattern, g.path), g.matches) << g.pattern.substr(0, 40) << " / " << g.path.substr(0, 40);

    app_folder folder;
    folder.add("lib/a.dll");
    folder.add("lib/a.pdb");
    folder.add("symbols/deep/b.pdb");
    folder.add("notes.txt");
    std::vector<std::string> names;
    for (const auto &file : packer::collect_app_files(folder.app(), "app.exe", {}, {"**/*.pdb", "notes.*"}).files)
        names.push_back(file.display_name);
    EXPECT_EQ(names, (std::vector<std::string>{"app.exe", "lib\\a.dll"}));
    try {
        packer::collect_app_files(folder.app(), "app.exe", {}, {"*.exe"});
        ADD_FAILURE() << "the main executable was left out";
    } catch (const packer::packer_error &error) {
        EXPECT_NE(std::string(error.what()).find("left out by --exclude"), std::string::npos) << error.what();
    }
}

// --exclude as gitignore reads a line, with either separator and letter
// case ignored; each pattern against one folder, and the files it leaves
// out (or its refusal).
TEST(PackerCollects, ExclusionsReadAsGitignoreLinesAndNoneIsSilent)
{
    app_folder folder;
    const std::vector<std::string> names = {
        "secrets\\key.pem", "secrets\\deep\\token.txt", "config\\secrets", "notes\\secrets.txt", "bin\\a.pdb",
        "bin\\sub\\b.pdb", "docs\\Readme.TXT", "R\xC3\xA9sum\xC3\xA9.txt", "logs\\app.log"};
    for (std::string name : names) {
        std::replace(name.begin(), name.end(), '\\', '/');
        folder.add(name);
    }
    fs::create_directories(folder.app() / "logs" / "empty");
    struct exclusion_case {
        std::string pattern;
        std::vector<std::string> left_out;  // in name order
        const char *refusal;                // instead, when not empty
    };
    const std::vector<exclusion_case> cases = {
        {"secrets", {"config\\secrets", "secrets\\deep\\token.txt", "secrets\\key.pem"}, ""},
        {"secrets/", {"secrets\\deep\\token.txt", "secrets\\key.pem"}, ""},
        {"secrets\\", {"secrets\\deep\\token.txt", "secrets\\key.pem"}, ""},
        {"/secrets", {"secrets\\deep\\token.txt", "secrets\\key.pem"}, ""},
        {".\\secrets", {"secrets\\deep\\token.txt", "secrets\\key.pem"}, ""},
        {"SECRETS/**", {"secrets\\deep\\token.txt", "secrets\\key.pem"}, ""},
        {"deep", {"secrets\\deep\\token.txt"}, ""},
        {"secrets/deep", {"secrets\\deep\\token.txt"}, ""},
        {"bin\\*.pdb", {"bin\\a.pdb"}, ""},
        {"bin/**/*.pdb", {"bin\\a.pdb", "bin\\sub\\b.pdb"}, ""},
        {"*.PDB", {"bin\\a.pdb", "bin\\sub\\b.pdb"}, ""},
        {"readme.txt", {"docs\\Readme.TXT"}, ""},
        {"r\xC3\xA9sum\xC3\xA9.TXT", {"R\xC3\xA9sum\xC3\xA9.txt"}, ""},
        {"R\xC3\x89SUM\xC3\x89.txt", {"R\xC3\xA9sum\xC3\xA9.txt"}, ""},
        {"secrets.*", {"notes\\secrets.txt"}, ""},
        {"logs", {"logs\\app.log"}, ""},
        {"secret", {}, "--exclude 'secret' matches no file"},
        {"deep/token.txt", {}, "--exclude 'deep/token.txt' matches no file"},
        {"config/secrets/", {}, "--exclude 'config/secrets/' matches no file"},
        {"empty", {}, "--exclude 'empty' matches no file"},
        {"app.EXE", {}, "app.exe: the main executable is left out by --exclude"},
        {"", {}, "--exclude '' is empty"},
        {"/", {}, "--exclude '/' names the whole folder"},
        {"./", {}, "--exclude './' names the whole folder"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pattern);
        try {
            const auto collected = packer::collect_app_files(folder.app(), "app.exe", {}, {c.pattern});
            std::vector<std::string> left_out(names.begin(), names.end());
            for (const auto &file : collected.files)
                left_out.erase(std::remove(left_out.begin(), left_out.end(), file.display_name), left_out.end());
            std::sort(left_out.begin(), left_out.end());
            EXPECT_EQ(left_out, c.left_out);
            EXPECT_EQ(c.refusal, std::string()) << "packed";
        } catch (const packer::packer_error &error) {
            EXPECT_NE(c.refusal, std::string()) << error.what();
            EXPECT_NE(std::string(error.what()).find(c.refusal), std::string::npos) << error.what();
        }
    }
    // Each pattern is counted for every file it leaves out, not only when it matched first.
    EXPECT_EQ(packer::collect_app_files(folder.app(), "app.exe", {}, {"bin", "*.pdb"}).files.size(), names.size() - 1);
    // An empty folder is warned about, but not below one left out.
    EXPECT_EQ(packer::collect_app_files(folder.app(), "app.exe").warnings.size(), 1u);
    EXPECT_EQ(packer::collect_app_files(folder.app(), "app.exe", {}, {"logs"}).warnings.size(), 0u);
}

TEST(PackerCollects, WarnsAboutLongPathsAndEmptyFoldersButPacks)
{
    app_folder folder;
    // 204 characters fit into one name on disk, so the file can be created, yet they are enough to
    // draw the warning about long paths.
    const std::string long_name = std::string(200, 'l') + ".txt";
    folder.add(long_name);
    fs::create_directories(folder.app() / "empty");
    const auto collected = packer::collect_app_files(folder.app(), "app.exe");
    ASSERT_EQ(collected.warnings.size(), 2u);
    // Joining the two warnings keeps the test independent of their order.
    const std::string both = collected.warnings[0] + "\n" + collected.warnings[1];
    EXPECT_NE(both.find("empty: an empty folder is not carried"), std::string::npos) << both;
    EXPECT_NE(both.find(long_name + ": under a usual %TEMP%"), std::string::npos) << both;
    EXPECT_EQ(collected.files.size(), 2u);
}

// Collects, writes and reads back in one step; an exception from either packer call reaches the
// test. The payload lies beside app() and not in it, so packing the same folder again does not
// pick up the earlier output.
std::string pack(const app_folder &folder, const packer::pack_options &options = {})
{
    const auto collected = packer::collect_app_files(folder.app(), "app.exe");
    packer::write_payload(collected.files, folder.payload(), true, options);
    return slurp(folder.payload());
}

TEST(PackerWrites, MagicFrameAndTrailerWithTheChosenSettings)
{
    app_folder folder;
    folder.add("data.bin", std::string(300000, 'd'));
    for (bool checksum : {true, false}) {
        packer::pack_options options;
        options.solid = true;
        options.checksum = checksum;
        options.level = 3;
        const std::string resource = pack(folder, options);
        ASSERT_EQ(resource.substr(0, 3), "QJX");
        ZSTD_frameHeader header{};
        ASSERT_EQ(ZSTD_getFrameHeader(&header, resource.data() + 3, resource.size() - 3), 0u);
        EXPECT_EQ(header.checksumFlag != 0, checksum);
        EXPECT_LE(header.windowSize, 1ull << 27);
        EXPECT_EQ(header.dictID, 0u);
        const std::size_t frame = ZSTD_findFrameCompressedSize(resource.data() + 3, resource.size() - 3);
        ASSERT_FALSE(ZSTD_isError(frame));
        ASSERT_EQ(3 + frame + 10, resource.size());
        const std::string trailer = resource.substr(3 + frame);
        EXPECT_EQ(trailer.substr(0, 2), std::string(2, '\0'));
        std::uint64_t stored = 0;
        for (int i = 7; i >= 0; --i)
            stored = stored << 8 | static_cast<unsigned char>(trailer[2 + i]);
        EXPECT_EQ(stored, resource.size() - 8);
    }
}

// The same files created in the opposite order give the same bytes: the
// order is the packer's own. A tmpfs lists a directory newest first, so there
// the two folders really list differently (ext4 lists by a hash of the name).
TEST(PackerWrites, SameFilesGiveTheSameBytesWhateverOrderTheyWereCreatedIn)
{
    const std::filesystem::path tmpfs = "/dev/shm";
    if (!std::filesystem::is_directory(tmpfs))
        GTEST_SKIP() << "no tmpfs at /dev/shm, where creation order shows in a listing";
    // n is the order of creation and i the identity of the file. Folder, name, size and content
    // depend on i alone, so both runs make the same set: i = 19 is dir1/file19 with 5000 + 19 *
    // 977 = 23563 bytes of 't', created last in one folder and first in the other.
    const auto fill = [](const app_folder &folder, bool reversed) {
        for (int n = 0; n < 20; ++n) {
            const int i = reversed ? 19 - n : n;
            folder.add("dir" + std::to_string(i % 3) + "/file" + std::to_string(i), std::string(5000 + i * 977, 'a' + i));
        }
    };
    app_folder forward(tmpfs), backward(tmpfs);
    fill(forward, false);
    fill(backward, true);
    // The two folders have different paths, so equal bytes also show that the path of the source
    // folder does not reach the payload.
    EXPECT_EQ(pack(forward), pack(backward));
}

TEST(PackerWrites, RefusesAWindowTheLauncherCannotDecode)
{
    app_folder folder;
    packer::pack_options options;
    // One step above the limit of 27 that the frame test checks, which doubles the window to
    // 268435456 bytes.
    options.window_log = 28;
    EXPECT_THROW(pack(folder, options), packer::packer_error);
    EXPECT_FALSE(fs::exists(folder.payload()));
    // A refused write must leave neither the payload nor a ".partial" file beside it.
    EXPECT_EQ(partial_files(folder.outside()), 0u);
}

TEST(PackerWrites, ListingGivesBackNamesAndSizesInOrder)
{
    app_folder folder;
    folder.add("b/two.txt", "22");
    // An empty file still gets an entry, with size 0, and must not upset the reading of the one
    // after it.
    folder.add("a.txt", "");
    const auto report = packer::inspect_payload(pack(folder));
    ASSERT_TRUE(report.faults.empty());
    ASSERT_EQ(report.entries.size(), 3u);
    EXPECT_EQ(report.entries[0].name, u"app.exe");
    EXPECT_EQ(report.entries[0].size, minimal_pe().size());
    EXPECT_EQ(report.entries[1].name, u"a.txt");
    EXPECT_EQ(report.entries[1].size, 0u);
    EXPECT_EQ(report.entries[2].name, u"b\\two.txt");
    EXPECT_TRUE(report.has_checksum);
}

}  // namespace
