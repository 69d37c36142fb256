#!/usr/bin/python3
"""The fiber products of bench/fiber_products.cpp run with numpy, beside ours.

    /usr/bin/python3 bench/fiber_products.py [build/bin/bench_fiber_products]

Times each product warm with numpy (matmul over stacked 3 x 3 matrices, complex multiply,
the three 2 x 2 minors of two stacked 3-vectors, an integer sum), runs the benchmark binary,
and prints the medians with the ratio ours / numpy. Installs Debian's python3-numpy when it
is missing.
"""
import json
import os
import subprocess
import sys
import timeit

PRODUCTS = [
    # (our benchmark, numpy statement, text)
    ("BM_MatProduct", "a33 @ b33", "Mat<3, 3> * Mat<3, 3>"),
    ("BM_ComplexProduct", "za * zb", "Complex * Complex"),
    ("BM_Wedge", "wedge(ua, ub)", "Covector ^ Covector (3)"),
    ("BM_SiteSum", "sa + sb", "Site<2> + Site<2>"),
]
REPEATS = 5


def ensure_numpy():
    try:
        import numpy  # noqa: F401
    except ImportError:
        print("installing python3-numpy", file=sys.stderr)
        subprocess.run(["apt-get", "install", "-y", "python3-numpy"], check=True, stdout=subprocess.DEVNULL)


def numpy_times():
    import numpy as np

    n = 1_000_000
    i = np.arange(n, dtype=np.float64)[:, None]

    def comps(dim, phase):
        return np.sin(i + phase * np.arange(dim))

    def wedge(u, v):
        return np.stack([u[:, 0] * v[:, 1] - u[:, 1] * v[:, 0], u[:, 0] * v[:, 2] - u[:, 2] * v[:, 0],
                         u[:, 1] * v[:, 2] - u[:, 2] * v[:, 1]], axis=1)

    env = {
        "a33": comps(9, 0.5).reshape(n, 3, 3), "b33": comps(9, 0.7).reshape(n, 3, 3),
        "za": comps(2, 0.5).view(np.complex128), "zb": comps(2, 0.7).view(np.complex128),
        "ua": comps(3, 0.5), "ub": comps(3, 0.7),
        "sa": np.round(1000 * comps(2, 0.5)).astype(np.int64), "sb": np.round(1000 * comps(2, 0.7)).astype(np.int64),
        "wedge": wedge,
    }
    return {stmt: sorted(t / 10 * 1e6 for t in timeit.repeat(stmt, globals=env, number=10, repeat=REPEATS))[REPEATS // 2]
            for _, stmt, _ in PRODUCTS}


def our_times(binary):
    run = subprocess.run([binary, f"--benchmark_repetitions={REPEATS}", "--benchmark_format=json"],
                         check=True, capture_output=True, text=True)
    samples = {}
    for b in json.loads(run.stdout)["benchmarks"]:
        if b.get("run_type") == "iteration":
            scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3}[b["time_unit"]]
            samples.setdefault(b["run_name"], []).append(b["real_time"] * scale)
    return {k: sorted(v)[len(v) // 2] for k, v in samples.items()}


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "build", "bin", "bench_fiber_products")
    ensure_numpy()
    theirs = numpy_times()
    ours = our_times(binary)
    print(f"{'product (10^6 sites)':<28}{'ours µs':>10}{'numpy µs':>10}{'ratio':>8}")
    for name, stmt, text in PRODUCTS:
        print(f"{text:<28}{ours[name]:>10.0f}{theirs[stmt]:>10.0f}{ours[name] / theirs[stmt]:>8.2f}")


if __name__ == "__main__":
    main()
