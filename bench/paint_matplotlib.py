"""The peer's workloads for bench_paint: matplotlib's Agg backend on a 1280x800 figure.

- a 10,000-point polyline on axes with 20 tick labels: the median times of
  fig.canvas.draw() and of savefig to PNG, and the PNG's size;
- "million": a 1,000,000-point line, with matplotlib's path simplification (its default);
- "scatter": 100,000 round markers of one size and colour.

Prints one JSON line of median times in milliseconds. Installs python3-matplotlib and
python3-numpy with apt-get when they are missing."""
import json
import os
import subprocess
import sys
import tempfile
import time

try:
    import matplotlib
    import numpy as np
except ImportError:
    subprocess.run(["apt-get", "install", "-y", "-q", "python3-matplotlib", "python3-numpy"],
                   stdout=subprocess.DEVNULL, check=False)
    import matplotlib
    import numpy as np

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def median(xs):
    xs = sorted(xs)
    return xs[len(xs) // 2]


def draw_ms(fig, reps):
    fig.canvas.draw()  # warm the caches, as a running program would have
    times = []
    for _ in range(reps):
        t = time.perf_counter()
        fig.canvas.draw()
        times.append((time.perf_counter() - t) * 1000)
    return median(times)


def figure():
    fig = plt.figure(figsize=(12.8, 8.0), dpi=100)
    ax = fig.add_axes([0.06, 0.06, 0.92, 0.92])
    ax.set_xlim(0, 1)
    ax.set_ylim(0, 1)
    ticks = [i / 9 for i in range(10)]
    ax.set_xticks(ticks)  # 10 labels across and 10 up: 20 axis labels
    ax.set_yticks(ticks)
    return fig, ax


# The same data as bench/paint.cpp.
def wave(n):
    x = np.arange(n) / (n - 1)
    return x, 0.5 + 0.4 * np.sin(40 * x) * np.cos(3 * x)


def main():
    reps = int(sys.argv[1]) if len(sys.argv) > 1 else 15
    out = {}

    fig, ax = figure()
    x, y = wave(10_000)
    # 1.5 pixels at 100 dpi, as the scene draws it.
    ax.plot(x, y, linewidth=1.5 * 72 / 100, antialiased=True)
    out["draw_ms"] = draw_ms(fig, reps)
    saves = []
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "frame.png")
        for _ in range(reps):
            t = time.perf_counter()
            fig.savefig(path, dpi=100)
            saves.append((time.perf_counter() - t) * 1000)
        out["png_bytes"] = os.path.getsize(path)
    out["savefig_ms"] = median(saves)
    plt.close(fig)

    fig, ax = figure()
    x, y = wave(1_000_000)
    ax.plot(x, y, linewidth=1.5 * 72 / 100, antialiased=True)
    out["million_ms"] = draw_ms(fig, max(3, reps // 3))
    plt.close(fig)

    fig, ax = figure()
    i = np.arange(100_000)
    # 4-pixel discs: 2.88 points at 100 dpi.
    ax.plot(np.modf(i * 0.6180339887)[0], np.modf(i * 0.7548776662)[0], "o", markersize=4 * 72 / 100,
            markeredgewidth=0, antialiased=True)
    out["scatter_ms"] = draw_ms(fig, reps)
    plt.close(fig)

    print(json.dumps(out))


if __name__ == "__main__":
    main()
