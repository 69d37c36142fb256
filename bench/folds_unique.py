#!/usr/bin/python3
"""Reduce steps of the shapes users write, whose accumulator (or a List or Map entry inside
it) only the loop holds, as whole processes: `qrl-dump eval` of a document against CPython's
list or dict loop, in alternating runs. Each shape at 10^5 and 10^6 steps (linear when the
second takes about 10 times the first). Prints medians and the ratio ours / peer. The word
shapes step over words split from a text literal both sides read, as bench/folds_whole.py's
count does.

    taskset -c 0,1 /usr/bin/python3 bench/folds_unique.py [QRL-DUMP] [RUNS] [SHAPE]
"""
import math
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from numpy_peer import median  # noqa: E402
from folds_whole import run, PYTHON, VOCAB  # noqa: E402

# (name, the reduce binding and what main shows, the peer's loop and what it prints), N steps.
SHAPES = [
    ("lencond", "s = reduce s = [] for i in 0..N: {max_iter: N} { if len(s) > 5 then append(s, i) else append(s, 0) }\n"
     "main = text(fmt(len(s)))\n",
     "s = []\nfor i in range(N):\n    if len(s) > 5:\n        s.append(i)\n    else:\n        s.append(0)\nprint(len(s))\n"),
    ("dedupe", "s = reduce s = [0] for i in 0..N: {max_iter: N} { if s[rel(-1)] == -5 then s else append(s, i) }\n"
     "main = text(fmt(len(s)))\n",
     "s = [0]\nfor i in range(N):\n    if s[-1] != -5:\n        s.append(i)\nprint(len(s))\n"),
    ("series", "s = reduce s = array([0.0]) for i in 0..N: {max_iter: N} { if s[rel(-1)] == -5.0 then s else append(s, i * 0.5) }\n"
     "main = text(fmt(len(s)))\n",
     "s = [0.0]\nfor i in range(N):\n    if s[-1] != -5.0:\n        s.append(i * 0.5)\nprint(len(s))\n"),
    ("itemlen", "s = reduce s = [] for i in 0..N: {max_iter: N} { append(s, len(s)) }\nmain = text(fmt(len(s)))\n",
     "s = []\nfor i in range(N):\n    s.append(len(s))\nprint(len(s))\n"),
    ("pair", "p = reduce p = [[], []] for i in 0..N: {max_iter: N} { [concat(p[0], [i]), concat(p[1], [\"w\" + fmt(i)])] }\n"
     "main = text(fmt(len(p[1])))\n",
     "p = [[], []]\nfor i in range(N):\n    p[0].append(i)\n    p[1].append(\"w\" + str(i))\nprint(len(p[1]))\n"),
    ("inner", "l = reduce l = [] for i in 0..N: {max_iter: N} { concat(l, reduce t = [] for j in 0..3 { append(t, i + j) }) }\n"
     "main = text(fmt(len(l)))\n",
     "l = []\nfor i in range(N):\n    t = []\n    for j in range(3):\n        t.append(i + j)\n    l.extend(t)\n"
     "print(len(l))\n"),
    ("mapfmt", "m = reduce m = {last: \"\", n: 0} for i in 0..N: {max_iter: N} { merge(m, {last: \"k\" + fmt(i), n: m[\"n\"] + 1}) }\n"
     "main = text(fmt(m[\"n\"]))\n",
     "m = {\"last\": \"\", \"n\": 0}\nfor i in range(N):\n    m.update({\"last\": \"k\" + str(i), \"n\": m[\"n\"] + 1})\n"
     "print(m[\"n\"])\n"),
    ("mapxs", "m = reduce m = {xs: [], n: 0} for i in 0..N: {max_iter: N} { merge(m, {n: m[\"n\"] + 1, xs: append(m[\"xs\"], i)}) }\n"
     "main = text(fmt(m[\"n\"]))\n",
     "m = {\"xs\": [], \"n\": 0}\nfor i in range(N):\n    m[\"n\"] = m[\"n\"] + 1\n    m[\"xs\"].append(i)\n"
     "print(m[\"n\"])\n"),
    ("arrcat", "a = reduce a = array([0.0]) for i in 0..N: {max_iter: N} { concat(a, array([i * 0.5])) }\nmain = text(fmt(len(a)))\n",
     "a = [0.0]\nfor i in range(N):\n    a.extend([i * 0.5])\nprint(len(a))\n"),
]


