// A Real series that a fold's step grows by `append` where nothing else holds it (eval/reuse.h):
// each step answers what the plain interpreter answers, numbers at their edges and refusals
// included, and the counter sees the series grown in place or not.
#include <gtest/gtest.h>

#include "tests/eval/eval_fixture.h"

namespace glimmer::testing {
namespace {

struct SeriesStep {
    const char* step; // the `out` binding's expression, `n` and `seed` in scope
    bool reused;      // whether some step grows the series in place
};

const char* const SERIES_PRELUDE = "n = 40\nseed = array([0.0, 2.0, 4.0])\nnan = 0.0 / 0.0\ninf = 1.0 / 0.0\n";

const SeriesStep SERIES_STEPS[] = {
    // What the series grows by: an Int, a Real, and the numbers at their edges.
    {"reduce s = array([0.0]) for i in 0..n { append(s, i) }", true},
    {"reduce s = array([0.0]) for i in 0..n { append(s, i * 0.5) }", true},
    {"reduce s = array([0.0]) for i in 0..n { append(s, if i > 20 then nan else -0.0) }", true},
    {"reduce s = array([0.0]) for i in 0..n { append(s, if i > 20 then inf else -inf) }", true},
    {"reduce s = array([0.0]) for i in 0..n { append(s, 9223372036854775807 - i) }", true},
    // A condition on the last item, which the series' own NaN, -0.0 and inf answer.
    {"reduce s = array([0.0]) for i in 0..n { if s[rel(-1)] == -5.0 then s else append(s, i * 0.5) }", true},
    {"reduce s = array([nan]) for i in 0..n { if s[rel(-1)] == s[rel(-1)] then append(s, nan) else append(s, i) }",
     true},
    {"reduce s = array([-0.0]) for i in 0..n { if s[rel(-1)] == 0.0 then append(s, inf) else append(s, -0.0) }",
     true},
    {"reduce s = array([0.0]) for i in 0..n { if s[rel(-1)] >= 10 then s else append(s, s[rel(-1)] + 1) }", true},
    {"reduce s = array([0.0]) for i in 0..n { if s[0] < s[rel(-1)] then append(s, s[rel(-2)]) else append(s, 1) }",
     true},
    // A series that starts past its origin keeps its start; one a binding holds is copied
    // first, and the binding keeps it.
    {"reduce s = seed[1..] for i in 0..n { append(s, s[rel(-1)] + i) }", true},
    {"reduce s = seed for i in 0..n { if s[i + 2] > 100.0 then s else append(s, i) }", true},
    // A List of Reals is a List: grown in place as one.
    {"reduce s = [0.0] for i in 0..n { if s[rel(-1)] == -5.0 then s else append(s, i * 0.5) }", true},
    // Refusals are the builtin's own, the series left as it was.
    {"reduce s = array([0.0]) for i in 0..n { if i < 5 then append(s, i) else append(s, i > 3) }", true},
    {"reduce s = array([0.0]) for i in 0..n { append(s, \"x\") }", false},
    {"reduce s = array([1, 2]) for i in 0..n { append(s, i) }", false},
    {"reduce s = reshape(array([0.0, 1.0]), [1, 2]) for i in 0..n { append(s, i) }", false},
    {"reduce s = array([0.0]) for i in 0..n { append(s, s[rel(-5)]) }", false},
};

TEST(ReuseSeries, EveryStepAnswersWhatTheInterpreterAnswers) {
    for (const SeriesStep& s : SERIES_STEPS) {
        const std::string text = std::string(SERIES_PRELUDE) + "out = " + s.step + "\n";
        // In place in the interpreter's step alone, and beside the compiled plans and chains
        // (which take some of these steps whole).
        Doc interpreted(text), fast(text), plain(text);
        interpreted.ev.settings().compile_bodies = false;
        plain.ev.settings().reuse_unique = false;
        plain.ev.settings().compile_bodies = false;
        const std::string want = text_of(plain.eval("out"));
        EXPECT_EQ(text_of(interpreted.eval("out")), want) << s.step;
        EXPECT_EQ(text_of(fast.eval("out")), want) << s.step;
        EXPECT_EQ(interpreted.ev.outputs().stats.reused > 0, s.reused) << s.step;
        EXPECT_EQ(plain.ev.outputs().stats.reused, 0u) << s.step;
        for (Doc* d : {&interpreted, &fast})
            EXPECT_EQ(text_of(d->eval("seed")), text_of(plain.eval("seed"))) << s.step;
    }
}

// After the first step, which copies the seed the document holds, every step grows the one
// series the loop holds: the last item is read where it is held, and nothing copies it.
TEST(ReuseSeries, EachStepAfterTheFirstGrowsTheSeriesInPlace) {
    const char* text = "seed = array([1.0])\nout = reduce s = seed for i in 0..6 { if s[rel(-1)] == -5.0 then s "
                       "else append(s, i * 0.5) }\n";
    for (bool compiled : {false, true}) {
        Doc d(text);
        d.ev.settings().compile_bodies = compiled;
        EXPECT_EQ(text_of(d.eval("out")),
                  text_of(Doc("out = array([1.0, 0.0, 0.5, 1.0, 1.5, 2.0, 2.5])\n").eval("out")));
        EXPECT_EQ(d.ev.outputs().stats.reused, 5u) << compiled;
        EXPECT_EQ(text_of(d.eval("seed")), text_of(Doc("seed = array([1.0])\n").eval("seed")));
    }
}

} // namespace
} // namespace glimmer::testing
