// The packer as its users run it: exit statuses and what it prints.
#include "packer_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

using namespace packer_test;

namespace {

// A size as list prints it: right-aligned in twelve columns.
std::string listed_size(std::size_t size)
{
    // Pads to the column that list uses: 1000 has four digits, so eight spaces go before it. The
    // subtraction is unsigned, so this holds only for sizes of at most twelve digits.
    const std::string digits = std::to_string(size);
    return std::string(12 - digits.size(), ' ') + digits;
}

// Takes one payload through three commands in turn. list and verify read the file that pack wrote,
// so if pack fails, the later checks fail with it.
TEST(PackerCli, PackListAndVerify)
{
    app_folder folder;
    // The folder already holds app.exe, so this one addition makes the two files counted below.
    folder.add("lib/x.dll", std::string(1000, 'x'));
    const std::string payload = folder.payload().string();
    const auto packed = run_packer("pack " + folder.app().string() + " app.exe -o " + payload, folder);
    EXPECT_EQ(packed.status, 0) << packed.err;
    // The summary goes to standard error. Standard output has to stay empty here because with -o -
    // it carries the payload itself.
    EXPECT_EQ(packed.out, "");
    EXPECT_NE(packed.err.find("2 files, "), std::string::npos) << packed.err;
    EXPECT_EQ(packed.err.find('\r'), std::string::npos) << "progress drawn though standard error is no terminal";
    EXPECT_EQ(packed.err.find("packing:"), std::string::npos);

    const auto listed = run_packer("list " + payload, folder);
    EXPECT_EQ(listed.status, 0);
    // An exact match, so it fixes the order of the entries, the two spaces after the size and the
    // backslash in the stored path, though the file was added with a forward slash.
    EXPECT_EQ(listed.out, listed_size(minimal_pe().size()) + "  app.exe\n        1000  lib\\x.dll\n");

    const auto verified = run_packer("verify " + payload, folder);
    EXPECT_EQ(verified.status, 0) << verified.err;
    EXPECT_NE(verified.out.find("ok, 2 files"), std::string::npos);
    EXPECT_NE(verified.out.find("checksum verified"), std::string::npos);
}

TEST(PackerCli, FaultsEndWithStatus1AndAMessage)
{
    app_folder folder;
    // Windows reserves PRN as a device name even when an extension follows, so the name alone is
    // enough for pack to refuse the folder.
    folder.add("PRN.txt");
    const auto refused = run_packer("pack " + folder.app().string() + " app.exe -o " + folder.payload().string(), folder);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("PRN.txt: it uses a device name"), std::string::npos) << refused.err;

    // Begins with the same three bytes as a real payload, then filler. The message expected is
    // therefore the one for damage, not the "not a payload" that empty input gets further down.
    write(folder.payload(), "QJX" + std::string(100, '\x28'));
    const auto damaged = run_packer("verify " + folder.payload().string(), folder);
    EXPECT_EQ(damaged.status, 1);
    EXPECT_NE(damaged.err.find("the payload is damaged or would not unpack"), std::string::npos) << damaged.err;

    const auto missing = run_packer("verify " + (folder.outside() / "nope.bin").string(), folder);
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("nope.bin: cannot read"), std::string::npos) << missing.err;

}

// Usage errors end with 2, refusals and failures with 1 (the other tests'
// cases); help and the version with 0.
TEST(PackerCli, UsageErrorsEndWithTwo)
{
    app_folder folder;
    struct status_case {
        const char *arguments;
        int status;
        const char *said;  // on standard error, or for 0 on standard output
    };
    const std::vector<status_case> cases = {
        {"pack --level 99 a b -o c", 2, "--level"},
        {"pack a", 2, "required"},
        {"", 2, "A subcommand is required"},
        {"frobnicate x", 2,
         "unknown command 'frobnicate'; the commands are pack, build, list, verify, identity, extract and manifest"},
        {"list --bogus x", 2, "--bogus"},
        {"--version", 0, "payload-packer 1.1.4"},
        {"--help", 0, "Subcommands:"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments);
        const auto result = run_packer(c.arguments, folder);
        EXPECT_EQ(result.status, c.status);
        EXPECT_NE((c.status == 0 ? result.out : result.err).find(c.said), std::string::npos)
            << result.out << result.err;
    }
}

TEST(PackerCli, AnExistingOutputIsKeptWithoutForce)
{
    app_folder folder;
    write(folder.payload(), "keep me");
    const std::string pack = "pack " + folder.app().string() + " app.exe -o " + folder.payload().string();
    const auto refused = run_packer(pack, folder);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("exists; -f overwrites it"), std::string::npos) << refused.err;
    // The status alone would not show that the file survived: a run could truncate the output
    // first and refuse afterwards.
    EXPECT_EQ(slurp(folder.payload()), "keep me");
    const auto forced = run_packer(pack + " -f", folder);
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(slurp(folder.payload()).substr(0, 3), "QJX");
}