def corpus(n):
    """n words of eight, the k-th picked by sin(0.7 k), as bench/folds_whole.py's count."""
    return " ".join(VOCAB[min(7, int((math.sin(k * 0.7) + 1.0) * 4.0))] for k in range(n))


# Steps over words split from a text both sides read as a literal: (name, a function of the
# corpus giving the document and the peer's program).
WORD_SHAPES = [
    # Text tests deciding a Real accumulator's step.
    ("txtest", lambda text: (
        f"words = split(\"\"\"{text}\"\"\", \" \")\n"
        "s = reduce s = 0.0 for w in words: {max_iter: 10000000} "
        "{ if w == \"cat\" then s + 1.0 else if w == \"dog\" then s + 0.5 else s }\n"
        "main = text(fmt(s))\n",
        f"words = \"\"\"{text}\"\"\".split(\" \")\ns = 0.0\nfor w in words:\n"
        "    if w == \"cat\":\n        s = s + 1.0\n    elif w == \"dog\":\n        s = s + 0.5\nprint(s)\n")),
    # A text read by the word from a Map bound outside the loop, appended.
    ("txkey", lambda text: (
        f"words = split(\"\"\"{text}\"\"\", \" \")\n"
        "names = {" + ", ".join(f"{w}: \"{w.upper()}\"" for w in VOCAB) + "}\n"
        "l = reduce l = [] for w in words: {max_iter: 10000000} { append(l, names[w]) }\n"
        "main = text(fmt(len(l)))\n",
        f"words = \"\"\"{text}\"\"\".split(\" \")\n"
        "names = {" + ", ".join(f"\"{w}\": \"{w.upper()}\"" for w in VOCAB) + "}\n"
        "l = []\nfor w in words:\n    l.append(names[w])\nprint(len(l))\n")),
]


def main():
    qrl_dump = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "bin", "qrl-dump")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    only = sys.argv[3] if len(sys.argv) > 3 else None
    with tempfile.TemporaryDirectory(prefix="glimmer-unique-") as tmp:
        print(f"{'workload':<16}{'ours s':>9}{'peer s':>9}{'ratio':>8}   ({runs} pairs, load {os.getloadavg()[0]:.1f})")
        sizes = (100000, 1000000)
        cases = [(name, n, doc.replace("N", str(n)), peer.replace("(N)", f"({n})"))
                 for name, doc, peer in SHAPES if not only or name == only for n in sizes]
        words = [(name, make) for name, make in WORD_SHAPES if not only or name == only]
        texts = {n: corpus(n) for n in sizes} if words else {}
        cases += [(name, n, *make(texts[n])) for name, make in words for n in sizes]
        for name, n, doc, peer in cases:
            ours_path = os.path.join(tmp, f"{name}.qrl")
            peer_path = os.path.join(tmp, f"{name}.py")
            with open(ours_path, "w") as f:
                f.write(doc)
            with open(peer_path, "w") as f:
                f.write(peer)
            shown = subprocess.run([qrl_dump, "eval", ours_path], capture_output=True, text=True).stdout
            if "!" in shown.split("main")[-1]:
                print(f"{name}: the document fails:\n{shown[-2000:]}", file=sys.stderr)
                continue
            ours, peers, ratios = [], [], []
            for _ in range(runs):
                a = run([qrl_dump, "eval", ours_path])
                b = run([PYTHON, peer_path])
                ours.append(a[0])
                peers.append(b[0])
                ratios.append(a[0] / b[0])
            print(f"{name + ' ' + format(n, '.0e'):<16}{median(ours):>9.3f}{median(peers):>9.3f}{median(ratios):>8.2f}")


if __name__ == "__main__":
    main()
