#!/usr/bin/python3
"""The expressions of bench/field_math.cpp run with numpy, beside ours.

    /usr/bin/python3 bench/field_math.py [build/bin/bench_field_math]

Times each expression warm in a loop with numpy and runs the benchmark binary, in alternating
rounds so that a change in the machine's load falls on both sides, and prints the medians over
all rounds with the ratio ours / numpy. numpy is timed twice: under the memory policy our
program sets at start (large freed blocks kept for reuse, as base/heap.cpp does), which is its
best case and the one the ratio is taken against, and under the C library's default policy.
Installs Debian's python3-numpy when it is missing.

Our sums add the samples one by one in storage order (the language fixes that order, so a sum
is the same to the last bit everywhere); numpy sums pairwise, so its sum may differ in the last
bits and is not bound by the latency of one addition after another.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import numpy_peer  # noqa: E402

EXPRESSIONS = [
    # (our benchmark, numpy statement, text)
    # the expressions as a document's bindings, through the evaluator (fused where they chain)
    ("BM_DocSinAxPlusYSquared", "np.sin(x) * 2.0 + y ** 2", "document: sin(x)*2+y^2"),
    ("BM_DocHypot", "np.sqrt(x * x + y * y)", "document: sqrt(x*x+y*y)"),
    ("BM_DocExpNeg", "np.exp(-x)", "document: exp(-x)"),
    # reductions over a chain, whose field the evaluator never builds
    ("BM_DocSumXK", "np.sum(x * k)", "document: sum(x*k)"),
    ("BM_DocMeanSinXPlusY", "np.mean(np.sin(x) + y)", "document: mean(sin(x)+y)"),
    # node by node, each operator called on its operands' values
    ("BM_SinAxPlusYSquared", "np.sin(x) * 2.0 + y ** 2", "sin(x) * 2.0 + y ^ 2"),
    ("BM_Hypot", "np.sqrt(x * x + y * y)", "sqrt(x*x + y*y)"),
    ("BM_ExpNeg", "np.exp(-x)", "exp(-x)"),
    ("BM_Sum", "np.sum(x)", "sum(x)"),
    ("BM_Mean", "np.mean(x)", "mean(x)"),
    ("BM_Min", "np.min(x)", "min(x)"),
    ("BM_Max", "np.max(x)", "max(x)"),
    ("BM_Extent", "(np.min(x[np.isfinite(x)]), np.max(x[np.isfinite(x)]))", "extent(x)"),
]


def make_env():
    import numpy as np

    k = np.arange(1_000_000)
    return {"np": np, "x": np.sin(0.001 * k), "y": np.cos(0.002 * k), "k": 3.0}


# The reductions beside the plain sequential C++ loop that computes the same in the same order.
LOOPS = {"BM_DocSumXK": "BM_LoopSumXK", "BM_DocMeanSinXPlusY": "BM_LoopMeanSinXPlusY"}

if __name__ == "__main__":
    numpy_peer.run(__file__, "bench_field_math", EXPRESSIONS, make_env, LOOPS)
