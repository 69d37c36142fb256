#pragma once
// The paintable form of one view: a tree of text lines, canvases and blocks whose numbers
// are resolved, whose array columns are the very arrays the evaluator produced (shared,
// never copied or changed), with the controls the window attaches and the problem texts
// the painter shows. The session builds a fresh scene of `main` every turn; the window
// compares it with the scene it painted last (`WinScene::eq`) and redraws only when they
// differ. Nothing here refers back to the graph except the node ids inside the controls,
// so a scene can be kept, compared and painted after the session has moved on.
//
// Columns come in two classes for equality: identity columns (positions and label texts)
// are equal only as the same shared array, value columns (attributes) also when their
// contents are equal. Copying a scene copies strings, numbers and lists and shares arrays.
//
// As in the view values, the first alternative of each variant carries no member
// initialisers, so that the variant stays default-constructible.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "value/camera.h"
#include "value/view_value.h"

namespace glimmer::window {

// A linear RGB colour.
using Rgb = std::array<double, 3>;
// A coordinate range (lo, hi).
using Range = std::pair<double, double>;

enum class TextStyle : uint8_t { Plain = 0, Error = 1 };

// A mesh of indexed vertices.
struct WinMesh {
    Column verts;                // identity: 2 or 3 components each
    Column indexes;              // identity: `arity` per primitive
    Column color;                // one entry per vertex or per primitive, as `per` says
    std::optional<Column> width; // edges only: the stroke width
    uint32_t arity = 3;          // 3 for faces (triangles), 2 for edges (segments)
    MeshPer per;
};

struct WinElem1D {
    struct Marks {
        Column at; // identity: positions along the band
        Column across;
        Column angle;
        Column width;
        Column color;
        std::pair<Cap, Cap> caps;
    };
    struct Span {
        double lo = 0.0, hi = 0.0; // the run along the band
        double c0 = 0.0, c1 = 0.0; // fractions across the band
        Rgb color{};
    };
    struct Labels {
        double c = 0.5;  // the fraction across the band the run sits at
        Column at;       // identity
        Strings strings; // identity
        Column color;
        Anchor anchor;
    };
    std::variant<Marks, Span, Labels> v;
};

struct WinElem2D {
    struct Line {
        std::optional<Column> x; // identity; none: spaced by index
        Column y;                // identity
        Column color;
        Column width;
        bool step;
    };
    struct Area {
        Column x, y0, y1; // identity
        Column color;
        bool step = false;
    };
    struct Points {
        Column x, y; // identity
        Column size;
        Column color;
        Marker marker = Marker::Circle;
    };
    struct Segments {
        Column x0, y0, x1, y1; // identity
        Column color;
        Column width;
    };
    struct Labels {
        Column x, y;     // identity
        Strings strings; // identity
        Column color;
        Anchor anchor;
    };
    struct Mesh {
        WinMesh mesh;
    };
    std::variant<Line, Area, Points, Segments, Labels, Mesh> v;
};

struct WinElem3D {
    struct Mesh {
        WinMesh mesh;
    };
    struct Cloud {
        Column at; // identity
        Column size;
        Column color;
    };
    std::variant<Mesh, Cloud> v;
};

struct WinScene {
    // One line of text; empty while a view has no value yet.
    struct Text {
        std::string text;
        TextStyle style;
        bool running;
        std::vector<ControlVal> controls;
    };
    // A coordinate band.
    struct Canvas1D {
        std::optional<Range> frame; // none when no usable frame could be read
        bool log = false;
        std::vector<WinElem1D> elements; // in paint order
        std::vector<ControlVal> controls;
        std::vector<std::string> problems; // without the "× " mark
        double thickness = 32.0;           // logical pixels across the band
        bool vertical = false;             // the coordinate runs along the screen's y
        bool running = false;
    };
    // A pair of coordinate frames.
    struct Canvas2D {
        std::optional<Range> x;
        bool x_log = false;
        std::optional<Range> y;
        bool y_log = false;
        std::vector<WinElem2D> elements;
        std::vector<ControlVal> controls;
        std::vector<std::string> problems;
        bool equal = false; // one scale for both axes
        bool running = false;
    };
    // A world seen through a camera; none fits the default view to the elements.
    struct Canvas3D {
        std::optional<Camera> camera;
        std::vector<WinElem3D> elements;
        std::vector<ControlVal> controls;
        std::vector<std::string> problems;
        bool running = false;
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
    };

    std::variant<Text, Canvas1D, Canvas2D, Canvas3D, Block> v;

    // A refusal or failure: error style; callers put the "× " mark in the text.
    static WinScene error(std::string text);
    static WinScene text(std::string text, bool running = false);

    // The equality the window redraws by: numbers as numbers (NaN equal to nothing, itself
    // included), identity columns by identity, value columns by identity or contents,
    // lists item by item, blocks cell by cell. Stops at the first difference.
    static bool eq(const WinScene& a, const WinScene& b);
};

bool eq(const WinElem1D& a, const WinElem1D& b);
bool eq(const WinElem2D& a, const WinElem2D& b);
bool eq(const WinElem3D& a, const WinElem3D& b);
bool eq(const WinMesh& a, const WinMesh& b);

} // namespace glimmer::window