TEST(PackerCli, DashWritesTheSamePayloadToStandardOutput)
{
    app_folder folder;
    folder.add("lib/x.dll", std::string(3000, 'x'));
    const std::string source = folder.app().string();
    // ASSERT, because this file is the reference for the comparisons below and without it they
    // would mean nothing.
    ASSERT_EQ(run_packer("pack " + source + " app.exe -q -o " + folder.payload().string(), folder).status, 0);
    const auto piped = run_packer("pack " + source + " app.exe -o -", folder);
    EXPECT_EQ(piped.status, 0) << piped.err;
    // Byte equality asks two things: that two runs over the same folder pack identically, and that
    // no summary text slips into standard output.
    EXPECT_EQ(piped.out, slurp(folder.payload()));
    EXPECT_NE(piped.err.find("standard output: 2 files"), std::string::npos) << piped.err;

    // And build takes it back from standard input: the launcher of the file's payload.
    std::filesystem::create_directories(folder.outside() / "file");
    // Two directories let both launchers be called x.exe, so a difference between them cannot come
    // from the output name.
    std::filesystem::create_directories(folder.outside() / "pipe");
    const std::string from_file = (folder.outside() / "file" / "x.exe").string();
    const std::string from_pipe = (folder.outside() / "pipe" / "x.exe").string();
    ASSERT_EQ(run_packer("build --payload " + folder.payload().string() + " --product Same -q -o " + from_file, folder)
                  .status,
              0);
    // The redirection is part of the argument string, so it depends on run_packer passing that
    // string through a shell.
    const auto built =
        run_packer("build --payload - --product Same -q -o " + from_pipe + " < " + folder.payload().string(), folder);
    EXPECT_EQ(built.status, 0) << built.err;
    // Compared inside EXPECT_TRUE so that a mismatch does not print two whole binaries, as
    // EXPECT_EQ would.
    EXPECT_TRUE(slurp(from_pipe) == slurp(from_file)) << "the launcher from standard input differs";
    const auto refused = run_packer("build --payload - -q -o " + (folder.outside() / "y.exe").string() + " < /dev/null",
                                    folder);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("standard input: not a payload"), std::string::npos) << refused.err;
    // The empty braces are the end iterator. Counting comes last so that it covers both the build
    // that succeeded and the one that was refused.
    EXPECT_EQ(std::count_if(std::filesystem::recursive_directory_iterator(folder.outside()), {},
                            [](const auto &e) { return e.path().extension() == ".partial"; }),
              0) << "a spooled payload stayed";
}

TEST(PackerCli, QuietSaysNothingVerboseNamesEachFile)
{
    app_folder folder;
    folder.add("lib/x.dll", std::string(3000, 'x'));
    // Needs -f because the verbose run writes over the payload that the quiet run left.
    const std::string pack = "pack " + folder.app().string() + " app.exe -f -o " + folder.payload().string();
    const auto quiet = run_packer(pack + " -q", folder);
    EXPECT_EQ(quiet.status, 0);
    // Joining the streams checks in one go that both are empty.
    EXPECT_EQ(quiet.out + quiet.err, "");
    const auto verbose = run_packer(pack + " -v", folder);
    EXPECT_EQ(verbose.status, 0);
    // The same layout as list, but on standard error, with the two entries on consecutive lines.
    EXPECT_NE(verbose.err.find(listed_size(minimal_pe().size()) + "  app.exe\n        3000  lib\\x.dll\n"), std::string::npos) << verbose.err;
}

