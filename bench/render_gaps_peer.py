"""The peer's workload for bench_render_gaps: pandas reads a table of samples with missing
values, and matplotlib's Agg draws it as a line into one PNG at 1280x800, as the `render`
verb draws the same table.

Usage:
  render_gaps_peer.py make DIR       writes the tables into DIR (see TABLES and JUMPS)
  render_gaps_peer.py plot CSV OUT   draws the table CSV into the PNG OUT
"""
import sys

import numpy as np

N = 1000000
# name: (the noise's size, which samples are missing)
TABLES = {
    "whole": (0.02, lambda i, r: np.zeros(N, dtype=bool)),
    "third": (0.02, lambda i, r: i % 3 == 2),
    "scattered": (0.02, lambda i, r: r.random(N) < 1 / 3),
    "noisy": (0.3, lambda i, r: i % 3 == 2),
}


# Lines whose level steps at every gap: a slow wave with noise (8 pixels, or 48 for the
# noisy one), a fifth of the samples single missing values, and the level going up and down
# by the jump (in pixels of the 800-pixel plot, 160 to a unit) at each gap in turn.
# name: (samples, jump in pixels, the noise's size)
JUMPS = {
    f"{tag}-{n // 1000}k": (n, jump, 0.05)
    for n in (125000, 250000, 1000000)
    for tag, jump in (("gaps", 0), ("jump2", 2), ("jump8", 8), ("jump64", 64))
}
JUMPS["noisyjump8-1000k"] = (1000000, 8, 0.3)


def write(path, x, y):
    with open(path, "w") as f:
        f.write("x,y\n")
        f.write("".join(f"{a!r},{'' if b != b else repr(b)}\n" for a, b in zip(x.tolist(), y.tolist())))


def make(d):
    i = np.arange(N)
    x = i / N
    for name, (noise, missing) in TABLES.items():
        r = np.random.default_rng(7)
        y = np.sin(2 * np.pi * 3 * x) + noise * r.standard_normal(N)
        y[missing(i, r)] = np.nan
        write(f"{d}/{name}.csv", x, y)
    for name, (n, jump, noise) in JUMPS.items():
        r = np.random.default_rng(7)
        x = np.arange(n) / n
        y = np.sin(2 * np.pi * 3 * x) + noise * r.standard_normal(n)
        gap = r.random(n) < 0.25
        gap[1:] &= ~gap[:-1]  # single missing values: a fifth of the samples
        y += (np.cumsum(gap) % 2) * jump / 160
        y[gap] = np.nan
        write(f"{d}/{name}.csv", x, y)


def plot(csv, out):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import pandas as pd

    t = pd.read_csv(csv)
    fig = plt.figure(figsize=(12.8, 8.0), dpi=100)
    ax = fig.add_axes([0, 0, 1, 1])
    ax.set_axis_off()
    ax.set_xlim(0, 1)
    ax.set_ylim(-2.5, 2.5)
    ax.plot(t["x"], t["y"], color="#4fb3bf", linewidth=1.5 * 72 / 100)
    fig.savefig(out)


if sys.argv[1] == "make":
    make(sys.argv[2])
else:
    plot(sys.argv[2], sys.argv[3])
