#include "icon_resources.h"

#include "little_endian.h"
#include "packer_error.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#define STBI_WRITE_NO_STDIO
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#include <stb/stb_image.h>
#include <stb/stb_image_resize.h>
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

namespace packer {
namespace {

constexpr int drawn_sizes[] = {256, 128, 64, 48, 32, 16};

std::string group_header(std::size_t count)
{
    std::string group;
    put_u16(group, 0);  // reserved
    put_u16(group, 1);  // icons, not cursors
    put_u16(group, static_cast<std::uint32_t>(count));
    return group;
}

// An .ico's directory entry names its image by offset; the group's, by id.
icon_resources from_ico(const std::string &bytes, const std::string &name)
{
    if (bytes.size() < 6 || u16_at(bytes, 0) != 0 || u16_at(bytes, 2) != 1 || u16_at(bytes, 4) == 0)
        throw packer_error(fmt::format("{}: not an icon file with at least one image", name));
    const std::size_t count = u16_at(bytes, 4);
    if (bytes.size() < 6 + 16 * count)
        throw packer_error(fmt::format("{}: the icon's directory is cut short", name));
    icon_resources icon;
    icon.group = group_header(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t entry = 6 + 16 * i;
        const std::uint32_t size = u32_at(bytes, entry + 8);
        const std::uint32_t offset = u32_at(bytes, entry + 12);
        if (offset > bytes.size() || size > bytes.size() - offset)
            throw packer_error(fmt::format("{}: image {} runs past the end of the file", name, i + 1));
        icon.images.push_back(bytes.substr(offset, size));
        icon.group.append(bytes, entry, 12);
        put_u16(icon.group, static_cast<std::uint32_t>(i + 1));
    }
    return icon;
}

struct stb_pixels {
    void operator()(unsigned char *pixels) const { stbi_image_free(pixels); }
};

// The picture fitted into a square of `side` pixels, centred, the rest transparent.
std::vector<unsigned char> fitted(const unsigned char *rgba, int width, int height, int side)
{
    const double scale = std::min(static_cast<double>(side) / width, static_cast<double>(side) / height);
    const int drawn_width = std::max(1, static_cast<int>(width * scale + 0.5));
    const int drawn_height = std::max(1, static_cast<int>(height * scale + 0.5));
    std::vector<unsigned char> drawn(static_cast<std::size_t>(drawn_width) * drawn_height * 4);
    if (!stbir_resize_uint8_srgb(rgba, width, height, 0, drawn.data(), drawn_width, drawn_height, 0, 4, 3, 0))
        throw packer_error("scaling the icon failed");
    std::vector<unsigned char> square(static_cast<std::size_t>(side) * side * 4, 0);
    const int left = (side - drawn_width) / 2, top = (side - drawn_height) / 2;
    for (int y = 0; y < drawn_height; ++y)
        std::memcpy(&square[(static_cast<std::size_t>(top + y) * side + left) * 4],
                    &drawn[static_cast<std::size_t>(y) * drawn_width * 4], static_cast<std::size_t>(drawn_width) * 4);
    return square;
}

void append_to_string(void *context, void *data, int size)
{
    static_cast<std::string *>(context)->append(static_cast<const char *>(data), static_cast<std::size_t>(size));
}

// A 32-bit bitmap as an icon stores it: the header with twice the height
// (colour, then mask), the rows bottom-up in BGRA, then the mask (set where
// the picture is fully transparent), each mask row padded to four bytes.
std::string icon_bitmap(const std::vector<unsigned char> &rgba, int side)
{
    const std::uint32_t mask_row = static_cast<std::uint32_t>((side + 31) / 32 * 4);
    std::string image;
    put_u32(image, 40);
    put_u32(image, static_cast<std::uint32_t>(side));
    put_u32(image, static_cast<std::uint32_t>(side * 2));
    put_u16(image, 1);
    put_u16(image, 32);
    put_u32(image, 0);
    put_u32(image, static_cast<std::uint32_t>(side * side * 4) + mask_row * static_cast<std::uint32_t>(side));
    for (int i = 0; i < 4; ++i)
        put_u32(image, 0);
    for (int y = side - 1; y >= 0; --y) {
        for (int x = 0; x < side; ++x) {
            const unsigned char *pixel = &rgba[(static_cast<std::size_t>(y) * side + x) * 4];
            image += static_cast<char>(pixel[2]);
            image += static_cast<char>(pixel[1]);
            image += static_cast<char>(pixel[0]);
            image += static_cast<char>(pixel[3]);
        }
    }
    for (int y = side - 1; y >= 0; --y) {
        std::string row(mask_row, '\0');
        for (int x = 0; x < side; ++x) {
            if (rgba[(static_cast<std::size_t>(y) * side + x) * 4 + 3] == 0)
                row[x / 8] = static_cast<char>(row[x / 8] | 0x80 >> x % 8);
        }
        image += row;
    }
    return image;
}

icon_resources from_png(const std::string &bytes, const std::string &name)
{
    int width = 0, height = 0, channels = 0;
    std::unique_ptr<unsigned char, stb_pixels> rgba(
        stbi_load_from_memory(reinterpret_cast<const stbi_uc *>(bytes.data()), static_cast<int>(bytes.size()), &width,
                              &height, &channels, 4));
    if (!rgba)
        throw packer_error(fmt::format("{}: the PNG cannot be read ({})", name, stbi_failure_reason()));
    icon_resources icon;
    icon.group = group_header(std::size(drawn_sizes));
    for (const int side : drawn_sizes) {
        const auto square = fitted(rgba.get(), width, height, side);
        std::string image;
        if (side == 256) {
            if (!stbi_write_png_to_func(append_to_string, &image, side, side, 4, square.data(), side * 4))
                throw packer_error(fmt::format("{}: writing the 256-pixel image failed", name));
        } else {
            image = icon_bitmap(square, side);
        }
        icon.group += static_cast<char>(side == 256 ? 0 : side);  // 0 stands for 256
        icon.group += static_cast<char>(side == 256 ? 0 : side);
        icon.group += '\0';  // no palette
        icon.group += '\0';
        put_u16(icon.group, 1);   // planes
        put_u16(icon.group, 32);  // bits per pixel
        put_u32(icon.group, static_cast<std::uint32_t>(image.size()));
        icon.images.push_back(std::move(image));
        put_u16(icon.group, static_cast<std::uint32_t>(icon.images.size()));
    }
    return icon;
}

}  // namespace

bool is_png(const std::string &bytes)
{
    return bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0;
}

icon_resources make_icon_resources(const std::string &file_bytes, const std::string &name)
{
    if (is_png(file_bytes))
        return from_png(file_bytes, name);
    if (file_bytes.compare(0, 4, std::string("\0\0\1\0", 4)) == 0)
        return from_ico(file_bytes, name);
    throw packer_error(fmt::format("{}: the icon is neither an icon file (.ico) nor a PNG", name));
}

}  // namespace packer
