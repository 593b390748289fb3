// PNG files a team hands the packer (the icon, the splash), read in two
// steps: the header and its dimensions first, against limits that fit the
// use, and only then the pixels, with the image data bounded by what the
// header promises.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace packer {

struct png_header {
    std::uint32_t width = 0, height = 0;
    unsigned bit_depth = 0, color_type = 0, interlace = 0;

    // Bits per pixel as an icon directory states them (8-bit RGBA: 32).
    unsigned bits_per_pixel() const;
};

struct png_limits {
    std::uint32_t max_width, max_height;
    std::uint64_t max_pixels;
    const char *use;  // "an icon", "the splash image": for messages
};

struct rgba_image {
    std::vector<unsigned char> pixels;  // 4 bytes per pixel, rows top-down
    int width = 0, height = 0;
};

bool is_png(const std::string &bytes);

// The header of a PNG, checked against `limits`; throws packer_error naming
// `name` for bytes that are no PNG, a damaged header, or dimensions beyond them.
png_header read_png_header(const std::string &bytes, const std::string &name, const png_limits &limits);

// The pixels, after read_png_header and a bounded inflation of the image data.
rgba_image decode_png(const std::string &bytes, const std::string &name, const png_limits &limits);

// Scales `image` to `width` × `height` (sRGB-aware), and writes RGBA pixels as a PNG.
std::vector<unsigned char> scaled_rgba(const rgba_image &image, int width, int height);
std::string encoded_png(const std::vector<unsigned char> &rgba, int width, int height);

}  // namespace packer