// Counts read as English ("1 file"), and an output Windows would not start
// by its name is warned about, not refused.
TEST(PackerCli, CountsAreGrammaticalAndAnOutputWithoutExeIsWarnedAbout)
{
    app_folder folder;
    const std::string payload = folder.payload().string();
    const auto packed = run_packer("pack " + folder.app().string() + " app.exe -o " + payload, folder);
    EXPECT_EQ(packed.status, 0) << packed.err;
    // The colon and the comma pin the count: neither "1 files, " nor "11 file, " would match.
    EXPECT_NE(packed.err.find(": 1 file, "), std::string::npos) << packed.err;
    const auto verified = run_packer("verify " + payload, folder);
    EXPECT_NE(verified.out.find(": ok, 1 file, "), std::string::npos) << verified.out;
    // The upper-case name shows that case is ignored, and the last one that only the final
    // extension counts.
    for (const std::string name : {"zephyr.EXE", "zephyr", "zephyr.exe.txt"}) {
        SCOPED_TRACE(name);
        const auto built = run_packer("build " + folder.app().string() + " app.exe -o " +
                                          (folder.outside() / name).string(),
                                      folder);
        EXPECT_EQ(built.status, 0) << built.err;
        // Checks both directions at once: the warning must be absent for zephyr.EXE and present
        // for the other two, while the status stays 0 for all three.
        EXPECT_EQ(built.err.find("does not end in .exe") != std::string::npos, name != "zephyr.EXE") << built.err;
        EXPECT_NE(built.err.find("(1 file)"), std::string::npos) << built.err;
    }
    // The unsigned program file's warning, and --allow-unsigned that silences it.
    for (const bool allowed : {false, true}) {
        // Both passes write unsigned.exe, hence -f. With -q given as well, the first pass also
        // shows that quiet does not suppress this warning.
        const auto built = run_packer("build " + folder.app().string() + " app.exe -q -f -o " +
                                          (folder.outside() / "unsigned.exe").string() + (allowed ? " --allow-unsigned" : ""),
                                      folder);
        EXPECT_EQ(built.status, 0) << built.err;
        // True when the warning is absent, which has to coincide with the flag: without
        // --allow-unsigned it is found, with it it is not.
        EXPECT_EQ(built.err.find("program files are unsigned") == std::string::npos, allowed) << built.err;
    }
}

// What --exclude leaves out never ships, and a pattern that leaves out
// nothing stops the build; a folder that is not there says so.
TEST(PackerCli, ExcludedFilesNeverShowInTheListAndAMissStopsTheBuild)
{
    app_folder folder;
    folder.add("secrets/key.pem");
    folder.add("bin/x.pdb");
    folder.add("bin/x.dll");
    const auto launcher = folder.outside() / "zephyr.exe";
    const std::string build = "build " + folder.app().string() + " app.exe -q --allow-unsigned -o " + launcher.string();
    const auto built = run_packer(build + " --exclude secrets --exclude 'BIN\\*.pdb'", folder);
    ASSERT_EQ(built.status, 0) << built.err;
    const auto listed = run_packer("list " + launcher.string(), folder);
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, listed_size(minimal_pe().size()) + "  app.exe\n           1  bin\\x.dll\n");

    std::filesystem::remove(launcher);
    const auto missed = run_packer(build + " --exclude secrets --exclude 'bin/*.PDB' --exclude nothing", folder);
    EXPECT_EQ(missed.status, 1);
    EXPECT_NE(missed.err.find("--exclude 'nothing' matches no file"), std::string::npos) << missed.err;
    EXPECT_EQ(missed.err.find("--exclude 'secrets'"), std::string::npos) << missed.err;
    EXPECT_FALSE(std::filesystem::exists(launcher));

    ASSERT_EQ(run_packer("pack " + folder.app().string() + " app.exe -q -o " + folder.payload().string(), folder).status, 0);
    const auto with_payload =
        run_packer("build --payload " + folder.payload().string() + " -o " + launcher.string() + " --exclude x", folder);
    EXPECT_EQ(with_payload.status, 1);
    EXPECT_NE(with_payload.err.find("--exclude leaves files of a folder out; a payload given with --payload is taken"),
              std::string::npos)
        << with_payload.err;

    const auto missing = run_packer("build " + (folder.outside() / "nowhere").string() + " app.exe -o " +
                                        launcher.string(),
                                    folder);
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("nowhere: the folder does not exist"), std::string::npos) << missing.err;
    const auto a_file = run_packer("pack " + (folder.app() / "app.exe").string() + " app.exe -o -", folder);
    EXPECT_EQ(a_file.status, 1);
    EXPECT_NE(a_file.err.find("app.exe: not a folder"), std::string::npos) << a_file.err;
}

// A folder's program files are named as every listing names files, and the
// summary counts in English.
TEST(PackerCli, SignatureListingsNameFilesWithBackslashes)
{
    app_folder folder;
    // A certificate table whose one entry says it is longer than the table.
    std::string damaged = minimal_pe();
    const std::size_t security_entry = 0x44 + 20 + 112 + 4 * 8;
    const auto put32 = [&](std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i)
            damaged[at + i] = static_cast<char>(value >> (8 * i) & 0xFF);
    };
    put32(security_entry, static_cast<std::uint32_t>(damaged.size()));
    put32(security_entry + 4, 8);
    damaged += std::string("\x10\0\0\0\0\x02\x02\0", 8);
    folder.add("lib/sub/damaged.dll", damaged);
    folder.add("bin/tool.exe", minimal_pe());
    const auto listed = run_packer("list --signatures " + folder.app().string(), folder);
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find(" bin\\tool.exe\n"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find(" lib\\sub\\damaged.dll: "), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find('/'), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("\n0 of 3 program files are signed (1 carries a signature that does not hold)\n"),
              std::string::npos)
        << listed.out;
}

}  // namespace
