// The packer as its users run it: exit statuses and what it prints.
#include "packer_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sys/wait.h>

using namespace packer_test;

namespace {

struct cli_result {
    int status = -1;
    std::string out, err;
};

cli_result run_packer(const std::string &arguments, const app_folder &folder)
{
    const auto err_file = folder.outside() / "stderr.txt";
    const std::string command = std::string(PACKER_PATH) + " " + arguments + " 2>" + err_file.string();
    cli_result result;
    FILE *pipe = popen(command.c_str(), "r");
    char buffer[4096];
    std::size_t got = 0;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        result.out.append(buffer, got);
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.err = slurp(err_file);
    return result;
}

TEST(PackerCli, PackListAndVerify)
{
    app_folder folder;
    folder.add("lib/x.dll", std::string(1000, 'x'));
    const std::string payload = folder.payload().string();
    const auto packed = run_packer("pack " + folder.app().string() + " app.exe -o " + payload, folder);
    EXPECT_EQ(packed.status, 0) << packed.err;
    EXPECT_NE(packed.out.find("2 files"), std::string::npos) << packed.out;

    const auto listed = run_packer("list " + payload, folder);
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.out, "         128  app.exe\n        1000  lib\\x.dll\n");

    const auto verified = run_packer("verify " + payload, folder);
    EXPECT_EQ(verified.status, 0) << verified.err;
    EXPECT_NE(verified.out.find("ok, 2 files"), std::string::npos);
    EXPECT_NE(verified.out.find("checksum verified"), std::string::npos);
}

TEST(PackerCli, FaultsEndWithStatus1AndAMessage)
{
    app_folder folder;
    folder.add("PRN.txt");
    const auto refused = run_packer("pack " + folder.app().string() + " app.exe -o " + folder.payload().string(), folder);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("PRN.txt: it uses a device name"), std::string::npos) << refused.err;

    write(folder.payload(), "QJX" + std::string(100, '\x28'));
    const auto damaged = run_packer("verify " + folder.payload().string(), folder);
    EXPECT_EQ(damaged.status, 1);
    EXPECT_NE(damaged.err.find("the payload is damaged or would not unpack"), std::string::npos) << damaged.err;

    const auto missing = run_packer("verify " + (folder.outside() / "nope.bin").string(), folder);
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("nope.bin: cannot read"), std::string::npos) << missing.err;

    const auto usage = run_packer("pack --level 99 a b -o c", folder);
    EXPECT_NE(usage.status, 0);
    EXPECT_NE(usage.err.find("--level"), std::string::npos) << usage.err;
}

}  // namespace
