#pragma once
// The `render` verb's frame loop: what it asks of the open document (`Source`) and the loop
// that draws, encodes and commits the frames (`run_frames`, in app/frame_loop.cpp).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "app/render.h"
#include "base/result.h"
#include "paint/win_scene.h"
#include "value/cmap.h"
#include "value/value.h"

namespace glimmer::render {

// What the frame loop asks of the open document: the session answers it in `run_render`; tests
// answer it with scenes of their own.
class Source {
public:
    virtual ~Source() = default;
    // How the clock stopped at a frame's time.
    struct Step {
        bool quiet = false;               // every agent's guard is false
        std::optional<std::string> error; // an agent failed
    };
    struct Frame {
        paint::WinScene scene;
        std::optional<cmap::Rgb> ground;
        std::optional<Value> theme;
    };
    // Moves the clock to the frame at `t` seconds. Asked of the next frame once this one's
    // scene is taken, so that its evaluation runs while this one is drawn.
    virtual Step advance(double t) = 0;
    // The frame at the clock's time, once what it shows has landed; its failures end the run.
    virtual Result<Frame> frame() = 0;
    // After the last frame: returns once every evaluation has landed and its problems are
    // told; its failures end the run.
    virtual Status<> finish() { return Unit{}; }
};

// Steps 10 on of a run whose arguments, document and bound are settled: the renderer, the
// sink, then every frame until the bound, or for an unbounded run until the agents are
// quiet. Logs the progress and the closing line. Every frame is written even when it shows
// a failure (of `main`, or of a view inside it); the run then fails once they are out,
// saying in how many frames.
// Frames are rendered and encoded on `lanes` threads besides the main thread, which paints
// them and commits them in order; 1 does every frame on the main thread. The files, the
// stream and the log are the same for every count.
Status<> run_frames(const Args& args, const Sink& sink, std::optional<Bound> bound, Source& source,
                    size_t lanes);
// The memory a run's frame buffers may take together, and the most lanes a run has.
inline constexpr uint64_t FRAME_MEMORY = uint64_t{96} << 20;
inline constexpr size_t MOST_LANES = 6;
// The lanes a run of frames of this size uses: a few, as the processors this process may
// run on have room for them and as many as `FRAME_MEMORY` holds their buffers (a lane keeps
// one, and one more is on its way out); 1 when two do not fit.
size_t frame_lanes(uint32_t width, uint32_t height);

} // namespace glimmer::render
