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
    LoopFrame(Evaluator& ev, std::uint64_t depth) : ev_(ev), depth_(depth), reuse_(Interp::work(ev).reuse) {
        // An outer fold's step takes nothing while this loop runs (eval/reuse.h).
        Interp::work(ev).reuse = nullptr;
        if (auto it = Interp::work(ev).frames.find(depth); it != Interp::work(ev).frames.end()) {
            saved_ = std::move(it->second);
            Interp::work(ev).frames.erase(it);
        }
    }
    ~LoopFrame() {
        if (saved_)
            Interp::work(ev_).frames.insert_or_assign(depth_, std::move(*saved_));
        else
            Interp::work(ev_).frames.erase(depth_);
        Interp::work(ev_).open_results.clear();
        Interp::work(ev_).reuse = reuse_;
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
