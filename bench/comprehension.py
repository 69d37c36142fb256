#!/usr/bin/python3
"""numpy's elementwise form of the comprehension bodies in bench/comprehension.cpp, beside ours.

    /usr/bin/python3 bench/comprehension.py [build/bin/bench_comprehension]

A comprehension states a field site by site; numpy states the same field as whole-array
operations, which is the fastest way a Python user computes it. Times each statement warm
with numpy and runs the benchmark binary in alternating rounds (bench/numpy_peer.py), and
prints the medians with the ratio ours / numpy. Installs Debian's python3-numpy when it is
missing.

The fields a body walks or reads (xs, ys, z) exist before the clock runs on both sides. numpy
sums pairwise, while the `reduce` adds one step after another as the language fixes it.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import numpy_peer  # noqa: E402

BODIES = [
    # (our benchmark, numpy statement, text)
    ("BM_RangeAffine", "np.arange(n) * 0.5 + 1.0", "for i in 0..n { i*0.5+1 }"),
    ("BM_BoxAffine", "np.add.outer(np.arange(1000) * 0.5, np.arange(1000) * 0.25)",
     "for (i,j) in box { i*0.5+j*0.25 }"),
    ("BM_RangeSin", "np.sin(np.arange(n) * 0.5)", "for i in 0..n { sin(i*0.5) }"),
    ("BM_RangeSinCos", "i = np.arange(n); np.sin(i * 0.5) * np.cos(i * 0.25)",
     "... { sin(i*0.5)*cos(i*0.25) }"),
    ("BM_FieldSinCos", "np.sin(xs) * np.cos(xs)", "for x in xs { sin(x)*cos(x) }"),
    ("BM_LockstepSelect", "np.where(xs > ys, xs * ys, np.sin(xs))", "for [x,y] .. { if x>y .. }"),
    ("BM_BoxGather", "z * 2.0 + 1.0", "for (i,j) in box { z[i,j]*2+1 }"),
    ("BM_RangeVec", "i = np.arange(n) * 0.001; np.stack([np.cos(i), np.sin(i)], axis=-1)",
     "... { vec(cos(..), sin(..)) }"),
    ("BM_RangeSinNodeByNode", "np.sin(np.arange(n) * 0.5)", "sin(i*0.5), node by node"),
    ("BM_FieldSinCosNodeByNode", "np.sin(xs) * np.cos(xs)", "sin(x)*cos(x), node by node"),
    ("BM_ReduceScalar", "np.sum(np.arange(n) * 0.5)", "reduce s + x*0.5"),
]


def make_env():
    import numpy as np

    n = 1_000_000
    i = np.arange(n)
    ii, jj = np.indices((1000, 1000))
    return {"np": np, "n": n, "xs": i * 0.000001, "ys": 1.0 - i * 0.000001, "z": ii * 0.5 - jj * 0.25}


if __name__ == "__main__":
    numpy_peer.run(__file__, "bench_comprehension", BODIES, make_env)
