#!/usr/bin/env python3
"""Draws the six gauge bitmaps of the module and writes its bitmap resource script.

Output (in gauge/resources/): plate.bmp (256), charger_off.bmp (512),
charger_on.bmp (513), dial_face.bmp (768), needle.bmp (1024), bezel.bmp (1280)
and bitmaps.rc, which lists them for language 1033.

Invariants the panel renderer relies on:
  * every file is a BITMAPFILEHEADER, a 40-byte BITMAPINFOHEADER, 8 bits per
    pixel, BI_RGB, biClrUsed = 256 with exactly 256 palette entries, and
    bottom-up rows padded to 4 bytes;
  * palette index 0 is pure black, and pure black means "transparent" in the
    overlay bitmaps (charger images, needle, bezel). No other palette entry of
    any bitmap is pure black (entries no pixel uses are mid grey), so drawn
    dark areas are never see-through;
  * the plate and the dial face are opaque backgrounds (black outside the dial
    circle is simply dark);
  * the needle points right and the centre of its hub's hole, which is
    transparent, is pixel (52, 11) counted from the top left.

Standard library only, and deterministic: the same script writes the same bytes,
so --check can compare the committed files with what it would write.
Edges are anti-aliased from signed distances (coverage = 0.5 - distance,
clamped) and the colours are reduced to a palette by a median cut.
Overlay edges are blended towards the colour they are drawn over (the dial face
for the needle and bezel), since a colour key cannot carry partial opacity.
"""

import argparse
import math
import os
import struct
import sys
import zlib

SCRIPT_DIR = os.path.dirname(os.path.abspath(__file__))
DEFAULT_OUT = os.path.normpath(os.path.join(SCRIPT_DIR, "..", "gauge", "resources"))

BLACK = (0.0, 0.0, 0.0)

# Dial geometry shared by the face, the needle and the bezel.
PIVOT = (151.5, 151.5)          # centre of pixel (151, 151)
FACE_RADIUS = 150.0
BEZEL_INNER = 146.5
BEZEL_RIM_OUTER = 158.0
FACE_COLOUR = (78, 32, 25)      # dark red-brown, centre of the face
FACE_RIM_COLOUR = (50, 19, 15)  # the face darkens towards its edge
SCALE_POINTS = [                # (px, py, volts): where the needle points at each value
    (18, 226, 0.0), (2, 124, 5.0), (52, 34, 10.0), (150, 1, 15.0),
    (247, 34, 20.0), (298, 124, 25.0), (282, 226, 30.0),
]
NEEDLE_HOLE = (52.5, 11.5)      # centre of pixel (52, 11)

# Overlay pixels less opaque than this are left transparent.
OPAQUE_THRESHOLD = 0.35


# ---------------------------------------------------------------- geometry

def clamp01(v):
    return 0.0 if v < 0.0 else 1.0 if v > 1.0 else v


def coverage(distance):
    """Share of a pixel covered by a shape whose signed distance (negative
    inside) at the pixel centre is `distance`."""
    return clamp01(0.5 - distance)


