#!/usr/bin/env python3
"""Draws where a taggant lies in its file, as SVG, from the file's JSON line.

    taggant --anchor ROOT -i FILE --json - | scripts/draw-taggant-layout.py > layout.svg

The picture is drawn from the offsets the analyzer reports, so that the one
in docs/ stays true: the demo's test draws it again from a fresh demo file
and compares. Nothing in it depends on the demo's keys (the CMS length does,
and is left out).

Rows: the file to scale, with the bytes the full-file hash compares shaded,
the container, the entry-point stub and the bytes left out of the hash
marked; the hash map's ranges on the same scale; and the container opened
up: its header, the CMS that carries the signed blob, the zero padding and
the footer.
"""

import json
import os
import sys
from xml.sax.saxutils import escape

WIDTH = 960
LEFT = 150
RIGHT = 900
BAR = 26

COLOURS = {
    "file": "#e6e6e6",
    "full": "#9ecae1",
    "map": "#a1d99b",
    "container": "#fdae6b",
    "left_out": "#d62728",
    "stub": "#6a3d9a",
    "ink": "#222222",
}


def hex_offset(value):
    return "0x%X" % value


class Svg:
    def __init__(self):
        self.items = []

    def rect(self, x, y, w, h, fill, stroke=None, opacity=None):
        extra = ""
        if stroke:
            extra += ' stroke="%s" stroke-width="1"' % stroke
        if opacity is not None:
            extra += ' fill-opacity="%s"' % opacity
        self.items.append(
            '<rect x="%.1f" y="%.1f" width="%.1f" height="%.1f" fill="%s"%s/>' % (x, y, max(w, 0.8), h, fill, extra)
        )

    def line(self, x1, y1, x2, y2, colour, dash=False):
        style = ' stroke-dasharray="3,3"' if dash else ""
        self.items.append(
            '<line x1="%.1f" y1="%.1f" x2="%.1f" y2="%.1f" stroke="%s" stroke-width="1"%s/>'
            % (x1, y1, x2, y2, colour, style)
        )

    def text(self, x, y, content, anchor="start", size=12, weight=None):
        extra = ' font-weight="%s"' % weight if weight else ""
        self.items.append(
            '<text x="%.1f" y="%.1f" font-size="%d" text-anchor="%s"%s>%s</text>'
            % (x, y, size, anchor, extra, escape(content))
        )

    def render(self, height):
        head = (
            '<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d" '
            'font-family="DejaVu Sans, Arial, sans-serif" fill="%s">' % (WIDTH, height, WIDTH, height, COLOURS["ink"])
        )
        return "\n".join([head, '<rect width="100%" height="100%" fill="white"/>'] + self.items + ["</svg>"]) + "\n"


def gaps(ranges, start, end):
    """The parts of [start, end) that no range covers."""
    found = []
    at = start
    for r in ranges:
        if r["offset"] > at:
            found.append((at, min(r["offset"], end)))
        at = max(at, r["offset"] + r["length"])
    if at < end:
        found.append((at, end))
    return [(a, b) for a, b in found if a < b]


