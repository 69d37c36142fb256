#!/usr/bin/python3
"""The peers of the fold shapes in bench/fold_shapes.cpp: each loop as a CPython user writes it,
timed by Debian's /usr/bin/python3 in a child process, beside our benchmark binary, in
alternating rounds. Prints the median processor seconds of each (less swayed by a busy machine
than wall time), the ratio ours / peer, and how our time grows from the smaller step count to
the larger: about 10 from 10^5 to 10^6 steps is linear.

    /usr/bin/python3 bench/fold_shapes.py [build/bin/bench_fold_shapes] [--capped] [--rounds R]

--capped runs the shapes in CAPPED at the smaller step counts listed there, three times apart
(linear: a growth of about 3; quadratic: about 9), for a build whose in-place path does not take
them yet, where 10^6 steps would take from half a minute to hours. BENCH_ONLY=REGEX keeps the shapes whose name the pattern finds.

The peers grow their values in place as CPython does: a text by `+=` on a local (which CPython
grows in its own storage while nothing else holds it), Lists by `append`, dicts by assignment.
The sorted shape's peer is the same nested loop (a new list per step), not `bisect`.
"""
import json
import math
import os
import re
import subprocess
import sys
import time

PYTHON = "/usr/bin/python3"
SIZES = (100000, 1000000)
# The shapes quadratic before the rule that grows a value in place whatever the step's shape,
# and the step counts --capped runs them at: 10^6 steps of these took from 25 s to hours.
CAPPED = {"TextIf2": (30000, 100000), "TextIf3": (30000, 100000), "MapListsIf3": (100000, 300000),
          "MapListIf1": (100000, 300000), "ReadAfterText": (10000, 30000), "ReadAfterList": (10000, 30000),
          "ReadAfterMap": (10000, 30000)}


def text_if2(n):
    s = ""
    for i in range(n):
        if math.sin(i * 0.7) > 0.3:
            s += str(i) + ","
        else:
            s += "."
    return s


def text_if3(n):
    s = ""
    for i in range(n):
        if math.sin(i * 0.7) > 0.3:
            s += str(i) + ","
        elif math.sin(i * 1.3) > 0.0:
            s += "."
        else:
            s += str(i * 0.5) + ";"
    return s


def map_lists_if3(n):
    m = {"a": [], "b": [], "c": []}
    for i in range(n):
        if math.sin(i * 0.7) > 0.3:
            m["a"].append(i)
        elif math.sin(i * 1.3) > 0.0:
            m["b"].append(i)
        else:
            m["c"].append(i)
    return m


def map_list_if1(n):
    m = {"a": [], "n": 0}
    for i in range(n):
        if math.sin(i * 0.7) > 0.3:
            m["a"].append(i)
        else:
            m["n"] += 1
    return m


def read_after_text(n):
    t, k = "", 0
    for i in range(n):
        k = len(t)
        t += "abcdefgh"
    return t, k


def read_after_list(n):
    xs, last = [0], 0
    for i in range(n):
        last = xs[-1]
        xs.append(i)
    return xs, last


def read_after_map(n):
    m = {"xs": [0], "last": 0}
    for i in range(n):
        m["last"] = m["xs"][-1]
        m["xs"].append(i)
    return m


def map_of_maps(n):
    m = {"a": {"n": 0, "t": 0}, "b": {"n": 0, "t": 0}}
    for i in range(n):
        e = m["a"] if math.sin(i * 0.7) > 0.3 else m["b"]
        e["n"] += 1
        e["t"] += i
    return m


def append_if(n):
    ls = []
    for i in range(n):
        ls.append("ab" if math.sin(i * 0.7) > 0.3 else "cd")
    return ls


def sorted_top(n):
    top = []
    for i in range(n):
        x = math.sin(i * 0.7)
        out, placed = [], False
        for y in top:
            if not placed and x < y:
                out.append(x)
                placed = True
            out.append(y)
        if not placed:
            out.append(x)
        top = out[:8]
    return top


