"""The peer's workloads for bench_render_large: one PNG at 1280x800 with matplotlib's Agg.

  heat     the 1000 x 1000 field of render_heat_large.qrl shown with imshow (viridis)
  scatter  the 1,000,000 points of render_scatter_large.qrl, coloured per point
  guide    the guide's heat map at 4001 x 4001 (render_heat_guide.qrl): imshow with its
           colour bar, the field computed over broadcast index vectors as numpy users write it
  zoom     the same figure drawn once, then redrawn after each of 12 wheel steps (each zooms
           both axes by 0.8 about a point of the plot, as a wheel step does in the window)

Usage: render_large_matplotlib.py NAME OUT.png [M] (M: the side of guide and zoom, 4000 unless
given). Prints one JSON line: the time from the
field's computation to the PNG written, inside Python (its imports excluded), in ms; for
zoom, "ms" is the median redraw after a step."""
import json
import sys
import time

import matplotlib
import numpy as np

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def guide(fig, out, zoom, m):
    t = time.perf_counter()
    i, j = np.ogrid[0:m + 1, 0:m + 1]
    f = np.sin(j * 0.015) * np.cos(i * 0.012) + 0.3 * np.cos(i * j * 0.00004)
    ax = fig.add_axes([0.06, 0.06, 0.8, 0.88])
    im = ax.imshow(f, cmap="viridis", origin="lower", extent=[0, m, 0, m], aspect="auto")
    fig.colorbar(im, ax=ax)
    if not zoom:
        fig.savefig(out)
        print(json.dumps({"ms": (time.perf_counter() - t) * 1000}))
        return
    fig.canvas.draw()
    steps = []
    for k in range(12):
        x0, x1 = ax.get_xlim()
        y0, y1 = ax.get_ylim()
        cx, cy = x0 + 0.4 * (x1 - x0), y0 + 0.6 * (y1 - y0)
        t = time.perf_counter()
        ax.set_xlim(cx + (x0 - cx) * 0.8, cx + (x1 - cx) * 0.8)
        ax.set_ylim(cy + (y0 - cy) * 0.8, cy + (y1 - cy) * 0.8)
        fig.canvas.draw()
        steps.append((time.perf_counter() - t) * 1000)
    fig.savefig(out)
    print(json.dumps({"ms": sorted(steps)[len(steps) // 2]}))


def main():
    name, out = sys.argv[1], sys.argv[2]
    t = time.perf_counter()
    fig = plt.figure(figsize=(12.8, 8.0), dpi=100)
    ax = fig.add_axes([0.06, 0.06, 0.92, 0.88])
    if name in ("guide", "zoom"):
        guide(fig, out, name == "zoom", int(sys.argv[3]) if len(sys.argv) > 3 else 4000)
        return
    if name == "heat":
        m = 1000
        i, j = np.mgrid[0:m + 1, 0:m + 1]
        f = np.sin(j * 0.015) * np.cos(i * 0.012) + 0.3 * np.cos(i * j * 0.00004)
        ax.imshow(f, cmap="viridis", origin="lower", extent=[0, m, 0, m], aspect="auto")
    else:
        n = 1000000
        k = np.arange(n)
        ax.set_xlim(-1.1, 1.05)
        ax.set_ylim(-1.15, 1.05)
        ax.scatter(np.sin(k * 0.37) * (k / n), np.cos(k * 0.61) * (k / n), c=k / n, cmap="viridis", s=2.25,
                   linewidths=0)
    fig.savefig(out)
    print(json.dumps({"ms": (time.perf_counter() - t) * 1000}))


main()
