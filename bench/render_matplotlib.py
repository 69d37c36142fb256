"""The peer's workloads for bench_render: matplotlib's Agg backend, 1280x800.

- "png": an animated 10,000-point line on axes with tick labels and a title, the line's data
  updated and the reused figure saved with savefig, 100 frames to PNG files;
- "raw": the same loop drawing the canvas and writing its RGBA buffer to the null device.

With the argument "small PATH" it instead writes one small line plot (640x480) to PATH: the
start-up workload, timed from outside as a whole process.

With "WORKLOAD FRAMES [WxH]" it runs one loop of the render benchmark's documents
(bench/render_*.qrl) on a reused figure, drawing each frame and writing its RGBA buffer to
standard output, and prints {"fps": ...} on standard error; the whole process is what
`glimmerview render DOC --frames FRAMES --stdout` is compared with:
  comp       the 10,000-point line of render_comp.qrl
  dashboard  its four plots, two by two (render_dashboard.qrl)
  heat       a 200 x 200 field shown with imshow, changed every frame (render_heat.qrl)
  scatter    100,000 points coloured per point, moved every frame (render_scatter.qrl)
  bindings   2,000 values computed every frame, two of them shown (render_bindings.qrl)

Prints one JSON line of frames per second. Installs python3-matplotlib and python3-numpy
with apt-get when they are missing."""
import json
import math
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


def line_axes(ax, ticks):
    ax.set_xlim(-0.06, 1.02)
    ax.set_ylim(-0.07, 1.02)
    ax.set_xticks(ticks)
    ax.set_yticks(ticks)
    ax.grid(True)


def workload(name, size):
    """The figure of a workload and a function that moves it to frame k."""
    w, h = size
    fig = plt.figure(figsize=(w / 100, h / 100), dpi=100)
    if name == "comp":
        x = np.arange(10000) / 9999.0
        ax = fig.add_axes([0.06, 0.06, 0.92, 0.88])
        line_axes(ax, [i / 9 for i in range(10)])
        (line,) = ax.plot(x, x, linewidth=1.5)
        title = ax.set_title("")

        def step(phase):
            line.set_ydata(0.5 + 0.4 * np.sin(40 * x + phase) * np.cos(3 * x))
            title.set_text("phase %.1f" % phase)
        return fig, step
    if name == "dashboard":
        x = np.arange(10000) / 9999.0
        axes = fig.subplots(2, 2)
        lines = []
        for ax in axes.flat:
            line_axes(ax, [i / 4 for i in range(5)])
            lines.append(ax.plot(x, x, linewidth=1.5)[0])
        title = fig.suptitle("")

        def step(phase):
            lines[0].set_ydata(0.5 + 0.4 * np.sin(40 * x + phase) * np.cos(3 * x))
            lines[1].set_ydata(0.5 + 0.4 * np.sin(25 * x - phase) * np.cos(5 * x))
            lines[2].set_ydata(0.5 + 0.3 * np.sin(60 * x + 2 * phase))
            lines[3].set_ydata(0.5 + 0.4 * np.cos(10 * x + phase) * np.sin(7 * x))
            title.set_text("phase %.1f" % phase)
        return fig, step
    if name == "heat":
        m = 200
        step_ = 6.0 / m
        i, j = np.mgrid[0:m + 1, 0:m + 1]
        ax = fig.add_axes([0.06, 0.06, 0.92, 0.88])
        image = ax.imshow(np.zeros((m + 1, m + 1)), cmap="viridis", vmin=-1, vmax=1, origin="lower",
                          extent=[0, 6, 0, 6])
        title = ax.set_title("")

        def step(phase):
            image.set_data(np.sin(j * step_ * 1.3 + phase) * np.cos(i * step_))
            title.set_text("phase %.1f" % phase)
        return fig, step
    if name == "scatter":
        n = 100000
        i = np.arange(n)
        ax = fig.add_axes([0.06, 0.06, 0.92, 0.88])
        ax.set_xlim(-1.1, 1.05)
        ax.set_ylim(-1.15, 1.05)
        dots = ax.scatter(np.zeros(n), np.zeros(n), c=i / n, cmap="viridis", s=2.25, linewidths=0)
        title = ax.set_title("")
        ys = np.cos(i * 0.61) * (i / n)

        def step(phase):
            dots.set_offsets(np.column_stack([np.sin(i * 0.37 + phase) * (i / n), ys]))
            title.set_text("phase %.1f" % phase)
        return fig, step
    if name == "bindings":
        ax = fig.add_axes([0.06, 0.06, 0.92, 0.88])
        ax.set_xlim(-0.05, 1.05)
        ax.set_ylim(-1.1, 1.1)
        (line,) = ax.plot([0.0, 1.0], [0.0, 0.0], linewidth=1.5)
        title = ax.set_title("")

        def step(phase):
            b = [math.sin(phase + k / 1000) for k in range(2000)]
            line.set_ydata([b[0], b[1999]])
            title.set_text("b0 %.3f, b1999 %.3f" % (b[0], b[1999]))
        return fig, step
    raise SystemExit("unknown workload " + name)


def loop(name, frames, size):
    fig, step = workload(name, size)
    out = sys.stdout.buffer
    start = time.perf_counter()
    for k in range(frames):
        step(0.1 * k)
        fig.canvas.draw()
        out.write(bytes(fig.canvas.buffer_rgba()))
    out.flush()
    return frames / (time.perf_counter() - start)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "small":
        small(sys.argv[2])
        return
    if len(sys.argv) in (3, 4):
        size = (1280, 800)
        if len(sys.argv) == 4:
            w, h = sys.argv[3].lower().split("x")
            size = (int(w), int(h))
        fps = loop(sys.argv[1], int(sys.argv[2]), size)
        print(json.dumps({"fps": fps}), file=sys.stderr)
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
