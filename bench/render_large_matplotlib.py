"""The peer's workloads for bench_render_large: one PNG at 1280x800 with matplotlib's Agg.

  heat     the 1000 x 1000 field of render_heat_large.qrl shown with imshow (viridis)
  scatter  the 1,000,000 points of render_scatter_large.qrl, coloured per point

Usage: render_large_matplotlib.py NAME OUT.png. Prints one JSON line: the time from the
field's computation to the PNG written, inside Python (its imports excluded), in ms."""
import json
import sys
import time

import matplotlib
import numpy as np

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def main():
    name, out = sys.argv[1], sys.argv[2]
    t = time.perf_counter()
    fig = plt.figure(figsize=(12.8, 8.0), dpi=100)
    ax = fig.add_axes([0.06, 0.06, 0.92, 0.88])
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
