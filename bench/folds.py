#!/usr/bin/python3
"""The peers of the folds in bench/folds.cpp, beside ours.

    /usr/bin/python3 bench/folds.py [build/bin/bench_folds]
    BENCH_ONLY=LastWords /usr/bin/python3 bench/folds.py build/bin/bench_folds   (those alone)

A fold states a computation step by step; numpy states the same result as whole-array
operations (`np.mean` and `np.var`, `np.histogram`, `np.cumsum`); a text built piece by
piece is CPython's `+=` in a loop (in a function, where CPython grows the text in place), and
counts by key a dict updated in place in a loop over a list of keys made before the clock.
Times each statement warm and runs the benchmark binary in alternating rounds
(bench/numpy_peer.py), and prints the medians with the ratio ours / peer. Both sides make the
data they reduce (xs, 10^6 Reals; hs, 10^5) inside the clock, as a document computes it.
Whether the text is built in linear time is BM_FoldText10x against BM_FoldText, ours alone.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import numpy_peer  # noqa: E402

MAKE_XS = "i = np.arange(1000000); xs = np.sin(i * 0.37) * 3.0 + i * 0.000001; "
MAKE_HS = "hs = np.sin(np.arange(100000) * 0.73) * 10.0; "

BODIES = [
    # (our benchmark, peer statement, text)
    ("BM_FoldMeanVar", MAKE_XS + "np.mean(xs); np.var(xs)", "reduce vec(k, mean, m2), 1e6"),
    ("BM_FoldMeanVarProduct", MAKE_XS + "np.mean(xs); np.var(xs)", "reduce Stats(k, mean, m2), 1e6"),
    ("BM_FoldHistogram", MAKE_HS + "np.histogram(hs, bins=50, range=(-10.0, 10.0))", "histogram reduce, 1e5 x 50"),
    ("BM_FoldCumsum", MAKE_XS + "np.cumsum(xs)", "fold s + x, 1e6"),
    ("BM_FoldText", "build(100000)", "text s + fmt(i) + ',', 1e5"),
    ("BM_FoldMapCount", "count_by_key(KEYS)", "Map counts by key, 3e5"),
    ("BM_FoldAppend", "append_series(100000)", "append to a series, 1e5"),
    ("BM_FoldAppend10x", "append_series(1000000)", "append to a series, 1e6"),
    ("BM_FoldAppendWords", "append_words(100000)", "append texts to a List, 1e5"),
    ("BM_FoldLabels", "labels(100000)", "labels appended, joined, 1e5"),
    ("BM_FoldWordCount", "count_words(WORDS)", "words counted in a Map, 1e6"),
    ("BM_FoldWordCountByWord", "count_words(WORDS)", "words counted by m[w], 1e6"),
    ("BM_FoldMapCount64", "count_64(KEYS64)", "Map counts by 64 keys, 1e6"),
    ("BM_FoldGrowAppendIf", "append_if(100000)", "series append under if, 1e5"),
    ("BM_FoldGrowAppendIf10x", "append_if(1000000)", "series append under if, 1e6"),
    ("BM_FoldGrowAppendOrKeep", "append_or_keep(100000)", "series append or keep, 1e5"),
    ("BM_FoldGrowAppendOrKeep10x", "append_or_keep(1000000)", "series append or keep, 1e6"),
    ("BM_FoldGrowListIf", "list_if(100000)", "List append under if, 1e5"),
    ("BM_FoldGrowListIf10x", "list_if(1000000)", "List append under if, 1e6"),
    ("BM_FoldGrowConcatItem", "concat_item(100000)", "List concat [i], 1e5"),
    ("BM_FoldGrowConcatItem10x", "concat_item(1000000)", "List concat [i], 1e6"),
    ("BM_FoldGrowConcatList", "concat_list(100000)", "List concat a List, 1e5"),
    ("BM_FoldGrowConcatList10x", "concat_list(1000000)", "List concat a List, 1e6"),
    ("BM_FoldLastWords", "last_words(FEW_WORDS)", "Map of texts, merge per word, 1e5"),
    ("BM_FoldLastWords10x", "last_words(WORDS)", "Map of texts, merge per word, 1e6"),
    ("BM_FoldScoreByWord", "score_words(WORDS)", "s + score[w], 1e6"),
    ("BM_FoldStatsByWord", "stats_by_word(WORDS)", "Map n, s + score[w], 1e6"),
    ("BM_FoldWeightsByWord", "weights_by_word(WORDS)", "Map spent + m[w], 1e6"),
]

VOCAB = ["the", "cat", "sat", "on", "mat", "dog", "ran", "far"]


def append_series(n):
    a = [0.0]
    for i in range(n):
        a.append(i * 0.5)
    return a


def append_words(n):
    ws = []
    for i in range(n):
        ws.append("w" + str(i))
    return ws


def labels(n):
    ls = []
    for i in range(n):
        ls.append("p" + str(i) + ": " + str(i * 0.5))
    return ", ".join(ls)


def append_if(n):
    s = [0.0]
    for i in range(n):
        if i > 5:
            s.append(1.0)
        else:
            s.append(2.0)
    return s


def append_or_keep(n):
    import math

    s = [0.0]
    for i in range(n):
        if math.sin(i * 0.7) > 0.0:
            s.append(i * 0.5)
    return s


def list_if(n):
    s = []
    for i in range(n):
        if i > 5:
            s.append(str(i))
        else:
            s.append("x")
    return s


def concat_item(n):
    s = []
    for i in range(n):
        s += [i]
    return s


def concat_list(n):
    pair = ["ab", "cd"]
    s = []
    for i in range(n):
        s += pair
    return s


def count_words(words):
    counts = {}
    for w in words:
        counts[w] = counts.get(w, 0) + 1
    return counts


def count_64(keys):
    counts = {k: 0 for k in range(64)}
    for k in keys:
        counts[k] += 1
    return counts


def last_words(words):
    # A dict of two texts and a count, updated in place: the pair reads the last word before
    # it changes, as each value of `merge`'s literal reads the Map the step found.
    m = {"last": "", "pair": "", "n": 0}
    for w in words:
        m["pair"] = m["last"] + " " + w
        m["last"] = w
        m["n"] += 1
    return m


SCORE = {"the": 0.5, "cat": 1.25, "sat": 2.0, "on": 0.25, "mat": 3.0, "dog": 1.5, "ran": 0.75, "far": 2.5}


def score_words(words):
    score = SCORE
    s = 0.0
    for w in words:
        s += score[w]
    return s


def stats_by_word(words):
    score = SCORE
    m = {"n": 0, "s": 0.0}
    for w in words:
        m["n"] += 1
        m["s"] += score[w]
    return m


def weights_by_word(words):
    m = {"the": 1, "cat": 2, "sat": 3, "on": 4, "mat": 5, "dog": 6, "ran": 7, "far": 8, "spent": 0}
    for w in words:
        m["spent"] += m[w]
    return m


def make_words():
    import math

    # The words of bench/folds.cpp, split from their text before the clock as ours are.
    text = " ".join(VOCAB[min(7, int((math.sin(k * 0.7) + 1.0) * 4.0))] for k in range(1000000))
    return text.split(" ")


def make_keys64():
    import math

    return [j if math.sin(i * 0.7 + j) > 0.0 else 63 - j for i in range(15625) for j in range(64)]


def count_by_key(keys):
    m = {"a": 0, "b": 0, "c": 0, "d": 0, "e": 0, "f": 0, "g": 0, "h": 0}
    for k in keys:
        if k == 0:
            m["a"] += 1
        elif k == 1:
            m["b"] += 1
        elif k == 2:
            m["c"] += 1
        elif k == 3:
            m["d"] += 1
        elif k == 4:
            m["e"] += 1
        elif k == 5:
            m["f"] += 1
        elif k == 6:
            m["g"] += 1
        else:
            m["h"] += 1
    return m


def make_keys():
    import math

    # The keys of bench/folds.cpp, made before the clock as ours are.
    return [j if math.sin(i * 0.7 + j) > 0.0 else 7 - j for i in range(37500) for j in range(8)]


def build(n):
    s = ""
    for i in range(n):
        s += str(i) + ","
    return s


def make_env():
    import numpy as np

    words = make_words()
    return {"np": np, "build": build, "count_by_key": count_by_key, "KEYS": make_keys(),
            "append_series": append_series, "append_words": append_words, "labels": labels,
            "count_words": count_words, "WORDS": words, "FEW_WORDS": words[:100000],
            "last_words": last_words, "score_words": score_words,
            "stats_by_word": stats_by_word, "weights_by_word": weights_by_word, "count_64": count_64, "KEYS64": make_keys64(),
            "append_if": append_if, "append_or_keep": append_or_keep, "list_if": list_if,
            "concat_item": concat_item, "concat_list": concat_list}


if __name__ == "__main__":
    numpy_peer.run(__file__, "bench_folds", BODIES, make_env)
