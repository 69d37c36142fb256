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
import json
import os
import subprocess
import sys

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
ROUNDS = 5
REPEATS = 5
# The program's own policy (base/heap.cpp): blocks up to 32 MiB come from the heap, and
# up to 64 MiB of free memory at its top is kept.
KEEP_FREED = {"MALLOC_MMAP_THRESHOLD_": str(32 << 20), "MALLOC_TRIM_THRESHOLD_": str(64 << 20)}


def ensure_numpy():
    try:
        import numpy  # noqa: F401
    except ImportError:
        print("installing python3-numpy", file=sys.stderr)
        subprocess.run(["apt-get", "install", "-y", "python3-numpy"], check=True, stdout=subprocess.DEVNULL)


def time_numpy():
    """Child mode: prints {statement: median microseconds} as JSON."""
    import timeit

    import numpy as np

    n = 1_000_000
    k = np.arange(n)
    env = {"x": np.sin(0.001 * k), "y": np.cos(0.002 * k), "i": (k % 1000 - 500).astype(np.int64)}
    out = {}
    for stmt in dict.fromkeys(stmt for _, stmt, _ in EXPRESSIONS):
        out[stmt] = [t / 20 * 1e6 for t in timeit.repeat(stmt, globals=env, number=20, repeat=REPEATS)]
    print(json.dumps(out))


def numpy_samples(policy):
    env = dict(os.environ)
    for key in KEEP_FREED:
        env.pop(key, None)
    env.update(policy)
    child = subprocess.run([sys.executable, __file__, "--numpy-child"], env=env, check=True,
                           capture_output=True, text=True)
    return json.loads(child.stdout)


def our_samples(binary):
    names = "|".join(name for name, _, _ in EXPRESSIONS)
    run = subprocess.run([binary, f"--benchmark_filter=^({names})$", f"--benchmark_repetitions={REPEATS}",
                          "--benchmark_format=json"],
                         check=True, capture_output=True, text=True)
    out = {}
    for b in json.loads(run.stdout)["benchmarks"]:
        if b.get("run_type") == "iteration":
            scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3}[b["time_unit"]]
            out.setdefault(b["run_name"], []).append(b["real_time"] * scale)
    return out


def median(xs):
    xs = sorted(xs)
    return xs[len(xs) // 2]


def gather(into, samples):
    for key, xs in samples.items():
        into.setdefault(key, []).extend(xs)


def main():
    if "--numpy-child" in sys.argv:
        time_numpy()
        return
    here = os.path.dirname(os.path.abspath(__file__))
    binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "build", "bin", "bench_field_ops")
    ensure_numpy()
    best, ours, plain = {}, {}, {}
    for _ in range(ROUNDS):
        gather(best, numpy_samples(KEEP_FREED))
        gather(ours, our_samples(binary))
        gather(plain, numpy_samples({}))
    best = {k: median(v) for k, v in best.items()}
    ours = {k: median(v) for k, v in ours.items()}
    plain = {k: median(v) for k, v in plain.items()}
    print(f"{'expression (10^6 sites)':<30}{'ours µs':>10}{'numpy µs':>10}{'ratio':>8}{'numpy, default heap µs':>25}")
    for name, stmt, text in EXPRESSIONS:
        print(f"{text:<30}{ours[name]:>10.0f}{best[stmt]:>10.0f}{ours[name] / best[stmt]:>8.2f}{plain[stmt]:>25.0f}")


if __name__ == "__main__":
    main()