def seg_distance(x, y, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    length2 = dx * dx + dy * dy
    t = 0.0 if length2 == 0.0 else clamp01(((x - ax) * dx + (y - ay) * dy) / length2)
    ex, ey = x - (ax + t * dx), y - (ay + t * dy)
    return math.sqrt(ex * ex + ey * ey)


def sd_circle(cx, cy, r):
    return lambda x, y: math.hypot(x - cx, y - cy) - r


def sd_ring(cx, cy, r_inner, r_outer):
    mid, half = (r_inner + r_outer) / 2.0, (r_outer - r_inner) / 2.0
    return lambda x, y: abs(math.hypot(x - cx, y - cy) - mid) - half


def sd_arc(cx, cy, r, half_width, start, end):
    """Round-capped stroke along the circle of radius r from direction `start`
    clockwise (as seen on the screen) to direction `end`, both unit vectors."""
    a0 = math.atan2(start[1], start[0])
    span = (math.atan2(end[1], end[0]) - a0) % (2 * math.pi)
    ends = [(cx + start[0] * r, cy + start[1] * r), (cx + end[0] * r, cy + end[1] * r)]

    def sd(x, y):
        if (math.atan2(y - cy, x - cx) - a0) % (2 * math.pi) <= span:
            return abs(math.hypot(x - cx, y - cy) - r) - half_width
        return min(math.hypot(x - ex, y - ey) for ex, ey in ends) - half_width
    return sd


def sd_strokes(segments, half_width):
    """Union of round-capped strokes of width 2*half_width along `segments`."""
    def sd(x, y):
        best = min(seg_distance(x, y, *s) for s in segments)
        return best - half_width
    return sd


def sd_polygon(points):
    """Signed distance to a simple polygon (even-odd inside test)."""
    edges = list(zip(points, points[1:] + points[:1]))

    def sd(x, y):
        d = min(seg_distance(x, y, a[0], a[1], b[0], b[1]) for a, b in edges)
        inside = False
        for (ax, ay), (bx, by) in edges:
            if (ay > y) != (by > y) and x < ax + (y - ay) * (bx - ax) / (by - ay):
                inside = not inside
        return -d if inside else d
    return sd


def sd_box(x0, y0, x1, y1):
    def sd(x, y):
        dx = max(x0 - x, x - x1)
        dy = max(y0 - y, y - y1)
        if dx <= 0.0 and dy <= 0.0:
            return max(dx, dy)
        return math.hypot(max(dx, 0.0), max(dy, 0.0))
    return sd


def polyline(points):
    return [(a[0], a[1], b[0], b[1]) for a, b in zip(points, points[1:])]


def arc(cx, cy, rx, ry, a0, a1, steps=14):
    """Points of an elliptic arc, angles in degrees with y pointing down
    (0 = right, 90 = down, 270 = up)."""
    pts = []
    for i in range(steps + 1):
        a = math.radians(a0 + (a1 - a0) * i / steps)
        pts.append((cx + rx * math.cos(a), cy + ry * math.sin(a)))
    return pts


def lerp_colour(a, b, t):
    return (a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t, a[2] + (b[2] - a[2]) * t)


def shade(colour, k):
    return (colour[0] * k, colour[1] * k, colour[2] * k)


LIGHT = (-0.45, -0.6, 0.66)  # from the top left, towards the viewer (x right, y down, z out)


def lambert(nx, ny, nz, ambient=0.35, diffuse=0.75):
    d = nx * LIGHT[0] + ny * LIGHT[1] + nz * LIGHT[2]
    return ambient + diffuse * max(0.0, d)


# ---------------------------------------------------------------- canvas

class Canvas:
    """RGB floats plus an opacity per pixel. `backdrop` is the colour the
    image is expected to be drawn over; partially covered pixels blend
    towards it."""

    def __init__(self, width, height, backdrop=BLACK, opaque=False):
        self.width, self.height = width, height
        self.rgb = [list(backdrop) for _ in range(width * height)]
        self.alpha = [1.0 if opaque else 0.0] * (width * height)
        self.backdrop = backdrop

    def _pixels(self, bbox):
        x0, y0, x1, y1 = bbox
        x0, y0 = max(0, int(math.floor(x0))), max(0, int(math.floor(y0)))
        x1, y1 = min(self.width, int(math.ceil(x1))), min(self.height, int(math.ceil(y1)))
        for py in range(y0, y1):
            for px in range(x0, x1):
                yield px, py, py * self.width + px

    def fill(self, sd, colour, bbox=None):
        """Paints shape `sd`; `colour` is an RGB triple or a function of (x, y)."""
        paint = colour if callable(colour) else (lambda x, y: colour)
        for px, py, i in self._pixels(bbox or (0, 0, self.width, self.height)):
            x, y = px + 0.5, py + 0.5
            c = coverage(sd(x, y))
            if c <= 0.0:
                continue
            col = paint(x, y)
            p = self.rgb[i]
            p[0] += (col[0] - p[0]) * c
            p[1] += (col[1] - p[1]) * c
            p[2] += (col[2] - p[2]) * c
            self.alpha[i] += (1.0 - self.alpha[i]) * c

    def cut(self, sd, bbox=None):
        """Makes shape `sd` transparent again (a hole)."""
        for px, py, i in self._pixels(bbox or (0, 0, self.width, self.height)):
            c = coverage(sd(px + 0.5, py + 0.5))
            if c <= 0.0:
                continue
            self.rgb[i] = list(lerp_colour(self.rgb[i], self.backdrop, c))
            self.alpha[i] *= 1.0 - c

    def pixels(self, transparent_below=OPAQUE_THRESHOLD):
        """Final 8-bit colours, row by row from the top; None = transparent."""
        out = []
        for p, a in zip(self.rgb, self.alpha):
            if a < transparent_below:
                out.append(None)
            else:
                out.append(tuple(min(255, max(0, int(v + 0.5))) for v in p))
        return out


def bbox_around(cx, cy, r):
    return (cx - r - 1, cy - r - 1, cx + r + 1, cy + r + 1)


# ---------------------------------------------------------------- stroke font
# Glyphs are polylines on a 4 x 6 grid (x right, y down, cap height 6).

GLYPHS = {
    "0": [arc(2, 3, 2, 3, 0, 360, 32)],
    "1": [[(0.7, 1.3), (2.2, 0), (2.2, 6)], [(0.9, 6), (3.5, 6)]],
    "2": [arc(2, 1.9, 1.9, 1.9, 180, 390, 18) + [(0.1, 6), (4, 6)]],
    "3": [arc(1.9, 1.55, 1.9, 1.55, 200, 450, 18),
          arc(1.9, 4.4, 2.1, 1.6, 270, 520, 18)],
    "5": [[(3.8, 0), (0.5, 0), (0.2, 2.8)] + arc(1.9, 4.1, 2.1, 1.9, 228, 505, 20)],
    "C": [arc(2.2, 3, 2.2, 3, 318, 42, 26)],
    "G": [arc(2.2, 3, 2.2, 3, 318, 45, 26) + [(4.2, 3.4), (2.4, 3.4)]],
    "H": [[(0, 0), (0, 6)], [(4, 0), (4, 6)], [(0, 3), (4, 3)]],
    "L": [[(0, 0), (0, 6), (3.7, 6)]],
    "O": [arc(2, 3, 2, 3, 0, 360, 32)],
    "S": [arc(2, 1.5, 1.9, 1.5, 330, 90, 16) + arc(2, 4.5, 2.0, 1.5, 270, 510, 16)[1:]],
    "T": [[(0, 0), (4, 0)], [(2, 0), (2, 6)]],
    "V": [[(0, 0), (2, 6), (4, 0)]],
}
GLYPH_WIDTH = {"1": 3.5}
GLYPH_GAP = 1.7


def text_width(text, gap=GLYPH_GAP):
    return sum(GLYPH_WIDTH.get(ch, 4.0) for ch in text) + gap * (len(text) - 1)


def text_segments(text, cx, cy, height, gap=GLYPH_GAP):
    """Strokes of `text` centred on (cx, cy), `height` pixels from the top of
    the strokes' centre lines to their bottom."""
    scale = height / 6.0
    x = cx - text_width(text, gap) * scale / 2.0
    top = cy - height / 2.0
    segments = []
    for ch in text:
        for line in GLYPHS[ch]:
            pts = [(x + px * scale, top + py * scale) for px, py in line]
            segments.extend(polyline(pts))
        x += (GLYPH_WIDTH.get(ch, 4.0) + gap) * scale
    return segments


def draw_text(canvas, text, cx, cy, height, stroke, colour, gap=GLYPH_GAP):
    segs = text_segments(text, cx, cy, height, gap)
    xs = [s[0] for s in segs] + [s[2] for s in segs]
    ys = [s[1] for s in segs] + [s[3] for s in segs]
    pad = stroke + 2
    bbox = (min(xs) - pad, min(ys) - pad, max(xs) + pad, max(ys) + pad)
    canvas.fill(sd_strokes(segs, stroke / 2.0), colour, bbox)
    return segs, bbox


# ---------------------------------------------------------------- the bitmaps

PLATE_SIZE = (50, 25)
PLATE_BLUE_TOP = (30, 52, 112)
PLATE_BLUE_BOTTOM = (18, 32, 76)
PLATE_LIGHT = (104, 134, 200)
PLATE_DARK = (8, 14, 36)


def draw_plate():
    w, h = PLATE_SIZE
    c = Canvas(w, h, opaque=True)
    bevel = 2
    for y in range(h):
        for x in range(w):
            t = y / (h - 1)
            col = lerp_colour(PLATE_BLUE_TOP, PLATE_BLUE_BOTTOM, t)
            left, top, right, bottom = x, y, w - 1 - x, h - 1 - y
            near = min(left, top, right, bottom)
            if near < bevel:
                lit = min(left, top)
                dark = min(right, bottom)
                if lit < dark:
                    col = PLATE_LIGHT if near == 0 else lerp_colour(PLATE_LIGHT, col, 0.45)
                elif dark < lit:
                    col = PLATE_DARK if near == 0 else lerp_colour(PLATE_DARK, col, 0.45)
                else:  # the mitre at the top-right and bottom-left corners
                    col = lerp_colour(PLATE_LIGHT, PLATE_DARK, 0.5)
            elif near == bevel:
                # A faint groove just inside the bevel.
                col = shade(col, 0.82)
            c.rgb[y * w + x] = list(col)
    return c


def draw_charger(lit):
    c = draw_plate()
    w, h = PLATE_SIZE
    cx, cy, height, stroke = w / 2.0, h / 2.0 + 0.3, 11.0, 2.1
    if lit:
        green = (96, 255, 110)
        # A soft glow under the lit letters.
        segs = text_segments("CHG", cx, cy, height)
        glow = sd_strokes(segs, stroke / 2.0 + 2.2)
        c.fill(lambda x, y: glow(x, y) * 0.5, (40, 140, 70), (3, 3, w - 3, h - 3))
        draw_text(c, "CHG", cx, cy, height, stroke, green)
    else:
        # A one-pixel shadow gives the engraved white letters some depth.
        draw_text(c, "CHG", cx + 0.7, cy + 0.7, height, stroke, (10, 16, 40))
        draw_text(c, "CHG", cx, cy, height, stroke, (238, 238, 232))
    return c


def scale_direction(volts):
    """Unit vector from the pivot towards the scale at `volts`, the angle
    interpolated linearly between neighbouring scale points."""
    def angle(i):
        px, py, _ = SCALE_POINTS[i]
        return math.atan2(py + 0.5 - PIVOT[1], px + 0.5 - PIVOT[0])

    for i in range(len(SCALE_POINTS) - 1):
        v0, v1 = SCALE_POINTS[i][2], SCALE_POINTS[i + 1][2]
        if v0 <= volts <= v1:
            a0, a1 = angle(i), angle(i + 1)
            if a1 < a0 - math.pi:
                a1 += 2 * math.pi
            if a1 > a0 + math.pi:
                a1 -= 2 * math.pi
            a = a0 + (a1 - a0) * (volts - v0) / (v1 - v0)
            return math.cos(a), math.sin(a)
    raise ValueError(volts)


def draw_face():
    c = Canvas(302, 302, opaque=True)
    cx, cy = PIVOT

    def face_colour(x, y):
        t = clamp01(math.hypot(x - cx, y - cy) / FACE_RADIUS)
        return lerp_colour(FACE_COLOUR, FACE_RIM_COLOUR, t * t)

    c.fill(sd_circle(cx, cy, FACE_RADIUS), face_colour)

    white = (240, 238, 228)
    # The scale arc along the outer ends of the ticks.
    arc_r = 140.0
    c.fill(sd_arc(cx, cy, arc_r, 0.7, scale_direction(0.0), scale_direction(30.0)), white,
           bbox_around(cx, cy, arc_r + 1))

    for volts in range(31):
        dx, dy = scale_direction(float(volts))
        major = volts % 5 == 0
        r0, half = (113.0, 1.6) if major else (127.0, 0.8)
        seg = (cx + dx * r0, cy + dy * r0, cx + dx * arc_r, cy + dy * arc_r)
        bbox = (min(seg[0], seg[2]) - 3, min(seg[1], seg[3]) - 3,
                max(seg[0], seg[2]) + 3, max(seg[1], seg[3]) + 3)
        c.fill(sd_strokes([seg], half), white, bbox)
        if major:
            label = str(volts)
            fr = 96.0 if len(label) == 1 else 92.0
            draw_text(c, label, cx + dx * fr, cy + dy * fr, 16.0, 2.3, white)

    draw_text(c, "VOLTS", cx, cy + 64, 12.0, 1.9, white, gap=2.4)
    return c


def draw_needle():
    c = Canvas(165, 19, backdrop=FACE_COLOUR)
    hx, hy = NEEDLE_HOLE
    white = (246, 246, 240)
    grey = (150, 150, 158)

    # Tail: a tapered grey bar ending in a round counterweight.
    tail = sd_polygon([(hx, hy - 2.6), (hx - 18, hy - 2.0), (hx - 18, hy + 2.0), (hx, hy + 2.6)])
    c.fill(tail, (118, 118, 126), (20, 0, hx + 1, 19))
    c.fill(sd_circle(hx - 19, hy, 3.4), (126, 126, 134), bbox_around(hx - 19, hy, 3.4))

    # Pointer: a white blade tapering to a sharp tip at the right edge,
    # with a thin shaded edge along its lower side.
    blade = [(hx + 4, hy - 2.7), (157.0, hy - 1.3), (164.8, hy),
             (157.0, hy + 1.3), (hx + 4, hy + 2.7)]
    c.fill(sd_polygon(blade), lambda x, y: white if y < hy + 0.6 else (206, 206, 200),
           (hx, 0, 165, 19))

    # Hub: a dome-shaded grey disc with a darker rim and the hole.
    hub_r = 7.0
    c.fill(sd_circle(hx, hy, hub_r), (64, 64, 70), bbox_around(hx, hy, hub_r))

    def hub_colour(x, y):
        rx, ry = (x - hx) / (hub_r - 1.0), (y - hy) / (hub_r - 1.0)
        rr = min(1.0, rx * rx + ry * ry)
        return shade(grey, lambert(rx, ry, math.sqrt(1.0 - rr), 0.45, 0.85))

    c.fill(sd_circle(hx, hy, hub_r - 1.2), hub_colour, bbox_around(hx, hy, hub_r))
    c.fill(sd_ring(hx, hy, 2.2, 3.2), (72, 72, 80), bbox_around(hx, hy, 3.2))
    c.cut(sd_circle(hx, hy, 2.2), bbox_around(hx, hy, 2.2))
    return c


def draw_bezel():
    c = Canvas(302, 302, backdrop=FACE_COLOUR)
    cx, cy = PIVOT
    body_light, body_dark = (70, 70, 78), (24, 24, 28)

    def body_colour(x, y):
        # A two-pixel bevel on the outer edge: lit on the top and left.
        lit, dark = min(x, y), min(302 - x, 302 - y)
        if min(lit, dark) < 2.0:
            return (100, 100, 110) if lit < dark else (12, 12, 14)
        return lerp_colour(body_light, body_dark, clamp01((x + y) / 604.0))

    # The square body, and the opening through which the face shows.
    c.fill(sd_box(0, 0, 302, 302), body_colour, (0, 0, 302, 302))
    c.cut(sd_circle(cx, cy, BEZEL_INNER), bbox_around(cx, cy, BEZEL_INNER))

    # The rim: a rounded metal ring lit from the top left. Across the ring the
    # surface normal turns from facing the centre to facing outwards.
    metal = (128, 128, 138)

    def rim_colour(x, y):
        dx, dy = x - cx, y - cy
        r = math.hypot(dx, dy)
        t = clamp01((r - BEZEL_INNER) / (BEZEL_RIM_OUTER - BEZEL_INNER))
        ux, uy = dx / r, dy / r
        tilt = -math.cos(math.pi * t)
        nz = math.sin(math.pi * t) + 0.15
        n = math.sqrt(tilt * tilt + nz * nz)
        return shade(metal, lambert(ux * tilt / n, uy * tilt / n, nz / n, 0.3, 0.95))

    rim = sd_ring(cx, cy, BEZEL_INNER, BEZEL_RIM_OUTER)
    c.fill(rim, rim_colour, bbox_around(cx, cy, BEZEL_RIM_OUTER))
    # A dark groove just outside the rim.
    c.fill(sd_ring(cx, cy, BEZEL_RIM_OUTER, BEZEL_RIM_OUTER + 1.6), (16, 16, 19),
           bbox_around(cx, cy, BEZEL_RIM_OUTER + 1.6))

    for (sx, sy), slot_deg in zip([(23.5, 23.5), (278.5, 23.5), (23.5, 278.5), (278.5, 278.5)],
                                  [35.0, 100.0, 160.0, 70.0]):
        draw_screw(c, sx, sy, slot_deg)
    return c


def draw_screw(c, sx, sy, slot_deg, r=10.0):
    # Shadow below and to the right, then the countersunk ring and the head.
    c.fill(sd_circle(sx + 1.4, sy + 1.6, r + 1.0), (14, 14, 16), bbox_around(sx + 1.4, sy + 1.6, r + 1))
    c.fill(sd_circle(sx, sy, r + 1.0), (40, 40, 46), bbox_around(sx, sy, r + 1))
    metal = (176, 176, 184)

    def head_colour(x, y):
        rx, ry = (x - sx) / r, (y - sy) / r
        rr = min(1.0, rx * rx + ry * ry)
        return shade(metal, lambert(rx * 0.7, ry * 0.7, math.sqrt(1.0 - rr * 0.49), 0.25, 0.95))

    c.fill(sd_circle(sx, sy, r - 0.5), head_colour, bbox_around(sx, sy, r))
    a = math.radians(slot_deg)
    dx, dy = math.cos(a) * (r - 2.0), math.sin(a) * (r - 2.0)
    slot = [(sx - dx, sy - dy, sx + dx, sy + dy)]
    # The slot's lit lower edge, then the slot itself.
    c.fill(sd_strokes([(s[0] + 0.8, s[1] + 0.8, s[2] + 0.8, s[3] + 0.8) for s in slot], 1.3),
           (214, 214, 222), bbox_around(sx, sy, r))
    c.fill(sd_strokes(slot, 1.3), (18, 18, 21), bbox_around(sx, sy, r))


# ---------------------------------------------------------------- palette

def median_cut(counts, size):
    """Up to `size` colours for the colour -> count map `counts`: the box of
    colours with the widest channel range (weighted by its pixel count) is
    split at its weighted median until there are `size` boxes."""
    colours = sorted(counts)
    if len(colours) <= size:
        return colours

    def make_box(cols):
        ranges = [max(c[k] for c in cols) - min(c[k] for c in cols) for k in range(3)]
        weight = sum(counts[c] for c in cols)
        return [max(ranges) * math.sqrt(weight), ranges.index(max(ranges)), weight, cols]

    boxes = [make_box(colours)]
    while len(boxes) < size:
        candidates = [(b[0], -i) for i, b in enumerate(boxes) if len(b[3]) > 1]
        if not candidates:
            break
        i = -max(candidates)[1]
        _, k, weight, cols = boxes.pop(i)
        cols.sort(key=lambda c: (c[k], c))
        acc, cut = 0, len(cols) - 1
        for j, col in enumerate(cols):
            acc += counts[col]
            if acc * 2 >= weight:
                cut = min(j + 1, len(cols) - 1)
                break
        boxes[i:i] = [make_box(cols[:cut]), make_box(cols[cut:])]
    result = []
    for _, _, weight, cols in boxes:
        result.append(tuple((sum(c[k] * counts[c] for c in cols) + weight // 2) // weight
                            for k in range(3)))
    return sorted(set(result))


UNUSED_ENTRY = (128, 128, 128)  # fills the palette up to 256; no pixel refers to it


def quantize(pixels):
    """Palette (256 RGB entries, index 0 pure black) and one index per pixel.
    Transparent pixels (None) and pure black ones get index 0; every other
    entry differs from pure black."""
    counts = {}
    for p in pixels:
        if p is not None and p != (0, 0, 0):
            counts[p] = counts.get(p, 0) + 1
    entries = [e if e != (0, 0, 0) else (1, 1, 1) for e in median_cut(counts, 255)]
    palette = [(0, 0, 0)] + entries
    nearest = {}
    for col in counts:
        best, best_d = 1, None
        for i, e in enumerate(entries, start=1):
            d = (col[0] - e[0]) ** 2 + (col[1] - e[1]) ** 2 + (col[2] - e[2]) ** 2
            if best_d is None or d < best_d:
                best, best_d = i, d
                if d == 0:
                    break
        nearest[col] = best
    indices = bytes(0 if p is None or p == (0, 0, 0) else nearest[p] for p in pixels)
    palette += [UNUSED_ENTRY] * (256 - len(palette))
    return palette, indices


# ---------------------------------------------------------------- writers

def bmp_bytes(width, height, palette, indices):
    stride = (width + 3) & ~3
    rows = []
    for y in range(height - 1, -1, -1):  # bottom-up
        row = indices[y * width:(y + 1) * width]
        rows.append(row + b"\0" * (stride - width))
    image = b"".join(rows)
    colours = b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in palette)
    offset = 14 + 40 + len(colours)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 8, 0, len(image),
                       2835, 2835, 256, 0)
    header = struct.pack("<2sIHHI", b"BM", offset + len(image), 0, 0, offset)
    return header + info + colours + image


