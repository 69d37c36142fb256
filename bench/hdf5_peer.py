"""The h5py side of bench/hdf5.cpp: writes the benchmark's HDF5 files, and reads each case as
a user of h5py would, from `import` on. Run with Debian's /usr/bin/python3 and python3-h5py.

    hdf5_peer.py make DIR        writes the files into DIR
    hdf5_peer.py CASE DIR        reads one case and prints its number (and for `sums`, on a
                                 second line, the seconds it took after the imports)
"""
import sys
import time

case, folder = sys.argv[1], sys.argv[2]

import h5py  # noqa: E402  (timed: a user's program imports it)
import numpy as np  # noqa: E402

if case == "make":
    with h5py.File(folder + "/many.h5", "w") as h:
        for i in range(50):
            h["d%02d" % i] = np.arange(1000, dtype="f8") + i
    for i in range(50):
        with h5py.File(folder + "/one%02d.h5" % i, "w") as h:
            h["x"] = np.arange(1000, dtype="f8") + i
    with h5py.File(folder + "/whole.h5", "w") as h:
        h["x"] = np.arange(10_000_000, dtype="f8") * 0.001
    with h5py.File(folder + "/big.h5", "w") as h:
        h["big"] = np.arange(8000 * 4000, dtype="f8").reshape(8000, 4000)
elif case == "many":
    with h5py.File(folder + "/many.h5", "r") as h:
        print(sum(h["d%02d" % i][:][999] for i in range(50)))
elif case == "files":
    s = 0.0
    for i in range(50):
        with h5py.File(folder + "/one%02d.h5" % i, "r") as h:
            s += h["x"][:][999]
    print(s)
elif case == "sums":
    # Timed here, after the imports: the figure is what the reads themselves take.
    start = time.perf_counter()
    s = 0.0
    for i in range(50):
        with h5py.File(folder + "/one%02d.h5" % i, "r") as h:
            s += float(np.sum(h["x"][:]))
    took = time.perf_counter() - start
    print(s)
    print(took)
elif case == "whole":
    with h5py.File(folder + "/whole.h5", "r") as h:
        print(h["x"][:][9_999_999])
elif case == "slab":
    with h5py.File(folder + "/big.h5", "r") as h:
        print(h["big"][3000:5000, 1000:3000][1, 1])
else:
    sys.exit("no case " + case)
