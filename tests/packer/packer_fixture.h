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

// The smallest bytes that pass for a PE executable: "MZ", e_lfanew, "PE\0\0".
inline std::string minimal_pe(std::size_t padding = 0)
{
    std::string image(0x80 + padding, '\0');
    image[0] = 'M';
    image[1] = 'Z';
    image[0x3C] = 0x40;
    image.replace(0x40, 4, std::string("PE\0\0", 4));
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
