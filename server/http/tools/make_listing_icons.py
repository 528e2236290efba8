#!/usr/bin/env python3
"""Draws the 16x16 icons of the directory listing and prints them as a C++ table.

Run: python3 make_listing_icons.py > ../listing_icons.cc
Each icon is a small paletted drawing: one character per pixel, '.' transparent.
"""
import base64
import struct
import zlib

PALETTE = {
    '.': (0, 0, 0, 0),
    'k': (51, 51, 51, 255),      # outline
    'w': (255, 255, 255, 255),   # paper
    'g': (170, 170, 170, 255),   # text lines
    'y': (240, 190, 50, 255),    # folder
    'Y': (200, 150, 30, 255),    # folder shade
    'G': (60, 160, 70, 255),     # back arrow, hills
    'o': (230, 120, 30, 255),    # html
    'p': (120, 90, 170, 255),    # php
    's': (220, 180, 0, 255),     # script
    'b': (40, 110, 200, 255),    # css, sky
    'B': (30, 60, 140, 255),     # office
    'r': (200, 50, 40, 255),     # java
    'n': (120, 80, 40, 255),     # binary
    'm': (150, 60, 160, 255),    # music
    'f': (30, 30, 30, 255),      # film
    'c': (160, 210, 240, 255),   # sky light
    'u': (250, 210, 60, 255),    # sun
}

PAGE = [
    "..kkkkkkkkk.....",
    "..kwwwwwwwkk....",
    "..kwwwwwwwkwk...",
    "..kwwwwwwwkkkk..",
    "..kwwwwwwwwwwk..",
    "..kwggggggggwk..",
    "..kwwwwwwwwwwk..",
    "..kwggggggggwk..",
    "..kwwwwwwwwwwk..",
    "..kwggggggggwk..",
    "..kwwwwwwwwwwk..",
    "..kwggggggwwwk..",
    "..kwwwwwwwwwwk..",
    "..kwwwwwwwwwwk..",
    "..kwwwwwwwwwwk..",
    "..kkkkkkkkkkkk..",
]


def page_with_band(colour):
    """A page whose lower part carries a coloured band: the file family at a glance."""
    rows = [list(r) for r in PAGE]
    for y in range(10, 15):
        for x in range(3, 13):
            rows[y][x] = colour
    return ["".join(r) for r in rows]


def page_with_glyph(glyph, colour):
    rows = [list(r) for r in PAGE]
    for y in range(10, 15):
        for x in range(3, 13):
            rows[y][x] = 'w'
    for dy, line in enumerate(glyph):
        for dx, ch in enumerate(line):
            if ch == '#':
                rows[10 + dy][3 + dx] = colour
    return ["".join(r) for r in rows]


ICONS = {
    "bkrtn": [
        "................",
        ".......GG.......",
        "......GGGG......",
        ".....GGGGGG.....",
        "....GGGGGGGG....",
        "...GGGGGGGGGG...",
        "......GGGG......",
        "......GGGG......",
        "......GGGG......",
        "......GGGG......",
        "......GGGGGGGGG.",
        "......GGGGGGGGG.",
        ".......GGGGGGGG.",
        "................",
        "................",
        "................",
    ],
    "bkdir": [
        "................",
        "................",
        ".YYYYY..........",
        "YyyyyyY.........",
        "YyyyyyyYYYYYYYY.",
        "Yyyyyyyyyyyyyyy.",
        "YYYYYYYYYYYYYYYY",
        "Yyyyyyyyyyyyyyy.",
        "Yyyyyyyyyyyyyyy.",
        "Yyyyyyyyyyyyyyy.",
        "Yyyyyyyyyyyyyyy.",
        "Yyyyyyyyyyyyyyy.",
        "Yyyyyyyyyyyyyyy.",
        "YYYYYYYYYYYYYYY.",
        "................",
        "................",
    ],
    "bkfile": PAGE,
    "bkmovie": [
        "................",
        "ffffffffffffffff",
        "fwfwfwfwfwfwfwfw",
        "ffffffffffffffff",
        "ffcccccffcccccff",
        "ffcccccffcccccff",
        "ffcccccffcccccff",
        "ffcccccffcccccff",
        "ffcccccffcccccff",
        "ffcccccffcccccff",
        "ffcccccffcccccff",
        "ffffffffffffffff",
        "fwfwfwfwfwfwfwfw",
        "ffffffffffffffff",
        "................",
        "................",
    ],
    "bkhtml": page_with_glyph([
        "...#..#...",
        "..#....#..",
        ".#......#.",
        "..#....#..",
        "...#..#...",
    ], 'o'),
    "bkmusic": [
        "................",
        "........mmmmmmm.",
        "........mmmmmmm.",
        "........m.....m.",
        "........m.....m.",
        "........m.....m.",
        "........m.....m.",
        "........m.....m.",
        "........m.....m.",
        "........m..mmmm.",
        "....mmmmm.mmmmm.",
        "...mmmmmm.mmmmm.",
        "...mmmmmm..mmm..",
        "....mmmm........",
        "................",
        "................",
    ],
    "bkphp": page_with_band('p'),
    "bkscript": page_with_band('s'),
    "bkimage": [
        "................",
        "kkkkkkkkkkkkkkkk",
        "kcccccccccccuuck",
        "kccccccccccuuuuk",
        "kccccccccccuuuuk",
        "kcccccccccccuuck",
        "kcccccGcccccccck",
        "kccccGGGccccccck",
        "kcccGGGGGccccGck",
        "kccGGGGGGGccGGGk",
        "kcGGGGGGGGGGGGGk",
        "kGGGGGGGGGGGGGGk",
        "kGGGGGGGGGGGGGGk",
        "kkkkkkkkkkkkkkkk",
        "................",
        "................",
    ],
    "bkbinary": page_with_band('n'),
    "bkoffice": page_with_band('B'),
    "bkjava": page_with_band('r'),
    "bkcss": page_with_glyph([
        ".#..#.....",
        "######....",
        ".#..#.....",
        "######....",
        ".#..#.....",
    ], 'b'),
}

ORDER = ["bkrtn", "bkdir", "bkfile", "bkmovie", "bkhtml", "bkmusic", "bkphp", "bkscript",
         "bkimage", "bkbinary", "bkoffice", "bkjava", "bkcss"]


def png(rows):
    assert len(rows) == 16 and all(len(r) == 16 for r in rows), rows
    raw = b"".join(b"\x00" + b"".join(bytes(PALETTE[c]) for c in r) for r in rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", 16, 16, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def main():
    print("// Generated by tools/make_listing_icons.py: the 16x16 PNG icons of the directory listing,")
    print("// base64 text for data URIs. Edit the drawings there, not the text here.")
    print('#include "server/http/listing_icons.h"')
    print()
    print("namespace kovra {")
    print()
    print("const ListingIcon kListingIcons[kListingIconCount] = {")
    for name in ORDER:
        text = base64.b64encode(png(ICONS[name])).decode()
        print(f'    {{"{name}",')
        for i in range(0, len(text), 96):
            print(f'     "{text[i:i + 96]}"')
        print("    },")
    print("};")
    print()
    print("}  // namespace kovra")


if __name__ == "__main__":
    main()
