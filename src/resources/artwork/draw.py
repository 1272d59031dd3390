#!/usr/bin/python3
"""Draws Movra's symbol and brand picture.

The glyph is an "M" drawn as one link: a thick polyline whose two feet end in round nodes. Its
geometry lives only here; the script writes both the vector form (.svg) and the rasters (.png) that
the program embeds, so the two cannot drift apart.

  draw.py OUT_DIR          write symbol.svg, symbol.png, brand.svg, brand.png into OUT_DIR
  draw.py --check DIR      exit 1 unless the PNGs in DIR hold exactly the pixels drawn now

Rasterising is plain floating-point arithmetic (coverage from a signed distance), so the pixels
are the same on every machine; Pillow is used only to read and write PNG files.
"""
import math
import os
import sys

try:
    from PIL import Image
except ImportError:
    print("Pillow is not installed (python3-pil)", file=sys.stderr)
    sys.exit(77)  # the test runner's "skipped"

SYMBOL_SIZE = 1024
BRAND_SIZE = 1024

# The glyph in the symbol's 1024-unit square. The tray disc has radius 494 around (512, 512), so
# everything stays within about 370 units of the centre.
GLYPH_POINTS = [(292, 676), (292, 318), (512, 566), (732, 318), (732, 676)]
GLYPH_STROKE = 112  # width of the link, round caps and joins
GLYPH_NODE_RADIUS = 100  # the two nodes at the feet

# Brand picture: a rounded square in the program's blue, darker towards the bottom.
BRAND_INSET = 32
BRAND_CORNER = 224
BRAND_TOP = (34, 139, 230)
BRAND_BOTTOM = (5, 84, 178)
BRAND_GLYPH_SCALE = 0.9  # the glyph relative to the symbol's, with the square as the 1024 units


def segment_distance(px, py, ax, ay, bx, by):
    vx, vy = bx - ax, by - ay
    wx, wy = px - ax, py - ay
    t = (wx * vx + wy * vy) / (vx * vx + vy * vy)
    t = 0.0 if t < 0.0 else 1.0 if t > 1.0 else t
    dx, dy = wx - t * vx, wy - t * vy
    return math.sqrt(dx * dx + dy * dy)


def glyph_distance(x, y, scale, cx, cy):
    """Signed distance (in output pixels) from (x, y) to the glyph scaled by `scale` about the
    symbol's centre and placed at (cx, cy)."""
    # Work in glyph units, then convert back.
    gx = (x - cx) / scale + 512.0
    gy = (y - cy) / scale + 512.0
    best = 1e9
    half = GLYPH_STROKE / 2.0
    for (ax, ay), (bx, by) in zip(GLYPH_POINTS, GLYPH_POINTS[1:]):
        d = segment_distance(gx, gy, ax, ay, bx, by) - half
        if d < best:
            best = d
    for nx, ny in (GLYPH_POINTS[0], GLYPH_POINTS[-1]):
        d = math.hypot(gx - nx, gy - ny) - GLYPH_NODE_RADIUS
        if d < best:
            best = d
    return best * scale


def coverage(signed_distance):
    """Pixel coverage of a shape edge from the signed distance of the pixel centre."""
    c = 0.5 - signed_distance
    return 0.0 if c <= 0.0 else 1.0 if c >= 1.0 else c


def to_byte(value):
    return max(0, min(255, int(math.floor(value * 255.0 + 0.5))))


def glyph_bounds(scale, cx, cy, size):
    """Pixel rows and columns the scaled glyph can touch (with a margin for the edge)."""
    reach = max(GLYPH_STROKE / 2.0, GLYPH_NODE_RADIUS)
    xs = [p[0] for p in GLYPH_POINTS]
    ys = [p[1] for p in GLYPH_POINTS]
    lo_x = (min(xs) - reach - 512.0) * scale + cx - 2
    hi_x = (max(xs) + reach - 512.0) * scale + cx + 2
    lo_y = (min(ys) - reach - 512.0) * scale + cy - 2
    hi_y = (max(ys) + reach - 512.0) * scale + cy + 2
    clamp = lambda v: max(0, min(size, int(v)))
    return clamp(lo_x), clamp(hi_x), clamp(lo_y), clamp(hi_y)


def draw_symbol():
    """The 1024 x 1024 symbol: a white glyph on a transparent background."""
    size = SYMBOL_SIZE
    alpha = bytearray(size * size)
    x0, x1, y0, y1 = glyph_bounds(1.0, 512.0, 512.0, size)
    for y in range(y0, y1):
        for x in range(x0, x1):
            a = to_byte(coverage(glyph_distance(x + 0.5, y + 0.5, 1.0, 512.0, 512.0)))
            alpha[y * size + x] = a
    image = Image.new("RGBA", (size, size), (255, 255, 255, 0))
    image.putalpha(Image.frombytes("L", (size, size), bytes(alpha)))
    return image


