/*
 * Checks, decodes, scales and encodes PNG images around the stb libraries. decode_png goes from
 * the cheapest test to the dearest: the header and the caller's limits, then a trial inflation
 * against the size the header implies, and only then stb's full decoding. Pixels pass between
 * decode_png, scaled_rgba and encoded_png as 8-bit RGBA, four bytes each, with no padding between
 * rows.
 */
#include "png_image.h"

#include "packer_error.h"

#include <fmt/format.h>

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

constexpr char signature[] = "\x89PNG\r\n\x1a\n";
// The array also holds the literal's closing NUL, so its sizeof would be 9.
constexpr std::size_t signature_size = 8;

// Each byte goes through unsigned char because a plain char may be signed, and 0x80 and above
// would then spread ones over the higher bits. Bytes 00 00 01 00 give 256. The caller makes sure
// that four bytes are there.
std::uint32_t big_endian_u32(const std::string &bytes, std::size_t at)
{
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
}

// Samples stored for each pixel: a palette image stores one index, whatever colours it stands for.
// An unknown type gives 0, and valid_depth rejects the same types.
unsigned channels(unsigned color_type)
{
    switch (color_type) {
    case 0: return 1;  // grey
    case 2: return 3;  // RGB
    case 3: return 1;  // palette
    case 4: return 2;  // grey and alpha
    case 6: return 4;  // RGBA
    default: return 0;
    }
}

bool valid_depth(unsigned color_type, unsigned depth)
{
    switch (color_type) {
    case 0: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2: case 4: case 6: return depth == 8 || depth == 16;
    default: return false;
    }
}

// The bytes the image data inflates to: each (interlacing) pass's rows,
// each with its filter byte.
std::uint64_t inflated_size(const png_header &header)
{
    struct pass { unsigned x, y, dx, dy; };
    static constexpr pass whole[] = {{0, 0, 1, 1}};
    static constexpr pass adam7[] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                     {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    const std::uint64_t bits = header.bits_per_pixel();
    std::uint64_t total = 0;
    const auto add = [&](const pass *passes, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            const pass &p = passes[i];
            // Rounds up, and tests the start first so the subtraction cannot wrap. For the pass
            // that starts at column 4 with step 8, a width of 5 gives (5 - 4 + 7) / 8 = 1 column
            // and a width of 4 gives none.
            const std::uint64_t width = header.width > p.x ? (header.width - p.x + p.dx - 1) / p.dx : 0;
            const std::uint64_t height = header.height > p.y ? (header.height - p.y + p.dy - 1) / p.dy : 0;
            // A pass without pixels has no rows in the data, so not even filter bytes are counted
            // for it.
            if (width > 0 && height > 0)
                total += height * ((width * bits + 7) / 8 + 1);
        }
    };
    if (header.interlace)
        add(adam7, std::size(adam7));
    else
        add(whole, 1);
    return total;
}

// The concatenated image data (IDAT chunks), walking every chunk's length
// within the file.
std::string image_data(const std::string &bytes, const std::string &name)
{
    std::string data;
    // A chunk has 12 bytes around its data: length, type and CRC. This condition keeps the
    // subtraction below from wrapping, and even an empty chunk moves `at` forward by 12, so the
    // walk ends.
    for (std::size_t at = signature_size; at + 12 <= bytes.size();) {
        const std::uint32_t length = big_endian_u32(bytes, at);
        if (length > bytes.size() - at - 12)
            throw packer_error(fmt::format("{}: a PNG chunk runs past the end of the file", name));
        if (bytes.compare(at + 4, 4, "IDAT") == 0)
            data.append(bytes, at + 8, length);
        // Whatever follows IEND is ignored. A file with no IDAT chunk returns an empty string
        // here, which decode_png then refuses because it does not inflate to the expected size.
        if (bytes.compare(at + 4, 4, "IEND") == 0)
            return data;
        at += 12 + std::size_t{length};
    }
    throw packer_error(fmt::format("{}: the PNG is cut short (no IEND chunk)", name));
}

// stb allocated the pixels, so they go back through its own release function, also when an
// exception passes.
struct stb_pixels {
    void operator()(unsigned char *pixels) const { stbi_image_free(pixels); }
};

void append_to_string(void *context, void *data, int size)
{
    static_cast<std::string *>(context)->append(static_cast<const char *>(data), static_cast<std::size_t>(size));
}

}  // namespace

// May be less than 8, as with a 4-bit palette; 16-bit RGBA gives 64.
unsigned png_header::bits_per_pixel() const
{
    return channels(color_type) * bit_depth;
}

bool is_png(const std::string &bytes)
{
    // A string shorter than the signature compares as different, so no length test is needed, even
    // for an empty one.
    return bytes.compare(0, signature_size, signature, signature_size) == 0;
}