def png_bytes(width, height, palette, indices, transparent_zero):
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    raw = b"".join(b"\0" + indices[y * width:(y + 1) * width] for y in range(height))
    out = b"\x89PNG\r\n\x1a\n"
    out += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 3, 0, 0, 0))
    out += chunk(b"PLTE", b"".join(struct.pack("BBB", *p) for p in palette))
    if transparent_zero:
        out += chunk(b"tRNS", b"\0")
    out += chunk(b"IDAT", zlib.compress(raw, 9))
    out += chunk(b"IEND", b"")
    return out


def rgb_png_bytes(width, height, rgb):
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    raw = b"".join(b"\0" + bytes(v for p in rgb[y * width:(y + 1) * width] for v in p)
                   for y in range(height))
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


# ---------------------------------------------------------------- assembly

# (resource id, file, drawing routine, black is transparent)
BITMAPS = [
    (256, "plate.bmp", draw_plate, False),
    (512, "charger_off.bmp", lambda: draw_charger(False), True),
    (513, "charger_on.bmp", lambda: draw_charger(True), True),
    (768, "dial_face.bmp", draw_face, False),
    (1024, "needle.bmp", draw_needle, True),
    (1280, "bezel.bmp", draw_bezel, True),
]


def render_all():
    """{resource id: (file name, width, height, palette, indices, overlay)}."""
    images = {}
    for rid, name, draw, overlay in BITMAPS:
        canvas = draw()
        palette, indices = quantize(canvas.pixels())
        images[rid] = (name, canvas.width, canvas.height, palette, indices, overlay)
    return images