def rounded_square_distance(x, y):
    """Signed distance to the brand picture's rounded square."""
    half = BRAND_SIZE / 2.0 - BRAND_INSET
    inner = half - BRAND_CORNER
    qx = abs(x - BRAND_SIZE / 2.0) - inner
    qy = abs(y - BRAND_SIZE / 2.0) - inner
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - BRAND_CORNER


def brand_glyph_scale():
    return (BRAND_SIZE - 2 * BRAND_INSET) / SYMBOL_SIZE * BRAND_GLYPH_SCALE


def draw_brand():
    """The brand picture: the white glyph on a rounded blue square."""
    size = BRAND_SIZE
    scale = brand_glyph_scale()
    data = bytearray(size * size * 4)
    for y in range(size):
        t = (y + 0.5) / size
        base = [BRAND_TOP[i] + (BRAND_BOTTOM[i] - BRAND_TOP[i]) * t for i in range(3)]
        for x in range(size):
            bg = coverage(rounded_square_distance(x + 0.5, y + 0.5))
            if bg == 0.0:
                continue
            fg = coverage(glyph_distance(x + 0.5, y + 0.5, scale, size / 2.0, size / 2.0))
            # White over the gradient, then the square's own coverage as alpha.
            rgb = [base[i] + (255.0 - base[i]) * fg for i in range(3)]
            o = (y * size + x) * 4
            data[o:o + 4] = bytes([to_byte(rgb[0] / 255.0), to_byte(rgb[1] / 255.0),
                                   to_byte(rgb[2] / 255.0), to_byte(bg)])
    return Image.frombytes("RGBA", (size, size), bytes(data))


def glyph_svg_path():
    points = " ".join(f"{x},{y}" for x, y in GLYPH_POINTS)
    (ax, ay), (bx, by) = GLYPH_POINTS[0], GLYPH_POINTS[-1]
    r = GLYPH_NODE_RADIUS
    return (f'<polyline points="{points}" fill="none" stroke="#fff" stroke-width="{GLYPH_STROKE}" '
            f'stroke-linecap="round" stroke-linejoin="round"/>\n'
            f'  <circle cx="{ax}" cy="{ay}" r="{r}" fill="#fff"/>\n'
            f'  <circle cx="{bx}" cy="{by}" r="{r}" fill="#fff"/>')


def symbol_svg():
    return (f'<svg xmlns="http://www.w3.org/2000/svg" width="{SYMBOL_SIZE}" height="{SYMBOL_SIZE}" '
            f'viewBox="0 0 {SYMBOL_SIZE} {SYMBOL_SIZE}">\n'
            f'  <!-- Generated by draw.py: edit the geometry there. -->\n'
            f'  {glyph_svg_path()}\n</svg>\n')


def brand_svg():
    side = BRAND_SIZE - 2 * BRAND_INSET
    scale = brand_glyph_scale()
    top = "#%02x%02x%02x" % BRAND_TOP
    bottom = "#%02x%02x%02x" % BRAND_BOTTOM
    return (f'<svg xmlns="http://www.w3.org/2000/svg" width="{BRAND_SIZE}" height="{BRAND_SIZE}" '
            f'viewBox="0 0 {BRAND_SIZE} {BRAND_SIZE}">\n'
            f'  <!-- Generated by draw.py: edit the geometry there. -->\n'
            f'  <defs><linearGradient id="bg" x1="0" y1="0" x2="0" y2="{BRAND_SIZE}" '
            f'gradientUnits="userSpaceOnUse"><stop offset="0" stop-color="{top}"/>'
            f'<stop offset="1" stop-color="{bottom}"/></linearGradient></defs>\n'
            f'  <rect x="{BRAND_INSET}" y="{BRAND_INSET}" width="{side}" height="{side}" '
            f'rx="{BRAND_CORNER}" fill="url(#bg)"/>\n'
            f'  <g transform="translate({BRAND_SIZE / 2} {BRAND_SIZE / 2}) scale({scale}) '
            f'translate(-512 -512)">\n  {glyph_svg_path()}\n  </g>\n</svg>\n')


def drawings():
    return {"symbol.png": draw_symbol(), "brand.png": draw_brand()}


def write(out_dir):
    os.makedirs(out_dir, exist_ok=True)
    for name, image in drawings().items():
        image.save(os.path.join(out_dir, name), optimize=True)
    for name, text in (("symbol.svg", symbol_svg()), ("brand.svg", brand_svg())):
        with open(os.path.join(out_dir, name), "w", encoding="utf-8") as f:
            f.write(text)


def check(directory):
    stale = []
    for name, image in drawings().items():
        with Image.open(os.path.join(directory, name)) as committed:
            if committed.mode != "RGBA" or committed.size != image.size or \
                    committed.tobytes() != image.tobytes():
                stale.append(name)
    if stale:
        print("out of date (run draw.py again): " + ", ".join(stale))
        return 1
    return 0


def main(argv):
    if len(argv) == 3 and argv[1] == "--check":
        return check(argv[2])
    if len(argv) == 2 and not argv[1].startswith("-"):
        write(argv[1])
        return 0
    print("usage: draw.py OUT_DIR | draw.py --check DIR", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
