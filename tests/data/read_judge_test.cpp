// The judgement of a read from its facts, as a table: every row one way a file can stand.
#include "data/read_judge.h"

#include <gtest/gtest.h>

#include <vector>

namespace glimmer::data {
namespace {

using A = Awaits;
using K = FileKind;

constexpr WriterSigns QUIET{};
constexpr WriterSigns RECENT{true, false, false};
constexpr WriterSigns HELD{false, true, false};
constexpr WriterSigns RECENT_HELD{true, true, false};
constexpr WriterSigns BLIND{false, false, true};

ReadFacts facts(K kind, WriterSigns signs = QUIET) {
    ReadFacts f;
    f.kind = kind;
    f.live = true;
    f.signs = signs;
    return f;
}
ReadFacts failed(ReadFacts f) {
    f.failed = true;
    return f;
}
ReadFacts moved(ReadFacts f) {
    f.moved = true;
    return f;
}
ReadFacts grew(ReadFacts f) {
    f.grew = true;
    return f;
}
ReadFacts unfinished(ReadFacts f) {
    f.unfinished_line = true;
    return f;
}
ReadFacts not_utf8(ReadFacts f) {
    f.utf8 = false;
    return f;
}

// moved_under, cut_last_line, awaits, awaits_failed
ReadJudgement J(bool moved_under, bool cut, A awaits, A awaits_failed) {
    return ReadJudgement{moved_under, cut, awaits, awaits_failed};
}

TEST(JudgeRead, EveryWayAFileCanStand) {
    struct Row {
        const char* what;
        ReadFacts facts;
        ReadJudgement want;
    };
    ReadFacts plain = unfinished(moved(facts(K::Text, RECENT_HELD)));
    plain.live = false;
    const std::vector<Row> rows = {
        {"a plain read is the file as it stands, whatever it met", plain,
         J(false, false, A::Nothing, A::Nothing)},

        {"a quiet .npy file", facts(K::Npy), J(false, false, A::Nothing, A::Nothing)},
        {"a .npy file that changed under the read", moved(facts(K::Npy)), J(true, false, A::Quiet, A::Quiet)},
        {"a .npy file that failed and changed", moved(failed(facts(K::Npy))),
         J(true, false, A::Quiet, A::Quiet)},
        {"a .npy file written a moment ago", facts(K::Npy, RECENT), J(false, false, A::Nothing, A::Quiet)},
        {"a .npy file held for writing", facts(K::Npy, HELD), J(false, false, A::Nothing, A::LetGo)},
        {"a .npy file held and written a moment ago", facts(K::Npy, RECENT_HELD),
         J(false, false, A::Nothing, A::Quiet)},
        {"a .npy file whose writers cannot be told", facts(K::Npy, BLIND),
         J(false, false, A::Nothing, A::Nothing)},

        {"a quiet HDF5 file", facts(K::Hdf5), J(false, false, A::Nothing, A::Nothing)},
        {"an HDF5 file held by its writer, flushed and left", facts(K::Hdf5, HELD),
         J(false, false, A::Nothing, A::LetGo)},
        {"an HDF5 map not read from one state of the file", moved(facts(K::Hdf5)),
         J(true, false, A::Quiet, A::Quiet)},
        {"an HDF5 reader that failed on a file that changed keeps its words",
         moved(failed(facts(K::Hdf5, HELD))), J(false, false, A::Quiet, A::Quiet)},

        {"a quiet text", facts(K::Text), J(false, false, A::Nothing, A::Nothing)},
        {"a quiet text without its last line end keeps the line", unfinished(facts(K::Text)),
         J(false, false, A::Nothing, A::Nothing)},
        {"a text that changed under the read", unfinished(moved(facts(K::Text, HELD))),
         J(true, false, A::Quiet, A::Quiet)},
        {"a text whose bytes did not read", failed(facts(K::Text, RECENT_HELD)),
         J(false, false, A::Nothing, A::Quiet)},
        {"a text whose bytes did not read, held", failed(facts(K::Text, HELD)),
         J(false, false, A::Nothing, A::LetGo)},
        {"a text written a moment ago, whole", facts(K::Text, RECENT), J(false, false, A::Nothing, A::Quiet)},
        {"a text written a moment ago, its last line unfinished", unfinished(facts(K::Text, RECENT)),
         J(false, true, A::Quiet, A::Quiet)},
        {"a held text, its last line unfinished", unfinished(facts(K::Text, HELD)),
         J(false, true, A::LetGo, A::LetGo)},
        {"a held text written a moment ago waits for its writer to let go",
         unfinished(facts(K::Text, RECENT_HELD)), J(false, true, A::LetGo, A::LetGo)},
        {"a text that grew under the read", unfinished(grew(facts(K::Text))),
         J(false, true, A::Quiet, A::Quiet)},
        {"a text that grew, its last line whole", grew(facts(K::Text)),
         J(false, false, A::Nothing, A::Quiet)},
        {"another user's text never counts an unfinished line", unfinished(facts(K::Text, BLIND)),
         J(false, true, A::Nothing, A::Nothing)},
        {"a text not UTF-8, held", unfinished(not_utf8(facts(K::Text, HELD))),
         J(false, false, A::Nothing, A::LetGo)},
        {"a quiet text not UTF-8", not_utf8(facts(K::Text)), J(false, false, A::Nothing, A::Nothing)},
    };
    for (const Row& r : rows) {
        const ReadJudgement got = judge_read(r.facts);
        EXPECT_EQ(got.moved_under, r.want.moved_under) << r.what;
        EXPECT_EQ(got.cut_last_line, r.want.cut_last_line) << r.what;
        EXPECT_EQ(got.awaits, r.want.awaits) << r.what;
        EXPECT_EQ(got.awaits_failed, r.want.awaits_failed) << r.what;
    }
}

} // namespace
} // namespace glimmer::data
