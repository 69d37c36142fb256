#pragma once
// The `render` verb: a document drawn with no window. Frame k is `main` at simulated time
// k / fps; frames go to numbered PNG files in a directory or, as raw RGBA rows and nothing
// else, to standard output. The run ends at a frame count, at a simulated time, or for a
// document without agents after its one frame.
//
//   Args        the verb's parsed command line
//   Sink        where the frames go
//   parse_size  "WxH" read for `--size`
//   tally       "rendered 1 frame" / "rendered {} frames"
//   fmt_real    a number as messages place it
//   last_frame  the bounds read into the last frame and the reason that ends there
//
// The frame loop itself, and what it asks of the document, are in app/frame_loop.h.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"

namespace glimmer::render {

struct Args {
    std::filesystem::path file;
    std::optional<double> until;
    double fps = 30.0;
    std::optional<uint64_t> frames;
    std::pair<uint32_t, uint32_t> size{1280, 800}; // width, height
    double scale = 1.0;
    std::optional<std::filesystem::path> out;
    bool to_stdout = false;       // `--stdout`
    std::vector<std::string> set; // in command-line order
};

struct SinkDir {
    std::filesystem::path dir; // as written on the command line
    std::string stem;
};
struct SinkStdout {};
using Sink = std::variant<SinkStdout, SinkDir>;

// An unsigned decimal with one optional leading "+" and nothing else; none past 2^64 − 1.
std::optional<uint64_t> read_unsigned(std::string_view text);

// "WxH", "640X480", " 640 x 480 ": the width and height in pixels, each at least 1; or the
// message the command line shows for a bad `--size`.
Result<std::pair<uint32_t, uint32_t>, std::string> parse_size(std::string_view text);

std::string tally(uint64_t n);

// The shortest decimal that reads back to `x`, never in exponent form: 0, -2.5, NaN, inf.
std::string fmt_real(double x);
// Exactly `decimals` decimals, rounded to nearest: {:.2} and {:.3} of the messages.
std::string fmt_fixed(double x, int decimals);

// The file stem of the document as written: its last component without its final
// extension ("plot.final.q" gives "plot.final", ".q" stays ".q"); "frame" when the path
// has no last component.
std::string stem_of(const std::filesystem::path& file);

// The validated arguments' sink; the message when neither or both sinks are stated.
Result<Sink> sink_of(const Args& args);

// The last frame of a bounded run and why the run ends there; none when neither bound is
// given. `until` × `fps` is floored and saturated (negative and NaN give 0).
struct Bound {
    uint64_t last = 0;
    std::string reason;
};
std::optional<Bound> last_frame(std::optional<double> until, std::optional<uint64_t> frames, double fps);


} // namespace glimmer::render