// Works from the first 33 bytes alone, so an image over the limits is refused before any memory is
// set aside for its pixels.
png_header read_png_header(const std::string &bytes, const std::string &name, const png_limits &limits)
{
    if (!is_png(bytes))
        throw packer_error(fmt::format("{}: not a PNG", name));
    // The sum is 33: signature, chunk length and type, the 13 header bytes and their CRC. It
    // covers the fixed positions read below, up to 28.
    if (bytes.size() < signature_size + 8 + 13 + 4 || big_endian_u32(bytes, 8) != 13 || bytes.compare(12, 4, "IHDR") != 0)
        throw packer_error(fmt::format("{}: the PNG has no valid header (IHDR)", name));
    png_header header;
    header.width = big_endian_u32(bytes, 16);
    header.height = big_endian_u32(bytes, 20);
    header.bit_depth = static_cast<unsigned char>(bytes[24]);
    header.color_type = static_cast<unsigned char>(bytes[25]);
    header.interlace = static_cast<unsigned char>(bytes[28]);
    // Bytes 26 and 27 are the compression and filter methods, for which PNG defines only 0. Zero
    // sizes and unknown colour types stop here, so the size arithmetic later works on valid
    // values.
    if (header.width == 0 || header.height == 0 || !valid_depth(header.color_type, header.bit_depth) ||
        bytes[26] != 0 || bytes[27] != 0 || header.interlace > 1)
        throw packer_error(fmt::format("{}: the PNG's header is damaged", name));
    if (header.width > limits.max_width || header.height > limits.max_height ||
        std::uint64_t{header.width} * header.height > limits.max_pixels)
        throw packer_error(fmt::format("{}: the PNG is {} × {} pixels; {} takes at most {} × {} ({} pixels in all)",
                                       name, header.width, header.height, limits.use, limits.max_width,
                                       limits.max_height, limits.max_pixels));
    return header;
}

rgba_image decode_png(const std::string &bytes, const std::string &name, const png_limits &limits)
{
    const png_header header = read_png_header(bytes, name, limits);
    // Inflated into a buffer of exactly the promised size (and one byte
    // more): data that inflates further, a decompression bomb, is refused
    // without growing any buffer.
    const std::uint64_t expected = inflated_size(header);
    const std::string data = image_data(bytes, name);
    // stb takes its lengths as int, so both sizes must fit before they are cast.
    if (expected + 1 > static_cast<std::uint64_t>(INT32_MAX) || data.size() > static_cast<std::size_t>(INT32_MAX))
        throw packer_error(fmt::format("{}: the PNG's image data is too large", name));
    std::vector<char> inflated(static_cast<std::size_t>(expected) + 1);
    const int got = stbi_zlib_decode_buffer(inflated.data(), static_cast<int>(inflated.size()), data.data(),
                                            static_cast<int>(data.size()));
    // The spare byte makes surplus data visible. For 123 expected bytes the buffer holds 124: a
    // stream of 124 returns 124, which differs, and a longer one makes stb return -1.
    if (got < 0 || static_cast<std::uint64_t>(got) != expected)
        throw packer_error(fmt::format("{}: the PNG's image data does not inflate to the {} bytes its header "
                                       "promises (damaged, or a decompression bomb)",
                                       name, expected));
    inflated = {};

    rgba_image image;
    int channels_in_file = 0;
    std::unique_ptr<unsigned char, stb_pixels> pixels(
        stbi_load_from_memory(reinterpret_cast<const stbi_uc *>(bytes.data()), static_cast<int>(bytes.size()),
                              &image.width, &image.height, &channels_in_file, 4));
    if (!pixels)
        throw packer_error(fmt::format("{}: the PNG cannot be read ({})", name, stbi_failure_reason()));
    // Starting the product with a size_t keeps it from being computed in int.
    image.pixels.assign(pixels.get(), pixels.get() + std::size_t{4} * image.width * image.height);
    return image;
}

std::vector<unsigned char> scaled_rgba(const rgba_image &image, int width, int height)
{
    std::vector<unsigned char> scaled(static_cast<std::size_t>(width) * height * 4);
    // Strides of 0 mean rows without gaps. The 4 and 3 name four channels with alpha last, so stb
    // weights colours by alpha and transparent pixels do not tint the edges. Colours are filtered
    // in linear light, as sRGB needs. The shape is not kept: the image is stretched to the size
    // asked for.
    if (!stbir_resize_uint8_srgb(image.pixels.data(), image.width, image.height, 0, scaled.data(), width, height, 0,
                                 4, 3, 0))
        throw packer_error("scaling the icon failed");
    return scaled;
}

// `rgba` must hold width × height × 4 bytes without row padding, which is how scaled_rgba returns
// them. The PNG is collected in memory through append_to_string.
std::string encoded_png(const std::vector<unsigned char> &rgba, int width, int height)
{
    std::string png;
    if (!stbi_write_png_to_func(append_to_string, &png, width, height, 4, rgba.data(), width * 4))
        throw packer_error("writing a PNG failed");
    return png;
}

}  // namespace packer
