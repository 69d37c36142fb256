#pragma once
// What folds and comprehensions share while they run: the frame they replace at their
// header's depth, put back however the loop ends.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "eval/evaluator.h"
#include "eval/interp_entries.h"

namespace glimmer::eval {

// Takes out the frame at `depth` for the life of a loop; at the end puts it back (or removes
// the loop's own frame when there was none) and clears the open results of the last step.
class LoopFrame {
public:
    // With `install`, the loop's frame is put in at once, an empty fold frame the loop
    // writes in place at each step; otherwise the loop puts in its own.
    LoopFrame(Evaluator& ev, std::uint64_t depth, bool install = false)
        : ev_(ev), depth_(depth), reuse_(Interp::work(ev).reuse) {
        Work& work = Interp::work(ev);
        // An outer fold's step takes nothing while this loop runs (eval/reuse.h).
        work.reuse = nullptr;
        if (Frame* f = work.frames.get(depth)) {
            saved_ = std::move(*f);
            work.frames.erase(depth);
        }
        if (install)
            work.frames.install_fold(depth);
    }
    ~LoopFrame() {
        Work& work = Interp::work(ev_);
        if (saved_)
            work.frames.insert_or_assign(depth_, std::move(*saved_));
        else
            work.frames.erase(depth_);
        work.open_results.clear();
        work.reuse = reuse_;
    }
    LoopFrame(const LoopFrame&) = delete;
    LoopFrame& operator=(const LoopFrame&) = delete;

private:
    Evaluator& ev_;
    std::uint64_t depth_;
    std::optional<Frame> saved_;
    const ReusePlan* reuse_;
};

} // namespace glimmer::eval
