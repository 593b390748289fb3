#include "output_file.h"

#include "packer_error.h"

#include <fmt/format.h>

#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace packer {

partial_output::~partial_output()
{
    std::error_code ignored;
    if (!completed)
        fs::remove(path, ignored);
}

fs::path partial_path(const fs::path &output)
{
    fs::path partial = output;
    partial += ".partial";
    return partial;
}

void write_whole_file(const fs::path &output, std::string_view bytes)
{
    const fs::path partial = partial_path(output);
    partial_output guard{partial};
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    if (!out)
        throw packer_error(fmt::format("{}: cannot write", partial.u8string()));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out)
        throw packer_error(fmt::format("{}: writing failed (is the disk full?)", partial.u8string()));
    fs::rename(partial, output);
    guard.completed = true;
}

std::string read_whole_file(const fs::path &file)
{
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    if (!in)
        throw packer_error(fmt::format("{}: cannot read", file.u8string()));
    std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
    in.seekg(0);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (static_cast<std::size_t>(in.gcount()) != bytes.size() || in.peek() != std::ifstream::traits_type::eof())
        throw packer_error(fmt::format("{}: reading failed (did the file change meanwhile?)", file.u8string()));
    return bytes;
}

}  // namespace packer