def draw(line):
    record = json.loads(line)
    taggant = record.get("taggant")
    if not taggant or not taggant.get("location"):
        raise SystemExit("draw-taggant-layout: the line holds no taggant: " + record.get("path", "?"))
    where = taggant["location"]
    size = record["size"]
    container = where["container"]
    c_start, c_end = container["offset"], container["offset"] + container["length"]
    scale = (RIGHT - LEFT) / float(size)

    def x(offset):
        return LEFT + offset * scale

    svg = Svg()
    name = os.path.basename(record["path"])
    svg.text(20, 28, "Where the taggant lies in %s (%d bytes, offsets in hexadecimal)" % (name, size), size=15,
             weight="bold")

    # Row 1: the file, the full-file hash, the container, the stub and the
    # bytes the hash leaves out.
    y1 = 70
    svg.text(20, y1 + 17, "file")
    svg.rect(LEFT, y1, RIGHT - LEFT, BAR, COLOURS["file"], stroke=COLOURS["ink"])
    full = where["full_file_hash_ranges"] or []
    for r in full:
        svg.rect(x(r["offset"]), y1, r["length"] * scale, BAR, COLOURS["full"])
    svg.rect(x(c_start), y1, container["length"] * scale, BAR, COLOURS["container"], stroke=COLOURS["ink"])
    svg.text((x(c_start) + x(c_end)) / 2, y1 + 17, "container (%s)" % container["placement"], anchor="middle")
    svg.text(LEFT, y1 + BAR + 14, "0", anchor="middle", size=10)
    svg.text(x(c_start), y1 + BAR + 14, hex_offset(c_start), anchor="middle", size=10)
    svg.text(RIGHT, y1 + BAR + 14, hex_offset(size), anchor="end", size=10)
    if c_end < size:
        # Below the file's end when the two would overlap.
        crowded = x(size) - x(c_end) < 60
        svg.text(x(c_end), y1 + BAR + (26 if crowded else 14), hex_offset(c_end), anchor="middle", size=10)

    stub = where["stub_offset"]
    svg.line(x(stub), y1 - 14, x(stub), y1 + BAR, COLOURS["stub"])
    svg.text(x(stub) + 4, y1 - 16, "entry-point stub at %s: EB 08, then %s" % (hex_offset(stub), hex_offset(c_start)),
             size=11)

    left_out = [g for g in gaps(full, 0, size) if not (g[0] >= c_start and g[1] <= c_end)]
    label_y = y1 + BAR + 30
    for a, b in left_out:
        svg.line(x(a), y1, x(a), label_y - 10, COLOURS["left_out"])
        svg.rect(x(a) - 1, y1, max((b - a) * scale, 2), BAR, COLOURS["left_out"])
        svg.text(x(a) + 6, label_y, "not hashed: %s-%s (%d bytes)" % (hex_offset(a), hex_offset(b - 1), b - a),
                 size=10)
        label_y += 14

    # Row 2: the container opened up, schematic widths.
    y3 = max(label_y + 20, y1 + 100)
    svg.line(x(c_start), y1 + BAR + 18, LEFT, y3, COLOURS["ink"], dash=True)
    svg.line(x(c_end), y1 + BAR + 18, RIGHT, y3, COLOURS["ink"], dash=True)
    parts = [
        ("header", 0.16, COLOURS["container"], ["TAGG, length %s," % hex_offset(container["length"]),
                                               "CMS length, version"]),
        ("CMS SignedData at %s" % hex_offset(where["cms"]["offset"]), 0.50, "#fee6ce",
         ["content: the blob (packer fields, full-file", "hash record, hash-map record) and the",
          "time stamp, if any; signed by the User key"]),
        ("zero padding", 0.20, "#ffffff", ["at least one byte"]),
        ("footer", 0.14, COLOURS["container"], ["00 00 ANTS"]),
    ]
    at = LEFT
    height = 78
    for title, share, fill, lines in parts:
        w = (RIGHT - LEFT) * share
        svg.rect(at, y3, w, height, fill, stroke=COLOURS["ink"])
        svg.text(at + 6, y3 + 16, title, size=12, weight="bold")
        for i, text in enumerate(lines):
            svg.text(at + 6, y3 + 32 + 14 * i, text, size=10)
        at += w
    svg.text(20, y3 + 16, "container")

    # Row 3: the hash map on the file's scale.
    y2 = y3 + height + 40
    svg.text(20, y2 + 17, "hash map")
    svg.rect(LEFT, y2, RIGHT - LEFT, BAR, COLOURS["file"], stroke=COLOURS["ink"])
    mapped = where["hash_map_ranges"]
    if mapped is None:
        svg.text((LEFT + RIGHT) / 2, y2 + 17, "none in this taggant", anchor="middle")
    else:
        for i, r in enumerate(mapped):
            svg.rect(x(r["offset"]), y2, r["length"] * scale, BAR, COLOURS["map"], stroke=COLOURS["ink"])
            end = r["offset"] + r["length"]
            svg.text(x(r["offset"]) + 2, y2 + BAR + 14 + 12 * (i % 2),
                     "%s-%s" % (hex_offset(r["offset"]), hex_offset(end - 1)), size=10)

    # Legend, two to a line.
    y4 = y2 + BAR + 60
    legend = [
        (COLOURS["full"], "compared by the full-file hash"),
        (COLOURS["map"], "covered by the hash map"),
        (COLOURS["container"], "taggant container (not hashed)"),
        (COLOURS["left_out"], "left out on purpose (CheckSum, security entry)"),
    ]
    for i, (fill, text) in enumerate(legend):
        at = LEFT + (i % 2) * 380
        y = y4 + (i // 2) * 20
        svg.rect(at, y - 10, 12, 12, fill, stroke=COLOURS["ink"])
        svg.text(at + 18, y, text, size=11)
    return svg.render(y4 + 40)


def main():
    source = open(sys.argv[1], encoding="utf-8") if len(sys.argv) > 1 and sys.argv[1] != "-" else sys.stdin
    lines = [line for line in source if line.strip()]
    if len(lines) != 1:
        raise SystemExit("draw-taggant-layout: give exactly one JSON line, got %d" % len(lines))
    sys.stdout.write(draw(lines[0]))


if __name__ == "__main__":
    main()
