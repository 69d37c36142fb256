// The judgement of a read from its facts, as a table: every row one way a file can stand.
#include "data/read_judge.h"

#include <gtest/gtest.h>

#include <vector>

namespace glimmer::data {
namespace {

using A = Awaits;
using K = FileKind;

// The flags are given by position: written a moment ago, held for writing, writers that cannot be
// told. All three are set from bools, so reordering the fields of WriterSigns would change what
// these constants mean without a compile error.
constexpr WriterSigns RECENT{true, false, false};
constexpr WriterSigns HELD{false, true, false};
constexpr WriterSigns RECENT_HELD{true, true, false};
// The rows with this sign expect no wait at all, even the one whose last line is cut: with no
// writer to observe, there is no event to wait for.
constexpr WriterSigns BLIND{false, false, true};

// moved_under, cut_last_line, awaits, awaits_failed
ReadJudgement J(bool moved_under, bool cut, A awaits, A awaits_failed) {
    // The two bools and the two Awaits values sit side by side, so swapped arguments would still
    // compile. Keep them in the order of the struct's fields.
    return ReadJudgement{moved_under, cut, awaits, awaits_failed};
}

// The rows fix which fact wins when several hold. A move outranks an unfinished line: the text
// that changed is reported as moved and not cut. With both writer signs set, a whole or failed
// read gets Quiet in awaits_failed, but an unfinished last line gets LetGo in both fields. A
// failed read that also moved counts as moved for .npy, yet not for HDF5, though both await Quiet.
TEST(JudgeRead, EveryWayAFileCanStand) {
    struct Row {
        const char* what;
        ReadFacts facts;
        ReadJudgement want;
    };
    // live is left out here and set in every other row. The remaining facts are as busy as they
    // can be for a text, both writer signs, a move and an unfinished line, to show that none of
    // them matters without it.
    const ReadFacts plain = {.kind = K::Text, .signs = RECENT_HELD, .moved = true, .unfinished_line = true};
    // Designated initializers must follow the declaration order of ReadFacts, and a fact left out
    // keeps its default. utf8 is named only where it is false. An unfinished line alone does not
    // cut: the quiet text keeps its line, while a recent write, a holder, growth or writers that
    // cannot be told lead to a cut. Text that is not UTF-8 is not cut, even when held and
    // unfinished.
    const std::vector<Row> rows = {
        {"a plain read is the file as it stands, whatever it met", plain,
         J(false, false, A::Nothing, A::Nothing)},

        {"a quiet .npy file", {.kind = K::Npy, .live = true}, J(false, false, A::Nothing, A::Nothing)},
        {"a .npy file that changed under the read",
         {.kind = K::Npy, .live = true, .moved = true},
         J(true, false, A::Quiet, A::Quiet)},
        {"a .npy file that failed and changed",
         {.kind = K::Npy, .live = true, .failed = true, .moved = true},
         J(true, false, A::Quiet, A::Quiet)},
        {"a .npy file written a moment ago",
         {.kind = K::Npy, .live = true, .signs = RECENT},
         J(false, false, A::Nothing, A::Quiet)},
        {"a .npy file held for writing",
         {.kind = K::Npy, .live = true, .signs = HELD},
         J(false, false, A::Nothing, A::LetGo)},
        {"a .npy file held and written a moment ago",
         {.kind = K::Npy, .live = true, .signs = RECENT_HELD},
         J(false, false, A::Nothing, A::Quiet)},
        {"a .npy file whose writers cannot be told",
         {.kind = K::Npy, .live = true, .signs = BLIND},
         J(false, false, A::Nothing, A::Nothing)},

        {"a quiet HDF5 file", {.kind = K::Hdf5, .live = true}, J(false, false, A::Nothing, A::Nothing)},
        {"an HDF5 file held by its writer, flushed and left",
         {.kind = K::Hdf5, .live = true, .signs = HELD},
         J(false, false, A::Nothing, A::LetGo)},
        {"an HDF5 map not read from one state of the file",
         {.kind = K::Hdf5, .live = true, .moved = true},
         J(true, false, A::Quiet, A::Quiet)},
        {"an HDF5 reader that failed on a file that changed keeps its words",
         {.kind = K::Hdf5, .live = true, .signs = HELD, .failed = true, .moved = true},
         J(false, false, A::Quiet, A::Quiet)},

        {"a quiet text", {.kind = K::Text, .live = true}, J(false, false, A::Nothing, A::Nothing)},
        {"a quiet text without its last line end keeps the line",
         {.kind = K::Text, .live = true, .unfinished_line = true},
         J(false, false, A::Nothing, A::Nothing)},
        {"a text that changed under the read",
         {.kind = K::Text, .live = true, .signs = HELD, .moved = true, .unfinished_line = true},
         J(true, false, A::Quiet, A::Quiet)},
        {"a text whose bytes did not read",
         {.kind = K::Text, .live = true, .signs = RECENT_HELD, .failed = true},
         J(false, false, A::Nothing, A::Quiet)},
        {"a text whose bytes did not read, held",
         {.kind = K::Text, .live = true, .signs = HELD, .failed = true},
         J(false, false, A::Nothing, A::LetGo)},
        {"a text written a moment ago, whole",
         {.kind = K::Text, .live = true, .signs = RECENT},
         J(false, false, A::Nothing, A::Quiet)},
        {"a text written a moment ago, its last line unfinished",
         {.kind = K::Text, .live = true, .signs = RECENT, .unfinished_line = true},
         J(false, true, A::Quiet, A::Quiet)},
        {"a held text, its last line unfinished",
         {.kind = K::Text, .live = true, .signs = HELD, .unfinished_line = true},
         J(false, true, A::LetGo, A::LetGo)},
        {"a held text written a moment ago waits for its writer to let go",
         {.kind = K::Text, .live = true, .signs = RECENT_HELD, .unfinished_line = true},
         J(false, true, A::LetGo, A::LetGo)},
        {"a text that grew under the read",
         {.kind = K::Text, .live = true, .grew = true, .unfinished_line = true},
         J(false, true, A::Quiet, A::Quiet)},
        {"a text that grew, its last line whole",
         {.kind = K::Text, .live = true, .grew = true},
         J(false, false, A::Nothing, A::Quiet)},
        {"another user's text never counts an unfinished line",
         {.kind = K::Text, .live = true, .signs = BLIND, .unfinished_line = true},
         J(false, true, A::Nothing, A::Nothing)},
        {"a text not UTF-8, held",
         {.kind = K::Text, .live = true, .signs = HELD, .utf8 = false, .unfinished_line = true},
         J(false, false, A::Nothing, A::LetGo)},
        {"a quiet text not UTF-8",
         {.kind = K::Text, .live = true, .utf8 = false},
         J(false, false, A::Nothing, A::Nothing)},
    };
    // The judgement is taken from the facts alone, so no row needs a real file, a clock or a
    // writer, and rows may be added in any position.
    for (const Row& r : rows) {
        const ReadJudgement got = judge_read(r.facts);
        // The fields are checked one by one with EXPECT, so a wrong row reports each field that
        // differs and the remaining rows still run. A field added to ReadJudgement needs its own
        // line here, or a difference in it would go unnoticed.
        EXPECT_EQ(got.moved_under, r.want.moved_under) << r.what;
        EXPECT_EQ(got.cut_last_line, r.want.cut_last_line) << r.what;
        EXPECT_EQ(got.awaits, r.want.awaits) << r.what;
        EXPECT_EQ(got.awaits_failed, r.want.awaits_failed) << r.what;
    }
}

} // namespace
} // namespace glimmer::data
