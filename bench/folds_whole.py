#!/usr/bin/python3
"""Folds that grow a value step by step, as whole processes: `qrl-dump eval` of a document
against CPython running the loop a user would write, in alternating runs (ours, the peer,
ours, ...), each the whole process from start to exit. Prints the median wall and processor
seconds of each and the ratio ours / peer taken pair by pair.

    /usr/bin/python3 bench/folds_whole.py [QRL-DUMP] [RUNS]

    append      a series grown by `append`, 10^5 and 10^6 steps (linear when the second
                takes about 10 times the first) against `list.append` in a loop
    words       a List of 10^5 texts grown by `append` against `list.append`
    labels      10^5 labels made with `fmt` and `+`, appended, then joined, against an f-string
                loop and `str.join`
    count       10^6 words in a text literal, `split`, then counted in a Map of text keys by
                a `reduce` against `str.split` and a dict updated in a loop
    keys64      counts by 64 Int keys in a Map, 10^6 steps, against a dict updated in a loop
"""
import math
import os
import resource
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from numpy_peer import median  # noqa: E402
PYTHON = "/usr/bin/python3"

# Eight words; the k-th word of the text both sides count is picked by sin(0.7 k).
VOCAB = ["the", "cat", "sat", "on", "mat", "dog", "ran", "far"]


def word_chain(var):
    body = ""
    for k, w in enumerate(VOCAB[:-1]):
        body += f"if {var} == \"{w}\" then merge(m, {{{w}: m[\"{w}\"] + 1}}) else "
    last = VOCAB[-1]
    return body + f"if {var} == \"{last}\" then merge(m, {{{last}: m[\"{last}\"] + 1}}) else m"


def keys64_chain():
    body = ""
    for k in range(63):
        body += f"if k == {k} then merge(m, {{k{k}: m[\"k{k}\"] + 1}}) else "
    return body + "merge(m, {k63: m[\"k63\"] + 1})"


def documents():
    """(name, our document, the peer's program)"""
    out = []
    for n in (100000, 1000000):
        out.append((f"append {n:.0e}",
                    f"a = reduce a = array([0.0]) for i in 0..{n}: {{max_iter: {n}}} {{ append(a, i * 0.5) }}\n"
                    "main = text(fmt(len(a)))\n",
                    f"a = [0.0]\nfor i in range({n}):\n    a.append(i * 0.5)\nprint(len(a))\n"))
    n = 100000
    out.append(("words 1e5",
                f"ws = reduce l = [] for i in 0..{n} {{ append(l, \"w\" + fmt(i)) }}\n"
                "main = text(fmt(len(ws)))\n",
                f"ws = []\nfor i in range({n}):\n    ws.append(\"w\" + str(i))\nprint(len(ws))\n"))
    out.append(("labels 1e5",
                f"ls = reduce l = [] for i in 0..{n} {{ append(l, \"p\" + fmt(i) + \": \" + fmt(i * 0.5)) }}\n"
                "all = join(ls, \", \")\nmain = text(fmt(len(all)))\n",
                f"ls = []\nfor i in range({n}):\n    ls.append(\"p\" + str(i) + \": \" + str(i * 0.5))\n"
                "s = \", \".join(ls)\nprint(len(s))\n"))
    n = 1000000
    # The text is data both sides read as a literal of their program: 10^6 words.
    text = " ".join(VOCAB[min(7, int((math.sin(k * 0.7) + 1.0) * 4.0))] for k in range(n))
    out.append(("count 1e6",
                f"corpus = \"\"\"{text}\"\"\"\n"
                "words = split(corpus, \" \")\n"
                "counts = reduce m = {" + ", ".join(f"{w}: 0" for w in VOCAB) + "} for w in words: "
                f"{{max_iter: {n}}} {{ {word_chain('w')} }}\n"
                "main = text(fmt(counts[\"cat\"]))\n",
                f"text = \"\"\"{text}\"\"\"\n"
                "words = text.split(\" \")\ncounts = {}\nfor w in words:\n    counts[w] = counts.get(w, 0) + 1\n"
                "print(counts[\"cat\"])\n"))
    keys = "for (i, j) in [15625, 64] { if sin(i * 0.7 + j) > 0.0 then j else 63 - j }"
    out.append(("keys64 1e6",
                f"keys = flatten({keys})\n"
                "counts = reduce m = {" + ", ".join(f"k{k}: 0" for k in range(64)) + "} for k in keys: "
                f"{{max_iter: {n}}} {{ {keys64_chain()} }}\n"
                "main = text(fmt(counts[\"k7\"]))\n",
                "import math\n"
                "keys = [j if math.sin(i * 0.7 + j) > 0.0 else 63 - j for i in range(15625) for j in range(64)]\n"
                "counts = {k: 0 for k in range(64)}\nfor k in keys:\n    counts[k] += 1\nprint(counts[7])\n"))
    return out


def run(words):
    """Wall and processor seconds of one whole process, its output thrown away."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    subprocess.run(words, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu


def main():
    qrl_dump = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "bin", "qrl-dump")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    with tempfile.TemporaryDirectory(prefix="glimmer-folds-") as tmp:
        print(f"{'workload':<14}{'ours s':>9}{'cpu':>7}{'peer s':>9}{'cpu':>7}{'ratio':>8}   ({runs} pairs, "
              f"{os.cpu_count()} cores, load {os.getloadavg()[0]:.1f})")
        for name, doc, peer in documents():
            ours_path = os.path.join(tmp, name.split()[0] + ".qrl")
            peer_path = os.path.join(tmp, name.split()[0] + ".py")
            with open(ours_path, "w") as f:
                f.write(doc)
            with open(peer_path, "w") as f:
                f.write(peer)
            # The document must evaluate: `main` shows a count, not a failure.
            shown = subprocess.run([qrl_dump, "eval", ours_path], capture_output=True, text=True).stdout
            if "!" in shown.split("main")[-1]:
                print(f"{name}: the document fails:\n{shown[-2000:]}", file=sys.stderr)
                continue
            ours, peers, ratios = [], [], []
            for _ in range(runs):
                a = run([qrl_dump, "eval", ours_path])
                b = run([PYTHON, peer_path])
                ours.append(a)
                peers.append(b)
                ratios.append(a[0] / b[0])
            print(f"{name:<14}{median([w for w, _ in ours]):>9.3f}{median([c for _, c in ours]):>7.2f}"
                  f"{median([w for w, _ in peers]):>9.3f}{median([c for _, c in peers]):>7.2f}"
                  f"{median(ratios):>8.2f}")


if __name__ == "__main__":
    main()
