#!/usr/bin/python3
"""The memory a 2-D binding holds once it is flattened or reshaped, as whole processes:
`qrl-dump eval` of a document with a 4000 x 4000 field of Reals (128 MB of numbers) alone,
then with `flatten` and `reshape` of it beside it, against numpy's `ravel` and `reshape` (views).
Prints the median peak resident set of each and the ratio to the field alone.

    /usr/bin/python3 bench/flatten_memory.py [QRL-DUMP] [RUNS]
"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from numpy_peer import median  # noqa: E402
PYTHON = "/usr/bin/python3"
M = 4000

FIELD = f"f = for (i, j) in [{M}, {M}] {{ sin(i * 0.001) + j * 0.5 }}\n"
OURS = [
    ("field alone", FIELD + "main = text(fmt(sum(f)))\n"),
    ("flatten", FIELD + "g = flatten(f)\nmain = text(fmt(sum(g) + sum(f)))\n"),
    ("reshape", FIELD + f"h = reshape(f, [{M * M // 2}, 2])\nmain = text(fmt(sum(f) + len(h)))\n"),
]
MAKE = (f"import numpy as np\ni = np.arange({M})[:, None]\nj = np.arange({M})[None, :]\n"
        "f = np.sin(i * 0.001) + j * 0.5\n")
PEERS = [
    ("numpy field alone", MAKE + "print(f.sum())\n"),
    ("numpy ravel", MAKE + "g = f.ravel()\nprint(g.sum() + f.sum())\n"),
    ("numpy reshape", MAKE + f"h = f.reshape({M * M // 2}, 2)\nprint(f.sum() + len(h))\n"),
]


def peak_mb(words):
    """The peak resident set of one whole process, its output thrown away."""
    child = subprocess.Popen(words, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    if status != 0:
        raise RuntimeError(f"{words} ended with {status}")
    return usage.ru_maxrss / 1024.0


def main():
    qrl_dump = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "bin", "qrl-dump")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    with tempfile.TemporaryDirectory(prefix="glimmer-flatten-") as tmp:
        rows = []
        for k, ((name, doc), (peer_name, peer)) in enumerate(zip(OURS, PEERS)):
            ours_path = os.path.join(tmp, f"doc{k}.qrl")
            peer_path = os.path.join(tmp, f"peer{k}.py")
            with open(ours_path, "w") as f:
                f.write(doc)
            with open(peer_path, "w") as f:
                f.write(peer)
            shown = subprocess.run([qrl_dump, "eval", ours_path], capture_output=True, text=True).stdout
            if "!" in shown.split("main")[-1]:
                print(f"{name}: the document fails:\n{shown[-2000:]}", file=sys.stderr)
                continue
            ours, peers = [], []
            for _ in range(runs):
                ours.append(peak_mb([qrl_dump, "eval", ours_path]))
                peers.append(peak_mb([PYTHON, peer_path]))
            rows.append((name, median(ours), peer_name, median(peers)))
        print(f"{'workload':<14}{'peak MB':>9}{'/ field':>9}   {'peer':<20}{'peak MB':>9}{'/ field':>9}"
              f"   ({runs} runs, {os.cpu_count()} cores, load {os.getloadavg()[0]:.1f})")
        for name, ours, peer_name, peer in rows:
            print(f"{name:<14}{ours:>9.0f}{ours / rows[0][1]:>9.2f}   {peer_name:<20}{peer:>9.0f}"
                  f"{peer / rows[0][3]:>9.2f}")


if __name__ == "__main__":
    main()
