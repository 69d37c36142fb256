"""The peer's workload for bench_mesh3d: matplotlib's plot_surface of the same 100x100 grid
(rstride = cstride = 1, a colour per grid point from a colour map, black edges) on a
1280x800 figure with the Agg backend. Prints one JSON line with the median time of
fig.canvas.draw() in milliseconds. Installs python3-matplotlib and python3-numpy with
apt-get when they are missing."""
import json
import subprocess
import sys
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


def main():
    reps = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    n = 100
    # The bench's surface: z = exp(-(x^2 + y^2)) cos 2x + 0.3 sin y over [-2, 2]^2.
    u = np.linspace(-2.0, 2.0, n)
    X, Y = np.meshgrid(u, u)
    Z = np.exp(-(X * X + Y * Y)) * np.cos(2 * X) + 0.3 * np.sin(Y)
    colors = matplotlib.colormaps["viridis"]((Z - Z.min()) / (Z.max() - Z.min()))

    fig = plt.figure(figsize=(12.8, 8.0), dpi=100)
    ax = fig.add_axes([0, 0, 1, 1], projection="3d")
    ax.set_axis_off()
    ax.plot_surface(X, Y, Z, rstride=1, cstride=1, facecolors=colors, edgecolor="k", linewidth=0.3)

    fig.canvas.draw()  # warm the caches, as a running program would have
    draws = []
    for _ in range(reps):
        t = time.perf_counter()
        fig.canvas.draw()
        draws.append((time.perf_counter() - t) * 1000)
    if len(sys.argv) > 2:
        fig.savefig(sys.argv[2])
    print(json.dumps({"draw_ms": median(draws), "quads": (n - 1) * (n - 1)}))


main()
