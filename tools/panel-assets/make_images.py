#!/usr/bin/python3
"""Makes the panel's pictures from data, so they can be rebuilt at will.

  background.png          1027 x 474, a near-black world map: the coastlines
                          of gnuplot's world.dat (Debian package gnuplot-doc)
                          in an equirectangular projection, over a faint
                          graticule.
  Tarnwall-shield-vit.png 600 x 240, transparent: a white shield outline and
                          the product word set in IBM Plex Sans.
  Tarnwall_Logo.ico       the shield badge at 16, 24, 32, 48, 64, 96, 128 and
                          256 pixels.

Needs Debian's python3-pil and gnuplot-doc (tools/panel-assets/packages.txt; not part of the build set-up, since the output is committed). The output
depends only on those inputs and the font in panel/resources/fonts, so running
it again gives the same files; they are committed beside this script.

Usage: make_images.py [OUTPUT_DIR]   (default: panel/resources/images)
"""
import math
import os
import sys

try:
    from PIL import Image, ImageDraw, ImageFilter, ImageFont
except ImportError:  # main() says so, after answering --help, which needs none of it
    Image = ImageDraw = ImageFilter = ImageFont = None

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
WORLD = "/usr/share/doc/gnuplot/examples/world.dat"
FONT = os.path.join(ROOT, "panel", "resources", "fonts", "IBMPlexSans-Regular.ttf")

BACKGROUND_SIZE = (1027, 474)
LOGO_SIZE = (600, 240)
ICON_SIZES = [16, 24, 32, 48, 64, 96, 128, 256]


def read_coastlines(path):
    """world.dat: one 'longitude latitude' pair per line, blank lines between
    the polylines."""
    lines, current = [], []
    with open(path) as f:
        for raw in f:
            parts = raw.split()
            if len(parts) < 2 or raw.lstrip().startswith("#"):
                if len(current) > 1:
                    lines.append(current)
                current = []
                continue
            current.append((float(parts[0]), float(parts[1])))
    if len(current) > 1:
        lines.append(current)
    return lines


def background(out):
    w, h = BACKGROUND_SIZE
    scale = 4  # drawn large and reduced, for smooth lines
    big = Image.new("RGB", (w * scale, h * scale), (9, 9, 10))
    draw = ImageDraw.Draw(big)
    # The whole world, latitude 84..-60 (no Antarctica), with the left edge at
    # longitude -105: the window shows the picture from its top-left corner at
    # its own size, so at 100 % the visible part runs from the Americas over
    # Europe and Africa to East Asia; larger scalings show more of it.
    lat_top, lat_bottom = 84.0, -60.0
    left = -105.0

    def x_of(lon):
        return ((lon - left) % 360.0) / 360.0 * w * scale

    def y_of(lat):
        return (lat_top - lat) / (lat_top - lat_bottom) * h * scale

    for lon in range(-180, 180, 30):
        draw.line([(x_of(lon), y_of(lat_top)), (x_of(lon), y_of(lat_bottom))], fill=(17, 17, 19), width=scale)
    for lat in range(-60, 84, 30):
        draw.line([(0, y_of(lat)), (w * scale, y_of(lat))], fill=(17, 17, 19), width=scale)
    for line in read_coastlines(WORLD):
        # A coast that crosses the picture's edge continues on the other side:
        # split it where consecutive points jump across.
        pieces, current = [], []
        for lon, lat in line:
            point = (x_of(lon), y_of(lat))
            if current and abs(point[0] - current[-1][0]) > w * scale / 2:
                pieces.append(current)
                current = []
            current.append(point)
        pieces.append(current)
        for points in pieces:
            if len(points) > 1:
                draw.line(points, fill=(46, 48, 52), width=2 * scale, joint="curve")
            for x, y in points:
                r = 1.6 * scale
                draw.ellipse([x - r, y - r, x + r, y + r], fill=(62, 66, 72))
    img = big.resize((w, h), Image.LANCZOS)
    img.save(os.path.join(out, "background.png"), optimize=True)


