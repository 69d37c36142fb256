#!/usr/bin/python3
"""The field expressions of bench/field_ops.cpp run with numpy, beside ours.

    /usr/bin/python3 bench/field_ops.py [build/bin/bench_field_ops]

Times each expression warm in a loop with numpy and runs the benchmark binary, in alternating
rounds so that a change in the machine's load falls on both sides, and prints the medians over
all rounds with the ratio ours / numpy. numpy is timed
twice: under the memory policy our program sets at start (large freed blocks kept for reuse,
as base/heap.cpp does), which is its best case and the one the ratio is taken against, and
under the C library's default policy, where every large temporary is mapped afresh.
Installs Debian's python3-numpy when it is missing.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import numpy_peer  # noqa: E402

EXPRESSIONS = [
    # (our benchmark, numpy statement, text)
    # the expressions as a document's bindings, through the evaluator (fused where they chain)
    ("BM_DocAxPlusYY", "x * 2.0 + y * y", "document: x * 2.0 + y * y"),
    ("BM_DocGreater", "x > y", "document: x > y"),
    ("BM_DocNegate", "-x", "document: -x"),
    ("BM_DocIntAffine", "i * 3 + 1", "document: i * 3 + 1"),
    # node by node, each operator called on its operands' values
    ("BM_AxPlusYY", "x * 2.0 + y * y", "x * 2.0 + y * y"),
    ("BM_Greater", "x > y", "x > y"),
    ("BM_Negate", "-x", "-x"),
    ("BM_IntAffine", "i * 3 + 1", "i * 3 + 1 (Int)"),
    # single nodes, for reference
    ("BM_NodeFieldTimesNumber", "x * 2.0", "node: x * 2.0"),
    ("BM_NodeFieldPlusField", "x + y", "node: x + y"),
    # x * 2.0 + y * y as one hand-written pass, outside the operators: the fused floor
    ("BM_FusedReference", "x * 2.0 + y * y", "one fused pass (reference)"),
]


def make_env():
    import numpy as np

    k = np.arange(1_000_000)
    return {"x": np.sin(0.001 * k), "y": np.cos(0.002 * k), "i": (k % 1000 - 500).astype(np.int64)}


if __name__ == "__main__":
    numpy_peer.run(__file__, "bench_field_ops", EXPRESSIONS, make_env)
