"""The peer's workloads for bench_render: matplotlib's Agg backend, 1280x800.

- "png": an animated 10,000-point line on axes with tick labels and a title, the line's data
  updated and the reused figure saved with savefig, 100 frames to PNG files;
- "raw": the same loop drawing the canvas and writing its RGBA buffer to the null device.

With the argument "small PATH" it instead writes one small line plot (640x480) to PATH: the
start-up workload, timed from outside as a whole process.

Prints one JSON line of frames per second. Installs python3-matplotlib and python3-numpy
with apt-get when they are missing."""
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


def small(path):
    xs = np.arange(100) / 99.0
    fig = plt.figure(figsize=(6.4, 4.8), dpi=100)
    ax = fig.add_axes([0.06, 0.06, 0.92, 0.92])
    ax.plot(xs, xs * xs, linewidth=1.5)
    fig.savefig(path)


def animated(frames, sink):
    x = np.arange(10000) / 9999.0
    fig = plt.figure(figsize=(12.8, 8.0), dpi=100)
    ax = fig.add_axes([0.06, 0.06, 0.92, 0.88])
    ax.set_xlim(-0.06, 1.02)
    ax.set_ylim(-0.07, 1.02)
    ticks = [i / 9 for i in range(10)]
    ax.set_xticks(ticks)
    ax.set_yticks(ticks)
    ax.grid(True)
    (line,) = ax.plot(x, 0.5 + 0.4 * np.sin(40 * x) * np.cos(3 * x), linewidth=1.5)
    title = ax.set_title("phase 0.0")
    start = time.perf_counter()
    for k in range(frames):
        phase = 0.1 * k
        line.set_ydata(0.5 + 0.4 * np.sin(40 * x + phase) * np.cos(3 * x))
        title.set_text("phase %.1f" % phase)
        sink(fig, k)
    return frames / (time.perf_counter() - start)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "small":
        small(sys.argv[2])
        return
    frames = 100
    with tempfile.TemporaryDirectory() as d:
        png = animated(frames, lambda fig, k: fig.savefig(os.path.join(d, "frame-%06d.png" % k)))
    with open(os.devnull, "wb") as null:
        def raw_sink(fig, k):
            fig.canvas.draw()
            null.write(bytes(fig.canvas.buffer_rgba()))
        raw = animated(frames, raw_sink)
    print(json.dumps({"png_fps": png, "raw_fps": raw}))


main()
