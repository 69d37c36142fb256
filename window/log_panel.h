#pragma once
// The log panel: a band above the footer that lists the standing problems and then the
// program log's records, newest at the bottom, each wrapped to the panel's width with its
// time stamp in a gutter. The panel keeps nothing between frames but its scroll position:
// every paint wraps again the records it needs, newest first, until it has the visible
// rows plus the scroll offset.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log/log.h"
#include "paint/canvas.h"
#include "paint/chrome.h"
#include "paint/rect.h"

namespace glimmer::window {

struct LogLine {
    std::string gutter;
    std::vector<std::pair<std::string, paint::PaintColor>> runs;
    double indent = 0.0;
    uint64_t key = 0;
    bool mono = false;
    friend bool operator==(const LogLine&, const LogLine&) = default;
};

// How far the panel is scrolled back from the newest line.
struct LogScroll {
    uint64_t lines = 0;
    double fraction = 0.0;
    // Adds d lines (positive: older): whole lines floored at 0, saturating at the top.
    void scroll(double d);
    friend bool operator==(const LogScroll&, const LogScroll&) = default;
};

// The panel's place in a frame of W × H physical pixels at scale s.
struct LogGeometry {
    paint::Rect rect; // the panel
    double pad = 0.0, line = 0.0;
    bool fits = false;  // room for at least one line
    uint64_t rows = 0; // lines that fit; 0 when none does
};
LogGeometry log_geometry(double width, double height, double scale);
// Lines a Page Up or Page Down moves.
uint64_t log_page(double height, double scale);

// "m:ss" under an hour, "h:mm:ss" from there; whole seconds.
std::string log_stamp(std::chrono::nanoseconds elapsed);

// Wraps the text to the width: whole when it fits, else greedily by words, a word too long
// for a line cut by characters. `width` measures a text in the font the lines use.
std::vector<std::string> wrap_text(std::string_view text, double width,
                                   const std::function<double(std::string_view)>& measure);

// What lays out texts for the panel: the proportional and the monospace widths at size 11.
struct LogMeasure {
    std::function<double(std::string_view)> prop;
    std::function<double(std::string_view)> mono;
};

// The lines of one entry (a record or a problem).
std::vector<LogLine> entry_block(const std::string& text, paint::PaintColor colour, const std::optional<Src>& src,
                                 const std::string& gutter, uint64_t key, double wrap, const paint::Chrome& chrome,
                                 const LogMeasure& m);

paint::PaintColor level_colour(log::Level level, const paint::Chrome& chrome);

// The standing block, at most `budget` lines.
std::vector<LogLine> standing_lines(const std::vector<log::Standing>& problems, uint64_t budget,
                                    const paint::Chrome& chrome, double wrap, const LogMeasure& m);

// Paints the panel over the frame; answers its rectangle and the scroll's whole lines
// after clamping to the lines the log has.
std::pair<paint::Rect, uint64_t> paint_log(paint::Canvas& canvas, uint64_t scroll, const paint::Chrome& chrome,
                                           const std::vector<log::Standing>& problems, double width, double height);

} // namespace glimmer::window
