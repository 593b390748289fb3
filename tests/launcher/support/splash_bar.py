#!/usr/bin/env python3
"""splash_bar.py SPLASH_RGBA WIDTH HEIGHT X0 Y0 < SCREEN.xwd

Reads a screenshot of the whole screen (xwd's format) and says how long the
progress bar along the bottom of the splash is: "absent" when the splash's
card is not on the screen, else "bar N of M": N columns of the bar's middle
row differ from the splash's own pixels (premultiplied by their alpha, as an
X server without a compositing manager shows them), M the columns that a
full bar covers (those whose alpha is not 0). SPLASH_RGBA holds the splash's
pixels as 8-bit RGBA rows (what `convert splash.png rgba:FILE` writes); the
splash stands at (X0, Y0) on the screen.
"""
import struct
import sys

BAR_ROW_FROM_BOTTOM = 3  # the middle of a 5-pixel bar
TOLERANCE = 12


def screen_pixels(data):
    header = struct.unpack(">25I", data[:100])
    header_size, depth_bits, width, height = header[0], header[11], header[4], header[5]
    bytes_per_line, colours = header[12], header[19]
    if depth_bits not in (24, 32):
        sys.exit(f"splash_bar: a {depth_bits}-bit screen, expected 24 or 32")
    start = header_size + colours * 12

    def pixel(x, y):
        at = start + y * bytes_per_line + x * (depth_bits // 8)
        blue, green, red = data[at], data[at + 1], data[at + 2]
        return red, green, blue

    return width, height, pixel


def main():
    splash_file, width, height, x0, y0 = sys.argv[1], *map(int, sys.argv[2:6])
    splash = open(splash_file, "rb").read()
    if len(splash) != width * height * 4:
        sys.exit("splash_bar: the splash's pixels are not WIDTH x HEIGHT RGBA")

    def shown(x, y):  # the splash's pixel as the screen shows it without a bar
        r, g, b, a = splash[(y * width + x) * 4:(y * width + x) * 4 + 4]
        return tuple((channel * a + 127) // 255 for channel in (r, g, b))

    _, _, pixel = screen_pixels(sys.stdin.buffer.read())
    near = lambda p, q: all(abs(u - v) <= TOLERANCE for u, v in zip(p, q))
    card = (width * 7 // 10, height * 7 // 9)
    if not near(pixel(x0 + card[0], y0 + card[1]), shown(*card)):
        print("absent")
        return
    row = height - BAR_ROW_FROM_BOTTOM
    covered = [x for x in range(width) if splash[(row * width + x) * 4 + 3] > 0]
    changed = [x for x in covered if not near(pixel(x0 + x, y0 + row), shown(x, row))]
    length = changed[-1] - covered[0] + 1 if changed else 0
    print(f"bar {length} of {covered[-1] - covered[0] + 1}")


main()
