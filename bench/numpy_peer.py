"""What the field benchmarks' numpy peers share: numpy timed warm in a child process under
two memory policies, our benchmark binary run in alternating rounds, and the medians printed
with the ratio ours / numpy. numpy is timed under the memory policy our program sets at start
(large freed blocks kept for reuse, as base/heap.cpp does), which is its best case and the one
the ratio is taken against, and under the C library's default policy, where every large
temporary is mapped afresh. Installs Debian's python3-numpy when it is missing.

BENCH_ONLY=REGEX in the environment keeps the rows whose benchmark name the pattern finds.
"""
import json
import os
import re
import subprocess
import sys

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


def time_numpy(expressions, make_env):
    """Child mode: prints {statement: samples in microseconds} as JSON."""
    import timeit

    env = make_env()
    out = {}
    for stmt in dict.fromkeys(stmt for _, stmt, _ in expressions):
        out[stmt] = [t / 20 * 1e6 for t in timeit.repeat(stmt, globals=env, number=20, repeat=REPEATS)]
    print(json.dumps(out))


def numpy_samples(script, policy):
    env = dict(os.environ)
    for key in KEEP_FREED:
        env.pop(key, None)
    env.update(policy)
    child = subprocess.run([sys.executable, script, "--numpy-child"], env=env, check=True,
                           capture_output=True, text=True)
    return json.loads(child.stdout)


def our_samples(binary, expressions, loops):
    names = "|".join([name for name, _, _ in expressions] + list(loops.values()))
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


def run(script, binary_name, expressions, make_env, loops=None):
    """The whole comparison for one benchmark script: `expressions` holds (our benchmark,
    numpy statement, text) triples, and `make_env` builds the numpy operands in the child.
    `loops` maps some of our benchmarks to a benchmark of the same binary that computes the
    same thing as a plain sequential C++ loop; those rows print that loop's time and the ratio
    ours / loop as well."""
    loops = loops or {}
    if os.environ.get("BENCH_ONLY"):
        expressions = [e for e in expressions if re.search(os.environ["BENCH_ONLY"], e[0])]
    if "--numpy-child" in sys.argv:
        time_numpy(expressions, make_env)
        return
    here = os.path.dirname(os.path.abspath(script))
    binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "build", "bin", binary_name)
    ensure_numpy()
    best, ours, plain = {}, {}, {}
    for _ in range(ROUNDS):
        gather(best, numpy_samples(script, KEEP_FREED))
        gather(ours, our_samples(binary, expressions, loops))
        gather(plain, numpy_samples(script, {}))
    best = {k: median(v) for k, v in best.items()}
    ours = {k: median(v) for k, v in ours.items()}
    plain = {k: median(v) for k, v in plain.items()}
    print(f"{'expression (10^6 sites)':<30}{'ours µs':>10}{'numpy µs':>10}{'ratio':>8}{'numpy, default heap µs':>25}"
          f"{'ratio':>8}{'C++ loop µs':>13}{'ratio':>8}")
    for name, stmt, text in expressions:
        line = (f"{text:<30}{ours[name]:>10.0f}{best[stmt]:>10.0f}{ours[name] / best[stmt]:>8.2f}"
                f"{plain[stmt]:>25.0f}{ours[name] / plain[stmt]:>8.2f}")
        if name in loops:
            loop = ours[loops[name]]
            line += f"{loop:>13.0f}{ours[name] / loop:>8.2f}"
        print(line)
