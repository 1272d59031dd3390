#!/usr/bin/python3
"""Reads an icon file with Pillow and prints what it sees, one image a line:
  <width> <height> <format> <mode> <r>,<g>,<b>
where the colour is the most frequent fully opaque one. Exits 77 when Pillow is missing."""
import sys

try:
    from PIL import Image
except ImportError:
    sys.exit(77)

with Image.open(sys.argv[1]) as icon:
    if icon.format != "ICO":
        sys.exit("not an icon file: " + str(icon.format))
    print("count", len(icon.ico.entry))
    for size in sorted(icon.ico.sizes()):
        image = icon.ico.getimage(size)
        fmt = image.format
        rgba = image.convert("RGBA")
        colours = [(n, c[:3]) for n, c in rgba.getcolors(rgba.width * rgba.height) if c[3] == 255]
        best = max(colours)[1]
        print(rgba.width, rgba.height, fmt, image.mode, ",".join(str(v) for v in best))
