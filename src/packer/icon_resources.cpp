#include "icon_resources.h"

#include "little_endian.h"
#include "packer_error.h"

#include <fmt/format.h>

#include "png_image.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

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

// An icon needs no more than 256 × 256 pixels; a PNG drawn into icons may
// be larger, up to what an artist exports.
constexpr png_limits icon_image_limits{256, 256, 256 * 256, "an icon image"};
constexpr png_limits icon_source_limits{4096, 4096, 4096 * 4096, "an icon drawn from a PNG"};
// The most images an .ico carries in practice (a few sizes at a few colour depths).
constexpr std::size_t max_ico_images = 64;

// The planes and bits per pixel of one of an .ico's images, read from the
// image itself (a PNG's header, or a bitmap's), since many .ico files leave
// them 0 in their directory; throws for an image that is neither.
std::pair<std::uint16_t, std::uint16_t> icon_image_format(const std::string &image, const std::string &name)
{
    if (is_png(image)) {
        const png_header header = read_png_header(image, name, icon_image_limits);
        return {1, static_cast<std::uint16_t>(header.bits_per_pixel())};
    }
    if (image.size() < 40 || u32_at(image, 0) != 40)
        throw packer_error(fmt::format("{}: neither a PNG nor a bitmap", name));
    const auto width = static_cast<std::int32_t>(u32_at(image, 4));
    const auto height = static_cast<std::int32_t>(u32_at(image, 8));  // colour and mask: twice the picture's
    const std::uint16_t planes = u16_at(image, 12), bits = u16_at(image, 14);
    const bool known_depth = bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
    if (width < 1 || width > 256 || height < 2 || height > 512 || planes != 1 || !known_depth)
        throw packer_error(fmt::format("{}: the bitmap's header is damaged or larger than an icon's 256 × 256 pixels",
                                       name));
    return {planes, bits};
}

// An .ico's directory entry names its image by offset; the group's, by id.
// Each entry must describe its own image inside the file, after the
// directory and apart from every other one, so that the images together
// are never more than the file.
icon_resources from_ico(const std::string &bytes, const std::string &name)
{
    if (bytes.size() < 6 || u16_at(bytes, 0) != 0 || u16_at(bytes, 2) != 1 || u16_at(bytes, 4) == 0)
        throw packer_error(fmt::format("{}: not an icon file with at least one image", name));
    const std::size_t count = u16_at(bytes, 4);
    if (count > max_ico_images)
        throw packer_error(fmt::format("{}: the icon file lists {} images; at most {} are taken", name, count,
                                       max_ico_images));
    const std::size_t directory_end = 6 + 16 * count;
    if (bytes.size() < directory_end)
        throw packer_error(fmt::format("{}: the icon's directory is cut short", name));
    std::vector<std::pair<std::uint64_t, std::uint64_t>> extents;  // offset, end
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t entry = 6 + 16 * i;
        const std::uint64_t size = u32_at(bytes, entry + 8), offset = u32_at(bytes, entry + 12);
        if (size == 0 || offset < directory_end || offset > bytes.size() || size > bytes.size() - offset)
            throw packer_error(fmt::format("{}: image {} does not lie in the file after the icon's directory", name,
                                           i + 1));
        extents.emplace_back(offset, offset + size);
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> sorted = extents;
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t i = 1; i < sorted.size(); ++i) {
        if (sorted[i].first < sorted[i - 1].second)
            throw packer_error(fmt::format("{}: two of the icon's images share bytes; each entry must describe an "
                                           "image of its own",
                                           name));
    }
    icon_resources icon;
    icon.group = group_header(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t entry = 6 + 16 * i;
        std::string image = bytes.substr(extents[i].first, extents[i].second - extents[i].first);
        const auto [planes, bits] = icon_image_format(image, fmt::format("{}: image {}", name, i + 1));
        icon.group.append(bytes, entry, 4);  // width, height, colours, reserved
        put_u16(icon.group, planes);
        put_u16(icon.group, bits);
        put_u32(icon.group, static_cast<std::uint32_t>(image.size()));
        put_u16(icon.group, static_cast<std::uint32_t>(i + 1));
        icon.images.push_back(std::move(image));
    }
    return icon;
}

// The picture fitted into a square of `side` pixels, centred, the rest transparent.
std::vector<unsigned char> fitted(const rgba_image &picture, int side)
{
    const double scale = std::min(static_cast<double>(side) / picture.width, static_cast<double>(side) / picture.height);
    const int drawn_width = std::max(1, static_cast<int>(picture.width * scale + 0.5));
    const int drawn_height = std::max(1, static_cast<int>(picture.height * scale + 0.5));
    const std::vector<unsigned char> drawn = scaled_rgba(picture, drawn_width, drawn_height);
    std::vector<unsigned char> square(static_cast<std::size_t>(side) * side * 4, 0);
    const int left = (side - drawn_width) / 2, top = (side - drawn_height) / 2;
    for (int y = 0; y < drawn_height; ++y)
        std::memcpy(&square[(static_cast<std::size_t>(top + y) * side + left) * 4],
                    &drawn[static_cast<std::size_t>(y) * drawn_width * 4], static_cast<std::size_t>(drawn_width) * 4);
    return square;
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
    const rgba_image picture = decode_png(bytes, name, icon_source_limits);
    icon_resources icon;
    icon.group = group_header(std::size(drawn_sizes));
    for (const int side : drawn_sizes) {
        const auto square = fitted(picture, side);
        std::string image = side == 256 ? encoded_png(square, side, side) : icon_bitmap(square, side);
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

icon_resources make_icon_resources(const std::string &file_bytes, const std::string &name)
{
    if (is_png(file_bytes))
        return from_png(file_bytes, name);
    if (file_bytes.compare(0, 4, std::string("\0\0\1\0", 4)) == 0)
        return from_ico(file_bytes, name);
    throw packer_error(fmt::format("{}: the icon is neither an icon file (.ico) nor a PNG", name));
}

}  // namespace packer