def shield_path(cx, top, width, height, steps=48):
    """Outline of a heater shield: straight top with rounded shoulders, sides
    running down into a point."""
    half = width / 2.0
    pts = []
    shoulder = height * 0.38
    for i in range(steps + 1):  # right side, top to point
        t = i / steps
        y = top + shoulder + t * (height - shoulder)
        x = cx + half * math.cos(t * math.pi / 2) ** 0.8
        pts.append((x, y))
    for i in range(steps + 1):  # left side, point to top
        t = 1 - i / steps
        y = top + shoulder + t * (height - shoulder)
        x = cx - half * math.cos(t * math.pi / 2) ** 0.8
        pts.append((x, y))
    pts.append((cx - half, top + height * 0.08))
    # A shallow notch in the top edge.
    pts.append((cx - half * 0.5, top))
    pts.append((cx, top + height * 0.06))
    pts.append((cx + half * 0.5, top))
    pts.append((cx + half, top + height * 0.08))
    return pts


def draw_shield(draw, cx, top, width, height, stroke, fill=None, outline=(255, 255, 255, 255)):
    pts = shield_path(cx, top, width, height)
    if fill is not None:
        draw.polygon(pts, fill=fill)
    draw.line(pts + [pts[0]], fill=outline, width=stroke, joint="curve")


def logo(out):
    w, h = LOGO_SIZE
    scale = 4
    big = Image.new("RGBA", (w * scale, h * scale), (0, 0, 0, 0))
    draw = ImageDraw.Draw(big)
    draw_shield(draw, cx=110 * scale, top=30 * scale, width=150 * scale, height=180 * scale, stroke=10 * scale)
    # Inner mark: a wall of three courses inside the shield.
    for row, (y, offs) in enumerate([(95, 0), (125, 20), (155, 0)]):
        for k in range(3 - row % 2):
            x0 = (62 + offs + k * 36) * scale
            draw.rectangle([x0, y * scale, x0 + 28 * scale, (y + 20) * scale], fill=(255, 255, 255, 255))
    font = ImageFont.truetype(FONT, 64 * scale)
    draw.text((210 * scale, 120 * scale), "TARNWALL", font=font, fill=(255, 255, 255, 255), anchor="lm")
    img = big.resize((w, h), Image.LANCZOS)
    img.save(os.path.join(out, "Tarnwall-shield-vit.png"), optimize=True)


def icon(out):
    size = 1024
    img = Image.new("RGBA", (size, size), (0, 0, 0, 0))
    draw = ImageDraw.Draw(img)
    draw_shield(draw, cx=size / 2, top=size * 0.06, width=size * 0.78, height=size * 0.88,
                stroke=int(size * 0.06), fill=(13, 13, 13, 255), outline=(255, 255, 255, 255))
    # The running colour of the panel's switch, as a badge in the shield.
    r = size * 0.16
    cx, cy = size / 2, size * 0.46
    draw.ellipse([cx - r, cy - r, cx + r, cy + r], fill=(7, 151, 13, 255))
    frames = [img.resize((s, s), Image.LANCZOS) for s in ICON_SIZES]
    frames[-1].save(os.path.join(out, "Tarnwall_Logo.ico"), format="ICO",
                    sizes=[(s, s) for s in ICON_SIZES], append_images=frames[:-1])


def main():
    args = sys.argv[1:]
    if args == ["--help"]:
        print(__doc__)
        return 0
    if len(args) > 1 or (args and args[0].startswith("-")):
        print("make_images.py: unknown argument " + args[-1], file=sys.stderr)
        print("Usage: make_images.py [OUTPUT_DIR]", file=sys.stderr)
        return 2
    if Image is None:
        print("make_images.py: needs python3-pil (tools/panel-assets/packages.txt)", file=sys.stderr)
        return 1
    out = args[0] if args else os.path.join(ROOT, "panel", "resources", "images")
    os.makedirs(out, exist_ok=True)
    background(out)
    logo(out)
    icon(out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
