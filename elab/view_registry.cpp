/*
 * Describes the elements, hosts, controls and constructors that can be called by name, and matches
 * calls against those descriptions. The constant array `ROWS` is expanded once into a vector of
 * `ViewSig` that then never changes, and `RowIndex` groups pointers into that vector by name. A
 * call is matched in two steps: `view_sig_at` picks an overload from the argument count and the
 * presence of a payload, then `resolve_cons` binds the arguments in the parens and
 * `resolve_config` the configuration keys. When no overload fits, `view_sig_at` still returns one,
 * so that the binding step can say what is wrong with the call. Table order matters throughout,
 * both for choosing overloads and for the wording of messages.
 */
#include "elab/view_registry.h"

// Sections: parameter builders; the table; lookups; binding positional arguments;
// binding configuration keys; list formatters.

#include <algorithm>
#include <cassert>
#include <initializer_list>

#include "elab/builtins.h"
#include "elab/graph_slots.h"

namespace glimmer::views {
namespace {

// ---- Parameter builders -------------------------------------------------------------
//
// The table is constant data: its rows and parameters are plain texts and numbers, turned
// into the strings and vectors of `ViewSig` once, on the first lookup.

enum class DefaultKind : std::uint8_t { Optional, Required, Real, Int, Str, ExprText };

// A literal type, so that `ROWS` can be constexpr. It owns nothing: its pointers and its span
// refer to string literals and to the constexpr arrays below. Of `real`, `integer` and `text`,
// `param` reads only the one that `def` selects; the others keep their initial values.
struct ParamEntry {
    // For a counted row this is only the stem: `component` becomes `component1`, `component2` and
    // so on.
    const char* name;
    // Null for a pick: its type text is then the choices, each in double quotes, joined by " | ".
    const char* ty;
    // `resolve_cons` puts this after a dash when a required parameter is missing, so it is written
    // as a phrase in lower case without a full stop.
    const char* doc;
    // Optional is not the same as having a default: a parameter left out binds as `Absent` when it
    // is Optional and as `Default` when it has a Real, Int, Str or ExprText value.
    DefaultKind def = DefaultKind::Optional;
    double real = 0;
    std::int64_t integer = 0;
    const char* text = nullptr; // a Str or ExprText default
    // A view, so it must refer to an array that outlives the table, such as the constexpr lists
    // below; a local array would dangle.
    std::span<const char* const> choices = {};
    bool port = false;
    // Marks where the arguments in the parens stop: `lead` counts the positional parameters before
    // this one, so a payload parameter cannot be filled from the parens.
    bool payload = false;
};

// This and the next builders fill `ParamEntry` by position, so the order of its fields is part of
// their code: moving a field means going through each builder.
constexpr ParamEntry req(const char* name, const char* ty, const char* doc) {
    return {name, ty, doc, DefaultKind::Required};
}
// For a parameter whose absence means something of its own. `width` of the one-argument `line` is
// built this way and binds as `Absent`, while `width` of `line(x, y)` is built with `real` and
// defaults to 1.5.
constexpr ParamEntry opt(const char* name, const char* ty, const char* doc) {
    return {name, ty, doc, DefaultKind::Optional};
}
constexpr ParamEntry real(const char* name, const char* ty, double value, const char* doc) {
    return {name, ty, doc, DefaultKind::Real, value};
}
// The 0 before `value` fills the `real` field, which stands ahead of `integer`; without it the
// value would land in the wrong field.
constexpr ParamEntry integer(const char* name, const char* ty, std::int64_t value, const char* doc) {
    return {name, ty, doc, DefaultKind::Int, 0, value};
}
// The default is the string itself, as in the single space that `lpad` fills with; compare `expr`,
// whose text is source code.
constexpr ParamEntry str(const char* name, const char* ty, const char* value, const char* doc) {
    return {name, ty, doc, DefaultKind::Str, 0, 0, value};
}
// The default is an expression kept as source text, not a value. It may name another parameter of
// the same row: `strings` of the one-argument `labels` defaults to `fmt(at)`.
constexpr ParamEntry expr(const char* name, const char* ty, const char* text, const char* doc) {
    return {name, ty, doc, DefaultKind::ExprText, 0, 0, text};
}

// A parameter that takes one of a few string literals.
constexpr ParamEntry pick_str(const char* name, std::span<const char* const> choices, const char* value,
                             const char* doc) {
    // The null type makes `param` write the type text from the choices, so the list is stated in
    // one place. `value` has to be one of `choices`, as it is in each row that uses this builder.
    return {name, nullptr, doc, DefaultKind::Str, 0, 0, value, choices};
}
// The null between the zeros and the choices is the `text` field: a required parameter has no
// default to hold.
constexpr ParamEntry pick_req(const char* name, std::span<const char* const> choices, const char* doc) {
    return {name, nullptr, doc, DefaultKind::Required, 0, 0, nullptr, choices};
}

// Works on a copy and returns it, so it wraps another builder, as in `port(req(...))`, and leaves
// the kind of default and the type as that builder set them.
constexpr ParamEntry port(ParamEntry p) {
    p.port = true;
    return p;
}
// The rows wrap an `expr` whose default is `[]`, so a host called without a payload binds this
// parameter as `Default`, with an empty list as its text.
constexpr ParamEntry payload(ParamEntry p) {
    p.payload = true;
    return p;
}

// The texts several rows share.
constexpr const char* TEAL = "hex(\"#56b6c2\")";
// Source text for ExprText defaults, not a colour value: the escaped quotes belong to the string
// argument of `hex`, itself a row of this table.
constexpr const char* SLATE = "hex(\"#3a3d4a\")";
constexpr const char* PALE = "hex(\"#eaeaf2\")";
// The spelling matters beyond the docs: `hint_for` searches type texts for `Array<Vector` to find
// the overload that takes points, so rewording this changes which hint a wrong call gets.
constexpr const char* POINTS_2D_3D = "Array<Vector<Real,2>,1> or Array<Vector<Real,3>,1>";
constexpr const char* AXIS_DOC =
    "the screen direction this control acts along: `\"x\"` across the host's rect, `\"y\"` "
    "up it";
constexpr const char* TEXT_RUN_DOC = "the text, apiece over a run";
constexpr const char* PAD_WIDTH_DOC =
    "how many characters the result holds at least; text already that wide is left "
    "whole, since dropping characters to fit a field loses what they said";
constexpr const char* LOOKUP_AT_DOC =
    "the positions looked up, at any rank; shape out is shape in, with the values' "
    "fiber";
constexpr const char* HINT_DOC = "a short text shown where the control is";

// The choices of the pick parameters.
constexpr const char* X_Y[] = {"x", "y"};
// The order is visible to readers, because `param` joins the choices as they stand here: this list
// becomes the type text `"linear" | "step"`.
constexpr const char* INTERPS[] = {"linear", "step"};
constexpr const char* MARKERS[] = {"circle", "square", "diamond", "cross", "plus"};
constexpr const char* FACE_VERTEX[] = {"face", "vertex"};
constexpr const char* SEGMENT_VERTEX[] = {"segment", "vertex"};
constexpr const char* CAPS[] = {"flat", "round", "square", "arrow", "dot", "bar"};
constexpr const char* ANCHORS[] = {"c", "n", "s", "e", "w", "ne", "nw", "se", "sw"};
constexpr const char* ASPECTS[] = {"free", "equal"};
constexpr const char* SCALES[] = {"linear", "log"};
constexpr const char* NOTATIONS[] = {"auto", "fixed", "sci", "eng"};
// The key control claims named keys, single letters and single digits.
constexpr const char* KEYS[] = {
    "left", "right", "up", "down", "space", "enter", "escape",                                    //
    "a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o", "p", "q", "r", "s", //
    "t", "u", "v", "w", "x", "y", "z",                                                             //
    "0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};

// Shared by the control rows, each of which takes it as a keyword parameter and binds nothing to
// it when it is left out.
constexpr ParamEntry hint() {
    return opt("hint", "Str", HINT_DOC);
}
// Required and positional, so it counts towards `need`: `scrub` fits only a call with two
// arguments, the port and the axis.
constexpr ParamEntry axis() {
    return pick_req("axis", X_Y, AXIS_DOC);
}
// Built on `req` with a hand-written type text rather than on `pick_req`, which would spell out
// all 43 keys one by one, each in quotes.
constexpr ParamEntry key_name() {
    ParamEntry p =
        req("name",
            "\"left\" | \"right\" | \"up\" | \"down\" | \"space\" | \"enter\" | \"escape\" | one of "
            "\"abcdefghijklmnopqrstuvwxyz\" | one of \"0123456789\"",
            "the key this control claims, a `Str` literal from the stated set — one control per key, and "
            "one claimant per key on a host");
    // `param` copies these choices and leaves the type text alone, since it is not null. The text
    // above and `KEYS` therefore state the same set twice, and adding a key means changing both.
    p.choices = KEYS;
    return p;
}

using G = GestureClass;
using K = SigKind;

// The lists are `initializer_list`s, which do not own their elements: copying an entry shares the
// arrays behind them, which live as long as `ROWS`.
struct SigEntry {
    const char* name;
    std::initializer_list<ParamEntry> positional;
    std::initializer_list<ParamEntry> keyword;
    std::initializer_list<GestureClass> gestures;
    const char* doc;
    SigKind kind;
    // The `vec` and `site` rows: one row for each count from `counts_from` to `counts_to`, of
    // that many copies of the one positional parameter, numbered from 1.
    int counts_from = 0;
    // Zero marks an ordinary row, and this is the one field `build_table` tests for it. The bounds
    // are inclusive: `vec` with 2 to 8 expands to seven rows, `site` with 1 to 8 to eight.
    int counts_to = 0;
};

// ---- The table ----------------------------------------------------------------------
//
// Row fields: name, positional, keyword, gestures, doc, kind. Overloads of one name stand
// next to each other; required positional parameters come first; only the last
// positional parameter may take the payload; only a control's `port` names a port.

constexpr SigEntry ROWS[] = {
        {"line",
         {req("y", "Series1D or Array<Vector<Real,2>,1> or Array<Vector<Real,3>,1>",
              "the samples, against their own indices — or the vertices of a polyline through points, the "
              "fiber's width stating the space it draws in")},
         {expr("color", "Color", TEAL, "the stroke colour"),
          opt("width", "Scalar or Series1D", "the stroke width in points, per sample when a run")},
         {},
         "a polyline through samples or points",
         K::Element},
        {"line",
         {req("x", "Series1D",
              "the abscissa; under `interp: \"step\"`, the cell edges, one more than the samples"),
          req("y", "Series1D", "the ordinate")},
         {expr("color", "Color", TEAL, "the stroke colour"),
          real("width", "Scalar or Series1D", 1.5, "the stroke width in points, per sample when a run"),
          pick_str("interp", INTERPS, "linear", "how the curve runs between samples")},
         {},
         "a curve of y against x",
         K::Element},
        {"area",
         {req("x", "Series1D",
              "the abscissa; under `interp: \"step\"`, the cell edges, one more than the values"),
          req("y0", "Series1D or Scalar",
              "one boundary curve; a scalar lifts, so a baseline is written where it holds"),
          req("y1", "Series1D or Scalar", "the other boundary curve")},
         {expr("color", "Color", TEAL, "the fill colour"),
          pick_str("interp", INTERPS, "linear", "how the boundaries run between samples")},
         {},
         "the region between two curves, filled",
         K::Element},
        {"points",
         {req("at", POINTS_2D_3D,
              "the anchors as points — the rank-1 array of vectors `vec(x, y)` or `vec(x, y, z)` builds, the "
              "fiber's width stating the space the cloud lives in")},
         {real("size", "Scalar or Series1D", 5.0, "the marker size in points, per anchor when a run"),
          expr("color", "Color", TEAL, "the marker colour"),
          pick_str("marker", MARKERS, "circle", "the marker shape")},
         {},
         "a marker at each point",
         K::Element},
        {"points",
         {req("x", "Series1D", "the anchors, across"), req("y", "Series1D", "the anchors, up")},
         {real("size", "Scalar or Series1D", 5.0, "the marker size in points, per anchor when a run"),
          expr("color", "Color", TEAL, "the marker colour"),
          pick_str("marker", MARKERS, "circle", "the marker shape")},
         {},
         "a marker at each (x, y)",
         K::Element},
        {"faces",
         {req("vertices", POINTS_2D_3D,
              "the vertices the indexes name, counted from zero; the fiber's width states the space the mesh "
              "draws in"),
          req("indexes", "[ia, ib, ic] or Array<Int,1>",
              "the vertex positions, three per triangle: three `Int` columns over one box, or one flat `Int` "
              "run "
              "read in order"),
          expr("color", "Color", TEAL, "the fill colour, one for all or one per face or vertex")},
         {pick_str("per", FACE_VERTEX, "face", "whether the colours go with faces or with vertices")},
         {},
         "a triangle mesh, filled",
         K::Element},
        {"edges",
         {req("vertices", POINTS_2D_3D,
              "the vertices the indexes name, counted from zero; the fiber's width states the space the mesh "
              "draws in"),
          req("indexes", "[ia, ib] or Array<Int,1>",
              "the vertex positions, two per segment: two `Int` columns over one box, or one flat `Int` run "
              "read in order"),
          expr("color", "Color", TEAL, "the stroke colour, one for all or one per segment or vertex")},
         {pick_str("per", SEGMENT_VERTEX, "segment",
                   "whether the colours go with segments or with vertices"),
          opt("width", "Scalar or Series1D", "the stroke width in points")},
         {},
         "segments between indexed vertices",
         K::Element},
        {"segments",
         {req("p0", POINTS_2D_3D,
              "the first endpoints, as points; the fiber's width states the space the segments draw in"),
          req("p1", POINTS_2D_3D, "the second endpoints, at the first's width and count")},
         {expr("color", "Color", SLATE, "the stroke colour"),
          opt("width", "Scalar or Series1D", "the stroke width in points")},
         {},
         "one straight segment per pair of endpoints",
         K::Element},
        {"marks",
         {req("at", "Series1D", "the positions")},
         {expr("across", "Interval or Array<Vector<Real,2>,1>", "[-0.5, 0.5]",
               "the extent of each mark across"),
          real("angle", "Scalar or Series1D", 0.0, "the tilt of each mark"),
          real("width", "Scalar or Series1D", 1.5, "the stroke width in points"),
          expr("color", "Color", TEAL, "the stroke colour"),
          pick_str("caps", CAPS, "flat", "how each mark ends")},
         {},
         "a short stroke at each position",
         K::Element},
        {"span",
         {req("range", "Interval", "the interval filled")},
         {expr("across", "Interval", "[-0.5, 0.5]", "the extent of the band across"),
          expr("color", "Color", SLATE, "the fill colour")},
         {},
         "a filled band over an interval",
         K::Element},
        {"labels",
         {req("at", "Series1D", "the positions"),
          expr("strings", "List<Str>", "fmt(at)", "the runs drawn, one per position")},
         {pick_str("anchor", ANCHORS, "c",
                   "which point of each run sits on its position"),
          real("across", "Scalar", 0.0, "the offset across"),
          expr("color", "Color", PALE, "the text colour")},
         {},
         "text at positions along an axis",
         K::Element},
        {"labels",
         {req("x", "Series1D", "the positions, across"), req("y", "Series1D", "the positions, up"),
          req("strings", "List<Str>", "the runs drawn, one per position")},
         {pick_str("anchor", ANCHORS, "c",
                   "which point of each run sits on its position"),
          expr("color", "Color", PALE, "the text colour")},
         {},
         "text at (x, y) positions",
         K::Element},
        {"canvas1d",
         {opt("frame", "Frame", "the frame along the band; the elements' extent when left out"),
          payload(expr("elements", "List<element1d>", "[]", "the elements drawn"))},
         {real("thickness", "Scalar", 32.0, "the band's thickness in points"),
          pick_str("along", X_Y, "x", "the screen direction the band runs")},
         {},
         "a one-dimensional band of elements",
         K::Host},
        {"canvas2d",
         {opt("x", "Frame", "the horizontal frame; the elements' extent when left out"),
          opt("y", "Frame", "the vertical frame; the elements' extent when left out"),
          payload(expr("elements", "List<element2d>", "[]", "the elements drawn"))},
         {pick_str("aspect", ASPECTS, "free",
                   "whether one unit spans the same length on both axes")},
         {},
         "a plane of elements between two frames",
         K::Host},
        {"canvas3d",
         {payload(expr("elements", "List<element3d>", "[]", "the elements drawn"))},
         {opt("camera", "Camera", "the camera the scene is seen through")},
         {},
         "a space of elements seen through a camera",
         K::Host},
        {"block",
         {payload(expr("rows", "List<any>", "[]", "the views stacked, top to bottom"))},
         {integer("gap", "Scalar", 0, "the space between rows"),
          integer("pad", "Scalar", 0, "the inner margin"), opt("color", "Color", "the background colour"),
          opt("border", "Color", "the border colour"), opt("width", "Scalar", "the fixed width"),
          opt("height", "Scalar", "the fixed height")},
         {},
         "views stacked in rows",
         K::Host},
        {"text", {req("value", "any", "the value read out")}, {}, {}, "a value shown as text", K::Host},
        {"scrub",
         {port(req("port", "Real", "the port a tap or drag writes the pointer's coordinate to")), axis()},
         {hint()},
         {G::Tap, G::Drag},
         "writes the pointer's coordinate along an axis while pressed",
         K::Control},
        {"hover",
         {port(req(
             "port", "Real|Array<Vector<Real,2>,1>|Ray|None",
             "the port unclaimed pointer motion writes the host's own position to — a coordinate in a band, "
             "the point in a `canvas2d`, the mouse's ray in a `canvas3d` — and the pointer's leaving writes "
             "`none`"))},
         {hint()},
         {G::Hover},
         "writes where the pointer rests",
         K::Control},
        {"pull",
         {port(req(
              "port", "Interval",
              "the `Interval` port whose nearer end a press takes and a drag moves, both ends written as one "
              "state")),
          axis()},
         {hint()},
         {G::Tap, G::Drag},
         "drags the nearer end of an interval",
         K::Control},
        {"nav",
         {port(req(
              "port", "Frame",
              "the frame port a drag pans, the wheel zooms about the pointer, and the inset keys widen — the "
              "range it navigates and the scale it navigates on are both read from here")),
          axis()},
         {hint()},
         {G::Drag, G::Wheel, G::Keys},
         "pans and zooms a frame",
         K::Control},
        {"nav",
         {port(req(
             "port", "Camera",
             "the camera port a drag turns about its focus, the wheel dollies, and the arrow keys recenter — "
             "the pose it navigates and the world it spans are both read from here"))},
         {hint()},
         {G::Drag, G::Wheel, G::Keys},
         "turns and dollies a camera",
         K::Control},
        {"tap", {}, {hint()}, {G::Tap}, "writes its values when the host is pressed", K::Control},
        {"key", {key_name()}, {hint()}, {G::Keys}, "writes its values when its key is pressed", K::Control},
        {"array",
         {req("items", "List",
              "the sites, in order — every item of one fiber: numbers, or the rank-0 values a fiber's own "
              "constructor builds")},
         {},
         {},
         "a rank-1 array of the items given",
         K::Constructor},
        {"reshape",
         {req("a", "Array or Series1D", "the samples, in C order"),
          req("shape", "Shape", "the dimensions, one per axis — a bare `Int` is the rank-1 case")},
         {},
         {},
         "the same samples under another shape",
         K::Constructor},
        {"vec",
         {req("component", "Scalar", "one component of the fiber — a number, or another fiber's own rank-0 value")},
         {},
         {},
         "a rank-0 vector of the components given, its width their count",
         K::Constructor,
         2,
         8},
        {"site",
         {req("coordinate", "Int", "one coordinate of the position, along that axis")},
         {},
         {},
         "a site of an index space, one integer coordinate per axis",
         K::Constructor,
         1,
         8},
        {"ticks",
         {req("frame", "Frame",
              "the frame the ticks fall inside, which is also where they read the scale they step on")},
         {integer("count", "Int", 8, "about how many ticks to place")},
         {},
         "round positions inside a frame",
         K::Constructor},
        {"frame",
         {req("range", "Interval", "the interval the frame spans"),
          pick_str("scale", SCALES, "linear", "the scale the frame maps on")},
         {},
         {},
         "an interval with the scale it is drawn on",
         K::Constructor},
        {"camera",
         {req("focus", "Series1D", "the world point it looks at, as `[x, y, z]`"),
          req("pose", "SO3",
              "the rotation it looks from — `orbit(azimuth, elevation)` is the turntable an author types, "
              "`rot(vector)` the canonical write-back, and the two are one value (R:group-fiber)"),
          req("distance", "Scalar",
              "how much world the view spans, as the height of what it sees in the world's own units")},
         {},
         {},
         "a camera looking at a focus",
         K::Constructor},
        {"rot",
         {req("vector", "Scalar, Series1D or Array<Vector<Real,3>,1>",
              "the rotation vector: its magnitude the angle in radians, its direction the axis — a signed "
              "number "
              "or `Real` array in the plane, a 3-vector in space")},
         {},
         {},
         "a rotation from its rotation vector",
         K::Constructor},
        {"orbit",
         {req("azimuth", "Scalar", "degrees about world-up"),
          req("elevation", "Scalar", "degrees above the horizon")},
         {},
         {},
         "a turntable rotation",
         K::Constructor},
        {"ray",
         {req("origin", "Series1D",
              "the point it leaves, as `[x, y, z]` — on the detector plane, when a hover writes it"),
          req("direction", "Series1D",
              "where it points, as `[x, y, z]` — into the scene, at the length it was stated with")},
         {},
         {},
         "a ray from a point in a direction",
         K::Constructor},
        {"origin",
         {req("ray", "Ray", "the ray whose origin is read")},
         {},
         {},
         "a ray's origin",
         K::Constructor},
        {"direction",
         {req("ray", "Ray", "the ray whose direction is read")},
         {},
         {},
         "a ray's direction",
         K::Constructor},
        {"join",
         {req("strings", "Str or List<Str>",
              "the strings joined, in order — what `fmt` answers with over an array, and a single `Str` is a "
              "run "
              "of one"),
          req("separator", "Str", "what falls between them")},
         {},
         {},
         "strings joined into one",
         K::Constructor},
        {"fmt",
         {req("value", "Scalar, Series1D, Array or None",
              "the number written, elementwise over a run of them — and a `none` written as the literal "
              "`none`")},
         {opt("digits", "Int", "how many digits to write"),
          pick_str("notation", NOTATIONS, "auto", "the number notation")},
         {},
         "numbers written as text",
         K::Constructor},
        {"refuse",
         {req("message", "Str",
              "what the refusal says: the sentence displayed where the value would be, naming the way out as "
              "every diagnostic does")},
         {},
         {},
         "a refusal in place of a value",
         K::Constructor},
        {"split",
         {req("s", "Str", "the string taken apart"), req("separator", "Str", "the text it comes apart at")},
         {},
         {},
         "a string cut into pieces",
         K::Constructor},
        {"slice",
         {req("s", "Str or List<Str>", TEXT_RUN_DOC),
          req("start", "Int", "the first character kept, counting from the end where it is negative"),
          opt("stop", "Int", "the character after the last kept; the end when left out")},
         {},
         {},
         "a run of characters of a text",
         K::Constructor},
        {"lpad",
         {req("s", "Str or List<Str>", TEXT_RUN_DOC), req("width", "Int", PAD_WIDTH_DOC),
          str("fill", "Str", " ", "the text filled in on the left")},
         {},
         {},
         "a text filled on the left to a width",
         K::Constructor},
        {"rpad",
         {req("s", "Str or List<Str>", TEXT_RUN_DOC), req("width", "Int", PAD_WIDTH_DOC),
          str("fill", "Str", " ", "the text filled in on the right")},
         {},
         {},
         "a text filled on the right to a width",
         K::Constructor},
        {"trim",
         {req("s", "Str or List<Str>", TEXT_RUN_DOC)},
         {},
         {},
         "a text without its leading and trailing white space",
         K::Constructor},
        {"contains",
         {req("s", "Str", "the string tested"), req("part", "Str", "the text looked for, anywhere in it")},
         {},
         {},
         "whether a text holds another",
         K::Constructor},
        {"starts_with",
         {req("s", "Str", "the string tested"), req("part", "Str", "the text it begins with")},
         {},
         {},
         "whether a text begins with another",
         K::Constructor},
        {"ends_with",
         {req("s", "Str", "the string tested"), req("part", "Str", "the text it ends with")},
         {},
         {},
         "whether a text ends with another",
         K::Constructor},
        {"rgb",
         {req("r", "Scalar or Series1D", "red, 0…1 as a display encodes it"),
          req("g", "Scalar or Series1D", "green, 0…1"), req("b", "Scalar or Series1D", "blue, 0…1")},
         {},
         {},
         "a colour from display red, green and blue",
         K::Constructor},
        {"oklch",
         {req("l", "Scalar or Series1D", "lightness, 0…1"),
          req("c", "Scalar or Series1D", "chroma, 0 at grey"),
          req("h", "Scalar or Series1D", "hue in degrees, counterclockwise")},
         {},
         {},
         "a colour from perceptual lightness, chroma and hue",
         K::Constructor},
        {"hex",
         {req("s", "Str", "`\"#rrggbb\"` or `\"#rgb\"`, the `#` optional")},
         {},
         {},
         "a colour from its hex text",
         K::Constructor},
        {"mix",
         {req("v0", "Array<F,1>", "the value at `t = 0` — any fiber that blends"),
          req("v1", "Array<F,1>", "the value at `t = 1`, at the same fiber"),
          req("t", "Scalar or Series1D", "how far along, 0…1")},
         {},
         {},
         "a blend between two values",
         K::Constructor},
        {"interp",
         {req("stops", "Series1D",
              "the known positions, non-decreasing, in the data's own units — the stops *are* the scale, so "
              "a log "
              "map is `interp(logstops, colors, f)` — and a repeated stop is a hard break"),
          req("values", "Array<F,1>",
              "the value at each stop, one per stop — colors, reals, vectors, rotations"),
          req("at", "Scalar or Array<Real>", LOOKUP_AT_DOC)},
         {},
         {},
         "values blended between stops",
         K::Constructor},
        {"step",
         {req("stops", "Series1D",
              "where each value starts to hold, non-decreasing, in the data's own units"),
          req("values", "Array<F,1>", "the value each stop starts, one per stop"),
          req("at", "Scalar or Array<Real>", LOOKUP_AT_DOC)},
         {},
         {},
         "values held from stop to stop",
         K::Constructor},
        {"complex",
         {req("re", "Scalar or Series1D", "the real part"),
          req("im", "Scalar or Series1D", "the imaginary part")},
         {},
         {},
         "complex numbers from their parts",
         K::Constructor},
        {"re",
         {req("z", "Array<Complex>", "the numbers projected")},
         {},
         {},
         "the real part",
         K::Constructor},
        {"im",
         {req("z", "Array<Complex>", "the numbers projected")},
         {},
         {},
         "the imaginary part",
         K::Constructor},
        {"conj",
         {req("z", "Array<Complex>", "the numbers conjugated")},
         {},
         {},
         "the complex conjugate",
         K::Constructor},
        {"arg",
         {req("z", "Array<Complex>", "the numbers whose phase is read")},
         {},
         {},
         "the phase angle",
         K::Constructor},
        {"viridis", {}, {}, {}, "the viridis colour map", K::Constructor},
};

// Turns one constant entry into the `Param` that lookups and messages use. The name is passed
// apart from the entry because counted rows number it.
Param param(const ParamEntry& entry, std::string name) {
    Param p;
    p.name = std::move(name);
    p.doc = entry.doc;
    // Done whether or not the type text is written by hand, so the allowed literals can be read
    // from `choices` without parsing `ty`.
    for (const char* c : entry.choices)
        p.choices.emplace_back(c);
    // A written type text wins over the choices; only a null one is derived from them.
    if (entry.ty) {
        p.ty = entry.ty;
    } else {
        // Quotes each choice and joins them: `X_Y` gives `"x" | "y"`.
        for (const char* c : entry.choices) {
            // The text is empty only before the first choice, since each choice adds at least its
            // two quotes, so no separator leads.
            if (!p.ty.empty())
                p.ty += " | ";
            p.ty += '"';
            p.ty += c;
            p.ty += '"';
        }
    }
    // Each case reads only the field its kind uses. There is no default label, so a compiler that
    // warns about unhandled enumerators will point here when a kind is added.
    switch (entry.def) {
    case DefaultKind::Optional: p.default_ = {ParamDefault::Optional{}}; break;
    case DefaultKind::Required: p.default_ = {ParamDefault::Required{}}; break;
    case DefaultKind::Real: p.default_ = {ParamDefault::Real{entry.real}}; break;
    case DefaultKind::Int: p.default_ = {ParamDefault::Int{entry.integer}}; break;
    case DefaultKind::Str: p.default_ = {ParamDefault::Str{entry.text}}; break;
    case DefaultKind::ExprText: p.default_ = {ParamDefault::ExprText{entry.text}}; break;
    }
    p.port = entry.port;
    p.payload = entry.payload;
    return p;
}

// Converts everything but the counts. For a counted row the result is a pattern holding the single
// unnumbered parameter, which `build_table` then replaces.
ViewSig sig(const SigEntry& entry) {
    ViewSig row{entry.name, {}, {}, entry.gestures, entry.doc, entry.kind};
    for (const ParamEntry& p : entry.positional)
        row.positional.push_back(param(p, p.name));
    for (const ParamEntry& p : entry.keyword)
        row.keyword.push_back(param(p, p.name));
    return row;
}

// Keeps the order of `ROWS`, with the expansions of a counted row next to each other and in rising
// count. Overloads of a name thus stay adjacent, which `other_owners` relies on, and `view_sig_at`
// tries them in this order.
std::vector<ViewSig> build_table() {
    std::vector<ViewSig> out;
    for (const SigEntry& entry : ROWS) {
        if (entry.counts_to == 0) {
            out.push_back(sig(entry));
            continue;
        }
        // One overload for each count, so the ordinary matching by argument count also serves
        // `vec` and `site`. For `vec` the first pass makes `vec(component1, component2)`.
        for (int k = entry.counts_from; k <= entry.counts_to; ++k) {
            // Converted afresh in each pass, because the row is moved into the table at the end of
            // it.
            ViewSig row = sig(entry);
            // The pattern for each numbered copy. A counted row must have exactly one positional
            // parameter: with none there is nothing to refer to here, and a second would be
            // dropped by the clear below.
            const ParamEntry& each = *entry.positional.begin();
            row.positional.clear();
            // Numbers start at 1 and become part of the parameter names, so they appear in
            // messages: a missing second component is reported as `component2`.
            for (int i = 1; i <= k; ++i)
                row.positional.push_back(param(each, each.name + std::to_string(i)));
            out.push_back(std::move(row));
        }
    }
    return out;
}

// Built on the first call, once even if several threads arrive together, and never changed
// afterwards. The index and the callers of the lookups hold pointers into this vector, so adding
// to it later could leave them dangling.
const std::vector<ViewSig>& rows() {
    static const std::vector<ViewSig> ALL = build_table();
    return ALL;
}

// The rows of each name, in table order: every call and every name the lowering meets is
// looked up here, and most are not in the table at all.
class RowIndex {
public:
    // Enters each distinct name once and gathers its overloads under it, going through the table
    // in order so that each list keeps that order.
    RowIndex() {
        // A reference, not a copy: the index stores pointers and string views into these rows, and
        // a local copy would die with the constructor.
        const auto& all = rows();
        // Sized once, for as many names as there are rows. That is enough because overloads share
        // a name, so `place` runs at most once per row.
        slots_.reset(graph::TagSlots::capacity_for(all.size()));
        for (const ViewSig& row : all) {
            // Checks the table against the builtins while the index is built, so a row that
            // disagrees with its builtin stops the first lookup. The check is gone when NDEBUG is
            // defined.
            assert(lowers_to_builtin(row));
            std::uint32_t h = hash(row.name);
            std::size_t hole = 0;
            // The callback compares the full names, so two names with the same hash stay apart.
            // When the name is new, `hole` is the slot that `place` then fills.
            std::uint32_t at = slots_.find(
                h, [&](std::uint32_t i) { return names_[i].name == row.name; }, hole);
            if (at == graph::TagSlots::NONE) {
                // Taken before the push, so it is the index the new entry is about to have.
                at = static_cast<std::uint32_t>(names_.size());
                names_.push_back(Name{row.name, {}});
                slots_.place(hole, h, at);
            }
            // Reached for a new name and for a further overload alike; `at` refers to the right
            // entry in both cases.
            names_[at].rows.push_back(&row);
        }
    }
    // The rows named `name`, in table order; empty when none is.
    std::span<const ViewSig* const> find(std::string_view name) const {
        // Required by the slot lookup but not used here, since a search adds nothing.
        std::size_t hole = 0;
        std::uint32_t at = slots_.find(
            hash(name), [&](std::uint32_t i) { return names_[i].name == name; }, hole);
        if (at == graph::TagSlots::NONE)
            return {};
        // A view into the index, not a copy. It stays valid because the index is a static that is
        // not changed once built.
        return names_[at].rows;
    }

private:
    // One distinct name with its overloads. Both the name and the pointers refer into the vector
    // behind `rows()`.
    struct Name {
        std::string_view name;
        std::vector<const ViewSig*> rows;
    };
    // The constructor and `find` must hash alike, or names entered would not be found again.
    // Cutting the hash to 32 bits can only cause more collisions, which the name comparison
    // settles.
    static std::uint32_t hash(std::string_view name) {
        return static_cast<std::uint32_t>(graph::hash_text(name));
    }
    // Element and constructor rows lower to a call of the builtin of their name with every
    // parameter filled: that builtin must exist and take that many arguments.
    static bool lowers_to_builtin(const ViewSig& row) {
        // Hosts and controls pass unchecked, even if no builtin has their name.
        if (row.kind != SigKind::Element && row.kind != SigKind::Constructor)
            return true;
        auto id = builtins::find(row.name);
        if (!id || !builtins::row(*id).written)
            return false;
        // Keyword parameters count too, since the call is made with every parameter filled. The
        // two `line` rows have 1 + 2 = 3 and 2 + 3 = 5 parameters, so the one builtin `line` must
        // accept both 3 and 5 arguments.
        std::size_t n = row.positional.size() + row.keyword.size();
        return builtins::row(*id).min_args <= n && n <= builtins::row(*id).max_args;
    }
    // Maps a hash to an index into `names_` rather than to a pointer, so `names_` may reallocate
    // while it grows.
    graph::TagSlots slots_;
    std::vector<Name> names_;
};

// Built on the first lookup. Its constructor calls `rows()`, so the table is complete before the
// index and, as a static finished earlier, is destroyed after it.
const RowIndex& row_index() {
    static const RowIndex INDEX;
    return INDEX;
}

std::vector<std::string> names_of(std::span<const Param> params) {
    std::vector<std::string> out;
    for (const Param& p : params)
        out.push_back(p.name);
    return out;
}

bool has_param(std::span<const Param> params, std::string_view name) {
    return std::any_of(params.begin(), params.end(), [&](const Param& p) { return p.name == name; });
}

// Looks only at positional parameters: the payload flag has no meaning on a keyword one.
bool has_payload_param(const ViewSig& sig) {
    return std::any_of(sig.positional.begin(), sig.positional.end(),
                       [](const Param& p) { return p.payload; });
}

// The fewest arguments the parens must hold. Required parameters come first in each row, so a call
// with at least this many arguments covers them all: the first `edges` parameters `vertices` and
// `indexes` are required and `color` has a default, so it needs 2 and takes at most 3.
std::size_t need(const ViewSig& sig) {
    std::size_t n = 0;
    std::size_t l = lead(sig);
    // Stops at the payload parameter, which is filled from outside the parens and so must not
    // raise the count.
    for (std::size_t i = 0; i < l; ++i)
        if (sig.positional[i].default_.is_required())
            ++n;
    return n;
}

// The names of rows other than `own` that have a parameter `k` among the chosen list,
// each overload counted once.
template <typename Pick>
std::vector<std::string> other_owners(std::string_view own, std::string_view k, Pick pick) {
    // `pick` chooses the list searched, positional or keyword, so that `unknown_config_key` can
    // ask about each in turn.
    std::vector<std::string> out;
    for (const ViewSig& row : rows()) {
        // The caller deals with overloads of its own name separately, so they are left out here.
        if (row.name == own || !has_param(pick(row), k))
            continue;
        // Comparing with the last name alone is enough because overloads stand next to each other
        // in the table: `marker` is a key of both `points` rows and yields `points` once.
        if (out.empty() || out.back() != row.name)
            out.push_back(row.name);
    }
    return out;
}

// Extra advice for a call with too many arguments, the one case in which `resolve_cons` asks for
// it. The result is appended to a finished sentence, so it starts with a semicolon, or is empty
// when there is nothing to add.
std::string hint_for(const ViewSig& sig, std::size_t nargs) {
    // `hover` takes the port alone, so one argument too many is answered as an axis, which
    // `scrub`, `pull` and the frame form of `nav` do take.
    if (sig.name == "hover")
        return "; a hover writes the host's own position — one port, one value — and a direction is read off "
               "that value: `m[0]` is the x the axis argument used to write, `m[1]` the y, and `m?[0]` where "
               "absence rides along";
    if (sig.name == "rot")
        return "; a rotation is one vector — `rot(v)`, its magnitude the angle in radians and its direction "
               "the "
               "axis — so a quarter turn about z is `rot([0.0, 0.0, pi / 2])`";
    // These two are gathered over all overloads of the name, not just the row that was picked,
    // since the advice depends on what the other forms accept.
    bool some_fits = false;
    bool point_form = false;
    for (const ViewSig& row : rows()) {
        if (row.name != sig.name)
            continue;
        std::size_t l = lead(row);
        // Some overload has room for this many arguments, so the count alone does not call for the
        // point form.
        if (l >= nargs)
            some_fits = true;
        // Recognises the overload that takes points as one array by its type text; `line` and
        // `points` each have one.
        if (l == 1 && row.positional[0].ty.find("Array<Vector") != std::string::npos)
            point_form = true;
    }
    // For `points(x, y, z)` the overloads hold 1 and 2 arguments, so three fit none, and the
    // one-argument form takes points: the hint suggests `points(vec(x, y, z))`.
    if (!some_fits && point_form)
        return "; to place points in a space use one argument — `" + sig.name +
               "(vec(x, y, z))` — whose fiber width states the space";
    return "";
}

// Joins names bare, for a signature written inside one pair of backticks such as `line(x, y)`;
// `backticked` is for names quoted one by one.
std::string join(const std::vector<std::string>& xs, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < xs.size(); ++i) {
        if (i > 0)
            out += sep;
        out += xs[i];
    }
    return out;
}

} // namespace

// A view of the static table, valid for as long as the table is. Counted rows appear in it already
// expanded.
std::span<const ViewSig> table() {
    return rows();
}

// ---- Lookups ------------------------------------------------------------------------

const ViewSig* view_sig(std::string_view name) {
    // Ignores the arguments and gives the first overload in table order, which for `line` is the
    // one-argument form. Null means that no row has this name; `view_sig_at` is the one that
    // chooses by count.
    auto named = row_index().find(name);
    return named.empty() ? nullptr : named.front();
}

// The most arguments the parens can hold: the index of the payload parameter equals the number of
// parameters before it. That gives 2 for `canvas2d`, 0 for `block`, and the full positional count
// for a row without a payload.
std::size_t lead(const ViewSig& sig) {
    for (std::size_t i = 0; i < sig.positional.size(); ++i)
        if (sig.positional[i].payload)
            return i;
    return sig.positional.size();
}

// Takes the first overload whose range from `need` to `lead` holds `nargs`. `points` with one
// argument gets the form that takes `at`, with two the form that takes `x` and `y`. Null is
// returned only for a name with no rows.
const ViewSig* view_sig_at(std::string_view name, std::size_t nargs, bool has_payload) {
    // Remembers the latest row seen as the answer when none fits, so that a known name never gives
    // null and the caller has a signature to explain the failure with.
    const ViewSig* last = nullptr;
    for (const ViewSig* row : row_index().find(name)) {
        last = row;
        if (nargs < need(*row) || nargs > lead(*row))
            continue;
        // The test goes one way: a payload needs a row that takes one, but a row that takes one
        // also fits a call without it, since the payload parameter then uses its default.
        if (has_payload && !has_payload_param(*row))
            continue;
        return row;
    }
    // No overload fits, so `resolve_cons` fails on this row and words the error. `vec` with one
    // argument ends at the form with eight components, and the message then says that `component2`
    // is required.
    return last;
}

// ---- Binding positional arguments ---------------------------------------------------

std::string describe(const ViewSig& sig) {
    // Names only what may be written in the parens, so a payload parameter is not mentioned and
    // `block` is said to take nothing.
    std::size_t l = lead(sig);
    if (l == 0)
        return "its parens take nothing";
    return "its parens take " + backticked(names_of(std::span(sig.positional).first(l)));
}

// Gives one binding for each positional parameter, in signature order, or the first problem found.
// It checks the count and the payload itself, so it also works on a row that `view_sig_at`
// returned without a fit.
Result<std::vector<ParamBinding>, Msg> resolve_cons(const ViewSig& sig, std::size_t nargs, bool has_payload) {
    std::size_t l = lead(sig);
    // Must come before the loop: it ensures that each argument has a parameter and that none falls
    // on the payload parameter, whose index is `l`.
    if (nargs > l)
        return Msg("`" + sig.name + "`: expected at most " + std::to_string(l) +
                   " argument(s) in place, got " + std::to_string(nargs) + " — " + describe(sig) +
                   hint_for(sig, nargs));
    if (has_payload && !has_payload_param(sig))
        return Msg("`" + sig.name +
                   "` takes no payload — a payload fills a signature's trailing List parameter, and this "
                   "signature declares none");
    std::vector<ParamBinding> out;
    // `canvas2d` with one argument and a payload binds `x` to argument 0, `y` as `Absent` and
    // `elements` as `Payload`; without the payload, `elements` becomes `Default`.
    for (std::size_t i = 0; i < sig.positional.size(); ++i) {
        const Param& p = sig.positional[i];
        // Arguments bind purely by place: argument `i` goes to parameter `i`, with no look at its
        // type.
        if (i < nargs) {
            out.push_back({p.name, ParamBinding::Arg{i}});
        } else if (has_payload && p.payload) {
            out.push_back({p.name, ParamBinding::Payload{}});
        } else if (p.default_.is_optional()) {
            out.push_back({p.name, ParamBinding::Absent{}});
        } else if (p.default_.is_required()) {
            return Msg("`" + sig.name + "`: `" + p.name + "` is required — " + p.doc);
        } else {
            // Only the fact is recorded; the value or expression text stays in the parameter's
            // `default_`.
            out.push_back({p.name, ParamBinding::Default{}});
        }
    }
    return out;
}

// ---- Binding configuration keys -----------------------------------------------------

Msg unknown_config_key(const ViewSig& sig, std::string_view key) {
    // Tries the hints one after another and returns at the first that applies: another overload of
    // the same name, keyword parameters of other names, this row's own positional parameters,
    // positional parameters of other names, and last the keys this row does accept.
    std::string k(key);
    std::string out = "`" + sig.name + "` has no keyword parameter `" + k + "`";
    for (const ViewSig& row : rows()) {
        // Overloads share a name, so they are told apart by address. For `interp` on the
        // one-argument `line`, this finds the other row and answers that `line(x, y)` does accept
        // it.
        if (&row != &sig && row.name == sig.name && has_param(row.keyword, k))
            return out + " — note that `" + sig.name + "(" + join(names_of(row.positional), ", ") +
                   ")` does accept `" + k + "`";
    }
    auto kw_owners = other_owners(sig.name, k, [](const ViewSig& r) { return std::span(r.keyword); });
    // The verb follows the number of names, not of rows: `marker` on `line` finds both `points`
    // rows, which `other_owners` reports as one, so the message says `does`.
    if (!kw_owners.empty())
        return out + " — note that " + listed(kw_owners) + (kw_owners.size() == 1 ? " does" : " do") +
               " accept `" + k + "`";
    // Reached for a key such as `y` on `line`, which no row takes as a keyword parameter but this
    // one takes in its parens.
    if (has_param(sig.positional, k))
        return out + " — `" + k + "` is a constitutive parameter of `" + sig.name +
               "`: state it in the parens, in order";
    auto pos_owners = other_owners(sig.name, k, [](const ViewSig& r) { return std::span(r.positional); });
    // For `range` on `line` the owners are `span` and `frame`, so the message says that they do
    // take it, in their parens.
    if (!pos_owners.empty())
        return out + " — note that " + listed(pos_owners) + (pos_owners.size() == 1 ? " does" : " do") +
               " take `" + k + "`, in " + (pos_owners.size() == 1 ? "its" : "their") + " parens";
    // No row has a parameter of this name, so the message falls back on listing what could have
    // been written instead.
    if (!sig.keyword.empty())
        return out + " — its keyword parameters are " + backticked(names_of(sig.keyword));
    return out + " — it accepts none";
}

Result<std::vector<std::pair<std::string, std::optional<std::size_t>>>, Msg>
resolve_config(const ViewSig& sig, std::span<const std::string> keys) {
    // Checked before anything is bound, so a bad key always fails the call; with several bad ones,
    // the first as written is reported.
    for (const std::string& k : keys)
        if (!has_param(sig.keyword, k))
            return unknown_config_key(sig, k);
    // One entry for each keyword parameter, in signature order whatever order the keys were
    // written in, with the index of its key or nothing. For `line(x, y)` with the keys `interp`
    // and `color`, the result is `color` at 1, `width` with nothing and `interp` at 0.
    std::vector<std::pair<std::string, std::optional<std::size_t>>> out;
    for (const Param& p : sig.keyword) {
        // Stays empty when the key was not given. Whether that means a default or an absent value
        // is not said here; the parameter's `default_` holds it.
        std::optional<std::size_t> at;
        for (std::size_t i = 0; i < keys.size(); ++i)
            if (keys[i] == p.name) {
                // The search ends at the first match, so the index is that of the earliest key
                // with this name.
                at = i;
                break;
            }
        out.emplace_back(p.name, at);
    }
    return out;
}

// ---- List formatters ----------------------------------------------------------------

std::string backticked(std::span<const std::string> names) {
    // Puts `and` before the last name without a comma: two names read `a` and `b`, three read `a`,
    // `b` and `c`, each in backticks. An empty list gives an empty string.
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0)
            out += i + 1 == names.size() ? " and " : ", ";
        out += "`" + names[i] + "`";
    }
    return out;
}

std::string listed(std::span<const std::string> names) {
    // Keeps messages short for names that many rows share, such as `color`: up to three are listed
    // in full, and from four on the first three in table order stand for the rest.
    if (names.size() < 4)
        return backticked(names);
    return backticked(names.first(3)) + ", among others";
}

} // namespace glimmer::views

namespace glimmer {

// False for any row that lists no gestures, which in this table is every row that is not a
// control.
bool ViewSig::has_gesture(GestureClass g) const {
    return std::find(gestures.begin(), gestures.end(), g) != gestures.end();
}

} // namespace glimmer
