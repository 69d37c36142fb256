#pragma once
// The paintable form of one view: a tree of text lines, canvases and blocks whose numbers
// are resolved, whose array columns are the very arrays the evaluator produced (shared,
// never copied or changed), with the controls the window attaches and the problem texts
// the painter shows. The session builds a fresh scene of `main` every turn; the window
// compares it with the scene it painted last (`WinScene::eq`) and redraws only when they
// differ. Nothing here refers back to the graph except the node ids inside the controls,
// so a scene can be kept, compared and painted after the session has moved on.
//
// A canvas holds the very element values the evaluator made, in paint order: the session
// keeps those its canvas draws and the painter reads them as they are. Equality is the
// members' own, so a field added anywhere takes part in the window's redraw decision:
// identity columns (positions, label texts) are equal only as the same shared array,
// attribute columns also when their contents are equal (see `ElemVal`). Copying a scene
// copies strings, numbers and lists and shares arrays.
//
// As in the view values, the first alternative of each variant carries no member
// initialisers, so that the variant stays default-constructible.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "value/camera.h"
#include "value/view_value.h"

namespace glimmer::paint {

// A linear RGB colour.
using Rgb = std::array<double, 3>;
// A coordinate range (lo, hi).
using Range = std::pair<double, double>;

// How a line of text is shown. A failed view is a `Failure`: its text is the failure's own
// words, shown after the mark "× "; an `Error` is a refusal shown as it is. Both are drawn in
// the error colour.
enum class TextStyle : uint8_t { Plain = 0, Error = 1, Failure = 2 };

// The mark shown before a failure's words.
inline constexpr std::string_view FAILURE_MARK = "× ";

struct WinScene {
    // One line of text; empty while a view has no value yet.
    struct Text {
        std::string text;
        TextStyle style;
        bool running;
        std::vector<ControlVal> controls;
        // Whether the line tells of a failure or a refusal (drawn in the error colour).
        bool failed() const { return style != TextStyle::Plain; }
        // The line as it is drawn: a failure after its mark, anything else as it is.
        std::string shown() const;
        friend bool operator==(const Text&, const Text&) = default;
    };
    // A coordinate band.
    struct Canvas1D {
        std::optional<Range> frame; // none when no usable frame could be read
        bool log = false;
        std::vector<ElemVal> elements; // band kinds, in paint order
        std::vector<ControlVal> controls;
        std::vector<std::string> problems; // without the "× " mark
        double thickness = 32.0;           // logical pixels across the band
        bool vertical = false;             // the coordinate runs along the screen's y
        bool running = false;
        friend bool operator==(const Canvas1D&, const Canvas1D&) = default;
    };
    // A pair of coordinate frames.
    struct Canvas2D {
        std::optional<Range> x;
        bool x_log = false;
        std::optional<Range> y;
        bool y_log = false;
        std::vector<ElemVal> elements; // 2D kinds, in paint order
        std::vector<ControlVal> controls;
        std::vector<std::string> problems;
        bool equal = false; // one scale for both axes
        bool running = false;
        friend bool operator==(const Canvas2D&, const Canvas2D&) = default;
    };
    // A world seen through a camera; none fits the default view to the elements.
    struct Canvas3D {
        std::optional<Camera> camera;
        std::vector<ElemVal> elements; // 3D kinds
        std::vector<ControlVal> controls;
        std::vector<std::string> problems;
        bool running = false;
        friend bool operator==(const Canvas3D&, const Canvas3D&) = default;
    };
    // Rows of cells.
    struct Block {
        std::optional<Rgb> color;            // the fill behind the cells
        std::optional<Rgb> border;           // a hairline ring over them
        std::optional<double> width, height; // logical pixels declared to the track
        std::vector<std::vector<WinScene>> rows;
        std::vector<ControlVal> controls;
        double gap = 0.0; // logical pixels between neighbouring tracks
        double pad = 0.0; // logical pixels between the rectangle and the cells
        bool running = false;
        friend bool operator==(const Block&, const Block&) = default;
    };

    std::variant<Text, Canvas1D, Canvas2D, Canvas3D, Block> v;

    WinScene();
    WinScene(Text t);
    WinScene(Canvas1D c);
    WinScene(Canvas2D c);
    WinScene(Canvas3D c);
    WinScene(Block b);
    WinScene(const WinScene&);
    WinScene(WinScene&&) noexcept;
    WinScene& operator=(const WinScene&);
    WinScene& operator=(WinScene&&) noexcept;
    ~WinScene();

    // A refusal shown as it is, in the error style.
    static WinScene error(std::string text);
    // A failed view, by the failure's words: shown after the mark.
    static WinScene failure(std::string message);
    static WinScene text(std::string text, bool running = false);

    // The equality the window redraws by: numbers as numbers (NaN equal to nothing, itself
    // included), identity columns by identity, attribute columns by identity or contents,
    // lists item by item, blocks cell by cell.
    friend bool operator==(const WinScene&, const WinScene&);
    static bool eq(const WinScene& a, const WinScene& b) { return a == b; }
};

} // namespace glimmer::paint