# (our benchmark's name, the peer, what it is)
SHAPES = [
    ("TextIf2", text_if2, "text, 2-way if of + chains"),
    ("TextIf3", text_if3, "text, 3-way if of + chains"),
    ("MapListsIf3", map_lists_if3, "Map of 3 Lists, 3-way if"),
    ("MapListIf1", map_list_if1, "Map's List or count, if"),
    ("ReadAfterText", read_after_text, "text read after its join"),
    ("ReadAfterList", read_after_list, "List read after append"),
    ("ReadAfterMap", read_after_map, "Map entry read after append"),
    ("MapOfMaps", map_of_maps, "Map of Maps, nested merge"),
    ("AppendIf", append_if, "append of an if"),
    ("SortedTop", sorted_top, "sorted top 8, nested fold"),
]


def sizes_of(name, capped):
    return CAPPED[name] if capped and name in CAPPED else SIZES


def peer_child(plan):
    """Child mode: the processor seconds of each (shape, size) of `plan`, as JSON."""
    peers = {name: f for name, f, _ in SHAPES}
    out = {}
    for name, n in plan:
        start = time.process_time()
        peers[name](n)
        out[f"{name}/{n}"] = time.process_time() - start
    print(json.dumps(out))


def our_samples(binary, plan):
    names = "|".join(f"{name}/{n}" for name, n in plan)
    run = subprocess.run([binary, f"--benchmark_filter=^BM_FoldShape/({names})/", "--benchmark_format=json"],
                         check=True, capture_output=True, text=True)
    out = {}
    for b in json.loads(run.stdout)["benchmarks"]:
        key = "/".join(b["run_name"].split("/")[1:3])
        if b.get("error_occurred"):
            out[key] = math.nan
            print(f"{key}: {b.get('error_message', 'failed')}", file=sys.stderr)
        else:
            out[key] = b["cpu_time"] * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
    return out


def median(xs):
    xs = sorted(xs)
    return xs[len(xs) // 2]


def main():
    if "--peer-child" in sys.argv:
        peer_child(json.loads(sys.argv[-1]))
        return
    args = [a for a in sys.argv[1:]]
    capped = "--capped" in args
    rounds = 3
    if "--rounds" in args:
        rounds = int(args[args.index("--rounds") + 1])
    here = os.path.dirname(os.path.abspath(__file__))
    positional = [a for k, a in enumerate(args) if not a.startswith("--") and (k == 0 or args[k - 1] != "--rounds")]
    binary = positional[0] if positional else os.path.join(here, "..", "build", "bin", "bench_fold_shapes")
    shapes = SHAPES
    if os.environ.get("BENCH_ONLY"):
        shapes = [s for s in shapes if re.search(os.environ["BENCH_ONLY"], s[0])]
    plan = [(name, n) for name, _, _ in shapes for n in sizes_of(name, capped)]
    ours, peers = {}, {}
    for _ in range(rounds):
        for key, t in our_samples(binary, plan).items():
            ours.setdefault(key, []).append(t)
        child = subprocess.run([PYTHON, os.path.abspath(__file__), "--peer-child", json.dumps(plan)], check=True,
                               capture_output=True, text=True)
        for key, t in json.loads(child.stdout).items():
            peers.setdefault(key, []).append(t)
    print(f"{'shape':<30}{'steps':>9}{'ours s':>9}{'peer s':>9}{'ratio':>8}{'growth':>8}   "
          f"({rounds} rounds, processor time, load {os.getloadavg()[0]:.1f})")
    for name, _, what in shapes:
        small, large = sizes_of(name, capped)
        for n in (small, large):
            key = f"{name}/{n}"
            mine = median(ours.get(key, [math.nan]))
            theirs = median(peers[key])
            line = f"{what:<30}{n:>9.0e}{mine:>9.3f}{theirs:>9.3f}{mine / theirs:>8.2f}"
            if n == large:
                line += f"{mine / median(ours.get(f'{name}/{small}', [math.nan])):>8.1f}"
                if capped and name in CAPPED:
                    line += "   capped (quadratic here)"
            print(line)


if __name__ == "__main__":
    main()