def resource_script(images):
    lines = ["// Written by tools/make_bitmaps.py; do not edit.",
             "// The gauge bitmaps; pure black is transparent in 512, 513, 1024 and 1280.",
             "LANGUAGE 9, 1", ""]
    for rid in sorted(images):
        lines.append('%d BITMAP "%s"' % (rid, images[rid][0]))
    return ("\n".join(lines) + "\n").encode("ascii")


def output_files(images):
    files = {"bitmaps.rc": resource_script(images)}
    for name, w, h, palette, indices, _ in images.values():
        files[name] = bmp_bytes(w, h, palette, indices)
    return files


def composite_meter(images, volts):
    """The meter as the panel would draw it: face, bezel, then the needle
    turned about the pivot (nearest sample) to show `volts`."""
    def layer(rid):
        _, w, h, palette, indices, _ = images[rid]
        return w, h, palette, indices

    fw, fh, fpal, fidx = layer(768)
    out = [fpal[i] for i in fidx]
    bw, _, bpal, bidx = layer(1280)
    for i, v in enumerate(bidx):
        if v:
            out[i] = bpal[v]
    nw, nh, npal, nidx = layer(1024)
    dx, dy = scale_direction(volts)
    for y in range(fh):
        for x in range(fw):
            rx, ry = x + 0.5 - PIVOT[0], y + 0.5 - PIVOT[1]
            u = rx * dx + ry * dy + NEEDLE_HOLE[0]
            v = -rx * dy + ry * dx + NEEDLE_HOLE[1]
            if 0 <= u < nw and 0 <= v < nh:
                k = nidx[int(v) * nw + int(u)]
                if k:
                    out[y * fw + x] = npal[k]
    return fw, fh, out


