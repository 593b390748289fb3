// Application folders for packer tests.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace packer_test {

// The smallest bytes that pass for a Windows program: "MZ", e_lfanew,
// "PE\0\0", an x86-64 file header and a PE32+ optional header of the GUI
// subsystem, no sections.
inline std::string minimal_pe(std::size_t padding = 0, std::uint16_t characteristics = 0x0022,
                              std::uint16_t machine = 0x8664, std::uint16_t subsystem = 2)
{
    constexpr std::size_t coff = 0x44, optional = coff + 20, optional_size = 240;
    std::string image(optional + optional_size + padding, '\0');
    const auto put16 = [&](std::size_t at, std::uint16_t value) {
        image[at] = static_cast<char>(value & 0xFF);
        image[at + 1] = static_cast<char>(value >> 8);
    };
    image[0] = 'M';
    image[1] = 'Z';
    image[0x3C] = 0x40;
    image.replace(0x40, 4, std::string("PE\0\0", 4));
    put16(coff, machine);
    put16(coff + 16, optional_size);
    put16(coff + 18, characteristics);
    put16(optional, 0x20B);
    put16(optional + 68, subsystem);
    image[optional + 108] = 16;  // NumberOfRvaAndSizes
    return image;
}

inline void write(const std::filesystem::path &file, const std::string &bytes)
{
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
}

inline std::string slurp(const std::filesystem::path &file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A fresh folder with "app.exe" in it, removed with everything below it.
class app_folder {
public:
    explicit app_folder(const std::filesystem::path &base = std::filesystem::temp_directory_path())
    {
        std::string pattern = (base / "packer_test_XXXXXX").string();
        root_ = mkdtemp(pattern.data());
        write(root_ / "app" / "app.exe", minimal_pe());
    }
    ~app_folder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    app_folder(const app_folder &) = delete;
    app_folder &operator=(const app_folder &) = delete;

    std::filesystem::path app() const { return root_ / "app"; }
    std::filesystem::path outside() const { return root_; }
    std::filesystem::path payload() const { return root_ / "payload.bin"; }
    void add(const std::string &relative, const std::string &bytes = "x") const { write(app() / relative, bytes); }

private:
    std::filesystem::path root_;
};

// Files left in `folder` by an output that was never completed.
inline std::size_t partial_files(const std::filesystem::path &folder)
{
    std::size_t count = 0;
    for (const auto &entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.size() >= 8 && name.compare(name.size() - 8, 8, ".partial") == 0)
            ++count;
    }
    return count;
}

// The packer as its users run it, in a shell: status, standard output and error.
struct cli_result {
    int status = -1;
    std::string out, err;
};

inline cli_result run_packer(const std::string &arguments, const app_folder &folder)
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

// `payload-packer build` of the folder's app.exe into `output` beside the
// folder, expected to succeed; the launcher's bytes.
inline std::string build_launcher_file(const app_folder &folder, const std::string &output, const std::string &options)
{
    const auto result = run_packer("build " + folder.app().string() + " app.exe -q -o " +
                                       (folder.outside() / output).string() + " " + options,
                                   folder);
    EXPECT_EQ(result.status, 0) << result.err;
    return slurp(folder.outside() / output);
}

}  // namespace packer_test
