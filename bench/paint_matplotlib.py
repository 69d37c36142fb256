"""The peer's workload for bench_paint: matplotlib's Agg backend drawing a 10,000-point
polyline with 20 axis labels on a 1280x800 figure. Prints one JSON line with the median
times of fig.canvas.draw() and of savefig to PNG, in milliseconds, and the PNG's size."""
import io
import json
import math
import os
import sys
import tempfile
import time

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def median(xs):
    xs = sorted(xs)
    return xs[len(xs) // 2]


def main():
    reps = int(sys.argv[1]) if len(sys.argv) > 1 else 15
    n = 10_000
    xs = [i / (n - 1) for i in range(n)]
    ys = [0.5 + 0.4 * math.sin(40 * x) * math.cos(3 * x) for x in xs]

    fig = plt.figure(figsize=(12.8, 8.0), dpi=100)
    ax = fig.add_axes([0.06, 0.06, 0.92, 0.92])
    # 1.5 pixels at 100 dpi, as the scene draws it.
    ax.plot(xs, ys, linewidth=1.5 * 72 / 100, antialiased=True)
    ax.set_xlim(0, 1)
    ax.set_ylim(0, 1)
    ticks = [i / 9 for i in range(10)]
    ax.set_xticks(ticks)  # 10 labels across and 10 up: 20 axis labels
    ax.set_yticks(ticks)

    fig.canvas.draw()  # warm the caches, as a running program would have
    draws = []
    for _ in range(reps):
        t = time.perf_counter()
        fig.canvas.draw()
        draws.append((time.perf_counter() - t) * 1000)

    saves = []
    size = 0
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "frame.png")
        for _ in range(reps):
            t = time.perf_counter()
            fig.savefig(path, dpi=100)
            saves.append((time.perf_counter() - t) * 1000)
        size = os.path.getsize(path)
    print(json.dumps({"draw_ms": median(draws), "savefig_ms": median(saves), "png_bytes": size}))


if __name__ == "__main__":
    main()
