// A Real series that a fold's step grows by `append` where nothing else holds it (eval/reuse.h);
// the table of steps beside the plain interpreter is reuse_test.cpp's.
#include <gtest/gtest.h>

#include "tests/eval/eval_fixture.h"

namespace glimmer::testing {
namespace {

// After the first step, which copies the seed the document holds, every step grows the one
// series the loop holds, compiled or not: the last item is read where it is held, and the
// binding keeps its contents.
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
