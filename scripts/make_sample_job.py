#!/usr/bin/env python3
"""Writes the demo's sample job: a small engraved and pocketed plate, generated here.

    scripts/make_sample_job.py OUTPUT.nc

A 60 x 40 mm plate of soft material on a CNC router (metric, absolute coordinates, work
origin at the plate's lower-left corner, top surface Z0): a facing pass, a round pocket cut
in rings of arcs over three depths, a rose curve engraved in short segments, four corner
holes pecked with dwells, and the outline chamfered along arcs at the corners. About three
thousand lines; every line is plain ASCII and well under GRBL's 80-character limit.
"""
import math
import sys

SAFE_Z = 3.0
PLATE_W, PLATE_H = 60.0, 40.0
FEED_CUT, FEED_PLUNGE, FEED_ENGRAVE = 1200, 300, 900


def num(value):
    """Shortest fixed text with at most three decimals ("12.5", "0", "-3.125")."""
    text = f"{value:.3f}".rstrip("0").rstrip(".")
    return "0" if text in ("-0", "") else text


class Job:
    def __init__(self):
        self.lines = []

    def add(self, line):
        assert len(line) < 80 and line.isascii(), line
        self.lines.append(line)

    def comment(self, text):
        self.add(f"({text})")

    def rapid(self, x=None, y=None, z=None):
        words = [f"{axis}{num(v)}" for axis, v in (("X", x), ("Y", y), ("Z", z)) if v is not None]
        self.add("G0 " + " ".join(words))

    def cut(self, x=None, y=None, z=None, feed=None):
        words = [f"{axis}{num(v)}" for axis, v in (("X", x), ("Y", y), ("Z", z)) if v is not None]
        if feed is not None:
            words.append(f"F{feed}")
        self.add("G1 " + " ".join(words))

    def arc(self, clockwise, x, y, i, j, feed=None):
        line = f"{'G2' if clockwise else 'G3'} X{num(x)} Y{num(y)} I{num(i)} J{num(j)}"
        self.add(line + (f" F{feed}" if feed is not None else ""))


def header(job):
    job.comment("emberlink demo plate: facing, round pocket, rose engraving, holes, chamfer")
    job.comment(f"stock {num(PLATE_W)} x {num(PLATE_H)} mm, origin lower left, top Z0")
    job.add("G21 G90 G17 G94 ; metric, absolute, XY plane, feed per minute")
    job.add("G54")
    job.rapid(z=SAFE_Z)
    job.add("M3 S12000 ; spindle on")
    job.add("G4 P1.5 ; let the spindle reach speed")


def facing(job, depth=0.3, stepover=2.5, margin=2.0):
    job.comment(f"facing: {num(depth)} mm off the top, {num(stepover)} mm stepover")
    x0, x1 = -margin, PLATE_W + margin
    y = -margin
    job.rapid(x0, y)
    job.cut(z=-depth, feed=FEED_PLUNGE)
    forward = True
    while y <= PLATE_H + margin:
        job.cut(x=x1 if forward else x0, feed=FEED_CUT)
        y += stepover
        if y <= PLATE_H + margin:
            job.cut(y=y)
        forward = not forward
    job.rapid(z=SAFE_Z)


def round_pocket(job, cx=20.0, cy=20.0, radius=14.0, depths=(-1.3, -2.3, -3.3), stepover=1.2):
    job.comment(f"round pocket: R{num(radius)} at X{num(cx)} Y{num(cy)}, rings of arcs")
    for depth in depths:
        job.comment(f"pocket level Z{num(depth)}")
        job.rapid(cx, cy)
        job.cut(z=depth + 0.8, feed=FEED_CUT)
        # Ramp down along a small helix instead of plunging straight in.
        job.add(f"G2 X{num(cx)} Y{num(cy - 1.0)} I0 J-0.5 Z{num(depth)} F{FEED_PLUNGE}")
        rings = [1.0 + k * stepover for k in range(int((radius - 1.0) / stepover) + 1)]
        if radius - rings[-1] > 1e-9:
            rings.append(radius)  # the last ring cuts the wall at its exact radius
        for ring in rings:
            job.cut(cx, cy - ring, feed=FEED_CUT)
            job.arc(True, cx, cy + ring, 0, ring)
            job.arc(True, cx, cy - ring, 0, -ring)
        job.cut(cx, cy)
        job.rapid(z=SAFE_Z)


def rose(job, cx=46.0, cy=20.0, size=9.5, petals=7, segments=2520, depth=-0.4):
    job.comment(f"engraving: {petals}-petal rose, R{num(size)} at X{num(cx)} Y{num(cy)}")
    job.add("M3 S16000")
    points = []
    for step in range(segments + 1):
        # r = cos(k theta) traces every petal once over 0..pi for odd k.
        theta = math.pi * step / segments
        r = size * math.cos(petals * theta)
        points.append((cx + r * math.cos(theta), cy + r * math.sin(theta)))
    job.rapid(*points[0])
    job.cut(z=depth, feed=FEED_PLUNGE)
    job.add(f"F{FEED_ENGRAVE}")
    for x, y in points[1:]:
        job.cut(x, y)
    job.rapid(z=SAFE_Z)
    job.add("M3 S12000")


def corner_holes(job, inset=4.0, depth=-4.0, peck=1.0):
    job.comment(f"corner holes: pecked to Z{num(depth)} in {num(peck)} mm steps")
    for x, y in ((inset, inset), (PLATE_W - inset, inset), (PLATE_W - inset, PLATE_H - inset), (inset, PLATE_H - inset)):
        job.rapid(x, y)
        job.rapid(z=0.5)
        z = 0.0
        while z > depth + 1e-9:
            z = max(z - peck, depth)
            job.cut(z=z, feed=FEED_PLUNGE)
            job.add("G4 P0.2 ; clear chips")
            job.rapid(z=0.5)
        job.rapid(z=SAFE_Z)


def chamfer_outline(job, corner=5.0, depth=-0.6):
    job.comment(f"outline chamfer with R{num(corner)} corners")
    w, h, r = PLATE_W, PLATE_H, corner
    job.rapid(r, 0)
    job.cut(z=depth, feed=FEED_PLUNGE)
    job.cut(w - r, 0, feed=FEED_CUT)
    job.arc(False, w, r, 0, r)
    job.cut(w, h - r)
    job.arc(False, w - r, h, -r, 0)
    job.cut(r, h)
    job.arc(False, 0, h - r, 0, -r)
    job.cut(0, r)
    job.arc(False, r, 0, r, 0)
    job.rapid(z=SAFE_Z)


def footer(job):
    job.comment("done: spindle off, park")
    job.add("M5")
    job.rapid(0, PLATE_H + 10)
    job.add("M2")


def build():
    job = Job()
    header(job)
    facing(job)
    round_pocket(job)
    rose(job)
    corner_holes(job)
    chamfer_outline(job)
    footer(job)
    return job.lines


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    with open(argv[1], "w", encoding="ascii", newline="\n") as out:
        out.write("\n".join(build()) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
