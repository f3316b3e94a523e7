#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Draws the results of talvex_bench --json as SVG plots, against the number of dongle users N:

  cpu-ratio.svg    talvex's CPU per relayed datagram over the bare forwarder's, per path
  p99-latency.svg  the 99th percentile latency of talvex (solid) and the forwarder (dashed)

Each has a panel per load (paced, flood) and a line per path and kind of peer.

    bench/plot.py RESULTS.json OUT_DIR [--note TEXT]
"""
import argparse
import json
import math
import os
import sys
from xml.sax.saxutils import escape

COLOURS = ["#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e", "#17becf", "#8c564b", "#e377c2",
           "#7f7f7f", "#bcbd22"]
PANEL_W, PANEL_H = 360, 260
LEFT, RIGHT, TOP, BOTTOM = 70, 20, 60, 50
GAP = 40
LEGEND_ROW = 18


def series_name(row):
    name = row["path"]
    if row.get("link_protocol", "XRF") != "XRF":
        name += f" ({row['link_protocol']} links)"
    return name + f", {row.get('user_protocol', 'XRF')} users"


def load(path):
    with open(path, encoding="utf-8") as f:
        rows = json.load(f)
    if not isinstance(rows, list) or not rows:
        raise SystemExit(f"{path}: no results")
    for r in rows:
        for k in ("path", "users", "mode", "program", "cpu_ratio_to_bare", "latency_p99_us"):
            if k not in r:
                raise SystemExit(f"{path}: a result without {k}")
    return rows


def nice_ticks(lo, hi, count=5):
    """Round tick values covering lo..hi on a linear axis."""
    span = hi - lo if hi > lo else 1.0
    step = 10 ** math.floor(math.log10(span / count))
    for m in (1, 2, 2.5, 5, 10):
        if span / (step * m) <= count:
            step *= m
            break
    first = math.floor(lo / step) * step
    ticks, t = [], first
    while t <= hi + step * 1e-9:
        ticks.append(round(t, 10))
        t += step
    return ticks


def fmt(v):
    if v >= 1000:
        return f"{v / 1000:g}k"
    return f"{v:g}"


class Axis:
    def __init__(self, lo, hi, log):
        self.log = log
        if log:
            self.lo, self.hi = math.log10(lo), math.log10(hi)
        else:
            self.lo, self.hi = lo, hi
        if self.hi <= self.lo:
            self.lo, self.hi = self.lo - 0.5, self.hi + 0.5

    def frac(self, v):
        x = math.log10(v) if self.log else v
        return (x - self.lo) / (self.hi - self.lo)


def panel(out, x0, y0, title, xs, yaxis, yticks, ylabel, lines, reference=None):
    """One panel: axes, grid, ticks, the lines (name, colour, dashed, [(n, value)])."""
    # A little room either side, so the first and last points stand clear of the frame.
    xaxis = Axis(min(xs) / 1.5, max(xs) * 1.5, True) if len(xs) > 1 else Axis(xs[0], xs[0], False)
    px = lambda n: x0 + xaxis.frac(n) * PANEL_W
    py = lambda v: y0 + PANEL_H - yaxis.frac(v) * PANEL_H
    out.append(f'<text x="{x0 + PANEL_W / 2}" y="{y0 - 10}" text-anchor="middle" font-weight="bold">{escape(title)}</text>')
    out.append(f'<rect x="{x0}" y="{y0}" width="{PANEL_W}" height="{PANEL_H}" fill="none" stroke="#444"/>')
    for t in yticks:
        y = py(t)
        out.append(f'<line x1="{x0}" y1="{y:.1f}" x2="{x0 + PANEL_W}" y2="{y:.1f}" stroke="#ddd"/>')
        out.append(f'<text x="{x0 - 6}" y="{y + 4:.1f}" text-anchor="end">{fmt(t)}</text>')
    for n in xs:
        x = px(n)
        out.append(f'<line x1="{x:.1f}" y1="{y0}" x2="{x:.1f}" y2="{y0 + PANEL_H}" stroke="#eee"/>')
        out.append(f'<text x="{x:.1f}" y="{y0 + PANEL_H + 16}" text-anchor="middle">{n}</text>')
    out.append(f'<text x="{x0 + PANEL_W / 2}" y="{y0 + PANEL_H + 36}" text-anchor="middle">dongle users N</text>')
    out.append(f'<text transform="translate({x0 - 50},{y0 + PANEL_H / 2}) rotate(-90)" text-anchor="middle">'
               f'{escape(ylabel)}</text>')
    if reference is not None:
        y = py(reference[0])
        out.append(f'<line x1="{x0}" y1="{y:.1f}" x2="{x0 + PANEL_W}" y2="{y:.1f}" stroke="#000" '
                   f'stroke-dasharray="2,3"/>')
        out.append(f'<text x="{x0 + 6}" y="{y + 14:.1f}" text-anchor="start" fill="#000">'
                   f'{escape(reference[1])}</text>')
    for name, colour, dashed, points in lines:
        pts = " ".join(f"{px(n):.1f},{py(v):.1f}" for n, v in points)
        dash = ' stroke-dasharray="6,4"' if dashed else ""
        if len(points) > 1:
            out.append(f'<polyline points="{pts}" fill="none" stroke="{colour}" stroke-width="2"{dash}/>')
        for n, v in points:
            out.append(f'<circle cx="{px(n):.1f}" cy="{py(v):.1f}" r="3" fill="{colour}">'
                       f'<title>{escape(name)}: N={n}, {v:.3g}</title></circle>')


def figure(title, note, modes, names, draw):
    """An SVG of one panel per mode, side by side, and a legend of the series under them."""
    width = LEFT + (len(modes) - 1) * (PANEL_W + GAP + LEFT) + PANEL_W + RIGHT
    legend_h = LEGEND_ROW * ((len(names) + 1) // 2) + 10
    height = TOP + PANEL_H + BOTTOM + legend_h + 20
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
           f'viewBox="0 0 {width} {height}" font-family="sans-serif" font-size="12">',
           f'<rect width="{width}" height="{height}" fill="#fff"/>',
           f'<text x="{width / 2}" y="20" text-anchor="middle" font-size="15" font-weight="bold">{escape(title)}</text>']
    if note:
        out.append(f'<text x="{width / 2}" y="38" text-anchor="middle" fill="#555">{escape(note)}</text>')
    for i, mode in enumerate(modes):
        draw(out, LEFT + i * (PANEL_W + GAP + LEFT), TOP + 10, mode)
    y = TOP + 10 + PANEL_H + BOTTOM + 10
    for i, (name, colour) in enumerate(names):
        x = LEFT + (i % 2) * (width - LEFT) / 2
        yy = y + (i // 2) * LEGEND_ROW
        out.append(f'<line x1="{x}" y1="{yy}" x2="{x + 24}" y2="{yy}" stroke="{colour}" stroke-width="2"/>')
        out.append(f'<text x="{x + 30}" y="{yy + 4}">{escape(name)}</text>')
    out.append("</svg>")
    return "\n".join(out) + "\n"


def plots(rows, note):
    modes = [m for m in ("paced", "flood") if any(r["mode"] == m for r in rows)]
    modes += sorted({r["mode"] for r in rows} - set(modes))
    xs = sorted({int(r["users"]) for r in rows})
    names = []
    for r in rows:
        n = series_name(r)
        if n not in names:
            names.append(n)
    colour = {n: COLOURS[i % len(COLOURS)] for i, n in enumerate(names)}

    def points(program, mode, name, field):
        got = sorted((int(r["users"]), float(r[field])) for r in rows
                     if r["program"] == program and r["mode"] == mode and series_name(r) == name)
        return [(n, v) for n, v in got if v > 0]

    ratios = [float(r["cpu_ratio_to_bare"]) for r in rows if r["program"] == "talvex"]
    top = max([1.0] + ratios) * 1.1
    ratio_axis = Axis(0.0, top, False)

    def draw_ratio(out, x0, y0, mode):
        lines = [(n, colour[n], False, points("talvex", mode, n, "cpu_ratio_to_bare")) for n in names]
        panel(out, x0, y0, f"{mode} load", xs, ratio_axis, nice_ticks(0.0, top), "CPU per datagram, talvex / bare",
              lines, reference=(1.0, "bare forwarder"))

    p99s = [float(r["latency_p99_us"]) / 1000 for r in rows if float(r["latency_p99_us"]) > 0] or [1.0]
    lo = 10 ** math.floor(math.log10(min(p99s)))
    hi = 10 ** math.ceil(math.log10(max(p99s)))
    if hi <= lo:
        hi = lo * 10
    p99_axis = Axis(lo, hi, True)
    decades = [10 ** e for e in range(int(round(math.log10(lo))), int(round(math.log10(hi))) + 1)]

    def draw_p99(out, x0, y0, mode):
        lines = []
        for n in names:
            lines.append((n + ", talvex", colour[n], False,
                          [(u, v / 1000) for u, v in points("talvex", mode, n, "latency_p99_us")]))
            lines.append((n + ", bare", colour[n], True,
                          [(u, v / 1000) for u, v in points("bare", mode, n, "latency_p99_us")]))
        panel(out, x0, y0, f"{mode} load", xs, p99_axis, decades, "p99 latency, ms (log)", lines)

    legend = [(n, colour[n]) for n in names]
    return {
        "cpu-ratio.svg": figure("talvex CPU per relayed datagram, relative to a bare forwarder", note, modes, legend,
                                draw_ratio),
        "p99-latency.svg": figure("99th percentile latency: talvex (solid) and bare forwarder (dashed)", note, modes,
                                  legend, draw_p99),
    }


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("results", help="the file talvex_bench --json wrote")
    p.add_argument("out_dir", help="where the SVG files go")
    p.add_argument("--note", default="", help="a line under the title, e.g. the machine and its load")
    a = p.parse_args()
    rows = load(a.results)
    os.makedirs(a.out_dir, exist_ok=True)
    for name, svg in plots(rows, a.note).items():
        path = os.path.join(a.out_dir, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(svg)
        print(f"wrote {path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
