#pragma once
// The `render` verb's drawing of painted frames, apart from its frame loop (app/frame_loop.cpp):
// a frame's rendering, read-back and PNG encoding, on the loop's own thread (`Drawer`) or on
// lanes of their own (`Lanes`). Only the render verb's files include this header.
//
//   Job      one painted frame on its way to the sink
//   Made     what a frame's drawing made: its bytes or its encoded file, or its failure
//   Setup    the frames' size and, for PNG frames, their directory
//   Drawer   draws frames one by one on the calling thread
//   Lanes    draws frames on threads of their own and hands them back by number

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "app/render.h"
#include "base/file.h"
#include "base/result.h"
#include "paint/paint_tree.h"

namespace glimmer::offscreen {
struct FrameTarget;
} // namespace glimmer::offscreen

namespace glimmer::render {

struct Job {
    uint64_t k = 0;
    paint::Painted painted;
};

struct Made {
    Status<> status = Unit{};
    std::vector<uint8_t> bytes;          // raw frames
    std::optional<file::Staged> encoded; // PNG frames: the file, waiting to take its name
};

struct Setup {
    uint32_t width = 0, height = 0;
    const SinkDir* dir = nullptr;
};

// Renders painted frames on its own `FrameTarget` and, for PNG frames, encodes each into a
// hidden file beside its name.
class Drawer {
public:
    explicit Drawer(const Setup& setup);
    ~Drawer();
    Drawer(const Drawer&) = delete;
    Drawer& operator=(const Drawer&) = delete;

    // `bytes` is room to reuse: a raw frame leaves in it, and a PNG frame hands it back in
    // `Made::bytes` once encoded. Running out of memory is a failed `Made`.
    Made make(Job& job, std::vector<uint8_t>&& bytes);

private:
    Setup setup_;
    std::unique_ptr<offscreen::FrameTarget> target_;
};

// The lanes: workers that take jobs in any order and leave what they made by frame
// number, each with a `Drawer` of its own.
class Lanes {
public:
    // As many lanes as the system gives threads for, up to `count`: a refused thread leaves
    // fewer lanes (none at worst, and the caller draws on its own thread).
    Lanes(size_t count, const Setup& setup);
    // Frames made and never taken leave no file behind.
    ~Lanes();
    Lanes(const Lanes&) = delete;
    Lanes& operator=(const Lanes&) = delete;

    size_t size() const;
    void submit(Job job);
    // Hands a raw frame's bytes back once they are out, for the next frame to fill.
    void recycle(std::vector<uint8_t> bytes);
    // Waits for frame k.
    Made take(uint64_t k);

private:
    struct Shared;
    std::unique_ptr<Shared> shared_;
};

} // namespace glimmer::render
