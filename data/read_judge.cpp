#include "data/read_judge.h"

namespace glimmer::data {

ReadJudgement judge_read(const ReadFacts& f) {
    ReadJudgement j;
    if (!f.live)
        return j;
    if (f.moved) {
        j.moved_under = !(f.kind == FileKind::Hdf5 && f.failed);
        j.awaits = j.awaits_failed = Awaits::Quiet;
        return j;
    }
    if (f.failed || f.kind != FileKind::Text) {
        j.awaits_failed = f.signs.awaits();
        return j;
    }
    // A text read whole. Its writer holding it outranks a recent write: the rows it has yet to
    // finish come only once it lets go.
    const bool writing = f.signs.writing() || f.grew;
    const Awaits writer = f.signs.held ? Awaits::LetGo : writing ? Awaits::Quiet : Awaits::Nothing;
    j.awaits_failed = writer;
    j.cut_last_line = f.utf8 && f.unfinished_line && (writing || f.signs.blind);
    j.awaits = j.cut_last_line ? writer : Awaits::Nothing;
    return j;
}

} // namespace glimmer::data
