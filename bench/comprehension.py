#!/usr/bin/python3
"""Python's list comprehension of the bodies in bench/comprehension.cpp, beside ours.

    /usr/bin/python3 bench/comprehension.py [build/bin/bench_comprehension]

Runs the benchmark binary and times the same bodies in Python in alternating rounds, so
that a change in the machine's load falls on both sides, and prints the medians with the
ratio of our sites per second to Python's.
"""
import json
import statistics
import subprocess
import sys
import timeit

N = 1_000_000
BODIES = [
    ("BM_RangeAffine", "[i * 0.5 + 1.0 for i in range(n)]", "for i in 0..n { i * 0.5 + 1.0 }"),
    ("BM_BoxAffine", "[i * 0.5 + j * 0.25 for i in range(1000) for j in range(1000)]",
     "for (i, j) in [1000, 1000] { i * 0.5 + j * 0.25 }"),
    ("BM_ReduceScalar", "functools.reduce(lambda s, x: s + x * 0.5, range(n), 0.0)",
     "reduce s = 0.0 for x in 0..n { s + x * 0.5 }"),
]
ROUNDS = 3


def python_rate(stmt):
    t = min(timeit.repeat(stmt, setup="import functools", globals={"n": N}, number=1, repeat=3))
    return N / t


def our_rates(binary):
    out = subprocess.run([binary, "--benchmark_format=json", "--benchmark_repetitions=3",
                          "--benchmark_report_aggregates_only=true"],
                         check=True, capture_output=True, text=True).stdout
    rates = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            rates[b["run_name"]] = b["items_per_second"]
    return rates


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else "build/bin/bench_comprehension"
    ours = {name: [] for name, _, _ in BODIES}
    py = {name: [] for name, _, _ in BODIES}
    for _ in range(ROUNDS):
        rates = our_rates(binary)
        for name, stmt, _ in BODIES:
            ours[name].append(rates[name])
            py[name].append(python_rate(stmt))
    print(f"{'body':<52} {'ours (items/s)':>16} {'python (items/s)':>18} {'ratio':>7}")
    for name, _, text in BODIES:
        o, p = statistics.median(ours[name]), statistics.median(py[name])
        print(f"{text:<52} {o:>16,.0f} {p:>18,.0f} {o / p:>7.2f}")


if __name__ == "__main__":
    main()