def zoom(width, height, indices, k):
    rows = []
    for y in range(height):
        row = bytes(v for v in indices[y * width:(y + 1) * width] for _ in range(k))
        rows.extend([row] * k)
    return width * k, height * k, b"".join(rows)


def write_previews(images, folder):
    os.makedirs(folder, exist_ok=True)
    for name, w, h, palette, indices, overlay in images.values():
        base = os.path.join(folder, os.path.splitext(name)[0])
        with open(base + ".png", "wb") as f:
            f.write(png_bytes(w, h, palette, indices, overlay))
        if w < 200:  # small ones also four times enlarged, to judge the pixels
            zw, zh, zoomed = zoom(w, h, indices, 4)
            with open(base + "_x4.png", "wb") as f:
                f.write(png_bytes(zw, zh, palette, zoomed, overlay))
    w, h, rgb = composite_meter(images, 24.0)
    with open(os.path.join(folder, "meter_24V.png"), "wb") as f:
        f.write(rgb_png_bytes(w, h, rgb))


def main(argv=None):
    parser = argparse.ArgumentParser(
        description="Draw the gauge bitmaps and write them with their resource script.")
    parser.add_argument("--check", action="store_true",
                        help="write nothing; exit 1 naming every file that differs from what "
                             "would be written")
    parser.add_argument("--preview", metavar="DIR",
                        help="also write a PNG of each bitmap and of the assembled meter to DIR")
    parser.add_argument("--out", metavar="DIR", default=DEFAULT_OUT,
                        help="resource folder (default: gauge/resources of this repository)")
    args = parser.parse_args(argv)

    images = render_all()
    files = output_files(images)
    if args.preview:
        write_previews(images, args.preview)

    if args.check:
        stale = []
        for name in sorted(files):
            path = os.path.join(args.out, name)
            try:
                with open(path, "rb") as f:
                    same = f.read() == files[name]
            except OSError:
                same = False
            if not same:
                stale.append(name)
        if stale:
            print("make_bitmaps: out of date in %s: %s" % (args.out, ", ".join(stale)),
                  file=sys.stderr)
            print("make_bitmaps: run tools/make_bitmaps.py to rewrite them", file=sys.stderr)
            return 1
        return 0

    os.makedirs(args.out, exist_ok=True)
    for name, data in sorted(files.items()):
        with open(os.path.join(args.out, name), "wb") as f:
            f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
