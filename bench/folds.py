#!/usr/bin/python3
"""The peers of the folds in bench/folds.cpp, beside ours.

    /usr/bin/python3 bench/folds.py [build/bin/bench_folds]

A fold states a computation step by step; numpy states the same result as whole-array
operations (`np.mean` and `np.var`, `np.histogram`, `np.cumsum`), and a text built piece by
piece is CPython's `+=` in a loop. Times each statement warm and runs the benchmark binary in
alternating rounds (bench/numpy_peer.py), and prints the medians with the ratio ours / peer.
The data (xs, 10^6 Reals; hs, 10^5) exists before the clock runs on both sides.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import numpy_peer  # noqa: E402

TEXT = "s = ''\nfor i in range(n):\n    s += str(i) + ','"

BODIES = [
    # (our benchmark, peer statement, text)
    ("BM_FoldMeanVar", "np.mean(xs); np.var(xs)", "reduce vec(k, mean, m2), 1e6"),
    ("BM_FoldHistogram", "np.histogram(hs, bins=50, range=(-10.0, 10.0))", "histogram reduce, 1e5 x 50"),
    ("BM_FoldCumsum", "np.cumsum(xs)", "fold s + x, 1e6"),
    ("BM_FoldText", "n = 100000\n" + TEXT, "text s + fmt(i) + ',', 1e5"),
    ("BM_FoldText10x", "n = 1000000\n" + TEXT, "the same, 1e6"),
]


def make_env():
    import numpy as np

    i = np.arange(1_000_000)
    return {"np": np, "xs": np.sin(i * 0.37) * 3.0 + i * 0.000001, "hs": np.sin(np.arange(100_000) * 0.73) * 10.0}


if __name__ == "__main__":
    numpy_peer.run(__file__, "bench_folds", BODIES, make_env)
