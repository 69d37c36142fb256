// The table of running loops' frames: it answers as a map from depth to frame would, keeps
// each depth's entry where it is, and lets go of what a removed frame held at once.
#include "eval/frame.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/eval/eval_fixture.h"
#include "tests/eval/evaluator_probe.h"
#include "value/display.h"

namespace glimmer::testing {
namespace {

using eval::EvalResult;
using eval::Frame;
using eval::FrameTable;

Frame fold_of(std::int64_t acc) { return Frame{Frame::Fold{Value::integer(acc), std::nullopt}}; }

// The frames in the order of their depths, as "depth=accumulator" (or "=walk").
template <class Table> std::string listed(const Table& t) {
    std::string out;
    for (const auto& [d, f] : t)
        out += std::to_string(d) + (f.if_fold() ? "=" + value::display(f.if_fold()->acc) : "=walk") + " ";
    return out;
}

// Every operation the evaluator and its tests use, in a sequence that puts in, replaces and
// takes out frames at scattered depths, against std::map doing the same.
TEST(FrameTable, AnswersAsAMapByDepth) {
    FrameTable t;
    std::map<std::uint64_t, Frame> m;
    struct Op {
        char what; // i: insert_or_assign, e: emplace, x: erase, f: install_fold, w: a walk frame by []
        std::uint64_t depth;
        std::int64_t acc;
    };
    const std::vector<Op> ops{{'i', 0, 1}, {'e', 3, 2}, {'e', 3, 9}, {'i', 3, 4}, {'x', 0, 0}, {'x', 0, 0},
                              {'f', 1, 0}, {'w', 2, 0}, {'x', 2, 0}, {'f', 2, 0}, {'i', 7, 5}, {'x', 3, 0},
                              {'e', 3, 6}, {'x', 5, 0}, {'f', 0, 0}, {'x', 1, 0}};
    for (const Op& op : ops) {
        switch (op.what) {
        case 'i':
            EXPECT_EQ(t.insert_or_assign(op.depth, fold_of(op.acc)).second,
                      m.insert_or_assign(op.depth, fold_of(op.acc)).second);
            break;
        case 'e':
            EXPECT_EQ(t.emplace(op.depth, fold_of(op.acc)).second, m.emplace(op.depth, fold_of(op.acc)).second);
            break;
        case 'x':
            EXPECT_EQ(t.erase(op.depth), m.erase(op.depth));
            break;
        case 'f':
            EXPECT_EQ(t.install_fold(op.depth).acc, Value());
            m.insert_or_assign(op.depth, Frame{});
            break;
        case 'w':
            t[op.depth] = Frame{Frame::Walk{{static_cast<std::int64_t>(op.depth)}, {}, 0}};
            m[op.depth] = Frame{Frame::Walk{{static_cast<std::int64_t>(op.depth)}, {}, 0}};
            break;
        }
        ASSERT_EQ(listed(t), listed(m)) << "after " << op.what << " at " << op.depth;
        ASSERT_EQ(t.size(), m.size());
        ASSERT_EQ(t.empty(), m.empty());
        for (std::uint64_t d = 0; d < 9; ++d) {
            ASSERT_EQ(t.count(d), m.count(d)) << d;
            ASSERT_EQ(t.find(d) == t.end(), m.find(d) == m.end()) << d;
        }
    }
    EXPECT_THROW(t.at(5), std::out_of_range);
    const FrameTable copy = t;
    EXPECT_EQ(listed(copy), listed(m));
    t.clear();
    EXPECT_TRUE(t.empty());
    EXPECT_EQ(listed(t), "");
    EXPECT_EQ(listed(copy), listed(m));
}

// A frame taken out lets go of its accumulator then, not when its depth is next used; an
// entry keeps its address while frames come and go at its depth.
TEST(FrameTable, ARemovedFrameHoldsNothingAndItsEntryStays) {
    FrameTable t;
    t.insert_or_assign(0, fold_of(0));
    Frame::Fold& first = t.install_fold(2);
    first.acc = Value::list({Value::integer(1), Value::integer(2)});
    const Value watched = first.acc;
    const auto holders = [&] { return std::get<std::shared_ptr<const ListVal>>(watched.variant()).use_count(); };
    EXPECT_EQ(holders(), 2);
    t.erase(2);
    EXPECT_EQ(holders(), 1);
    for (int k = 0; k < 3; ++k) {
        Frame::Fold& again = t.install_fold(2);
        EXPECT_EQ(&again, &first);
        EXPECT_EQ(again.acc, Value());
        EXPECT_FALSE(again.elem);
        again.elem = Value::integer(k);
        t.erase(2);
    }
    t[2] = Frame{Frame::Walk{{4}, {}, 0}};
    t.erase(2);
    EXPECT_EQ(&t.install_fold(2), &first);
}

// Folds met at every step of another leave the frames as they found them, whatever ends them.
TEST(FrameTable, NestedFoldsLeaveTheFramesAsTheyFoundThem) {
    for (const char* src : {
             "out = reduce l = [] for i in 0..50 { concat(l, reduce t = [] for j in 0..3 { append(t, i + j) }) }\n",
             "out = reduce s = 0 for i in 0..50 { s + (reduce t = 0 for j in 0..i { t + j }) }\n",
             "out = reduce s = 0 for i in 0..50 { s + (reduce t = 0 for j in 0..3 { if j == 2 and i == 40 then "
             "t + \"a\" else t + j }) }\n",
         }) {
        Doc d(src);
        const EvalResult r = d.eval("out");
        EXPECT_TRUE(r.is_value() || r.is_error()) << src;
        EXPECT_TRUE(eval::EvaluatorProbe::work(d.ev).frames.empty()) << src;
    }
}

} // namespace
} // namespace glimmer::testing
