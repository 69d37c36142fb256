#pragma once
// The palette everything the program draws takes its colours from: the view tree's text,
// canvases' problem and running lines, and the window's own footer, badges, hints and log
// panel. Derived once per frame from the document's `theme` value and the ground colour.
//
// Every colour is quantised: its linear RGB goes through 8-bit sRGB encoding, so two themes
// whose colours round alike give identical frames, and every colour is opaque.

#include <optional>

#include "platform/vector.h"
#include "value/cmap.h"

namespace glimmer {
class Value;
} // namespace glimmer

namespace glimmer::paint {

struct Chrome {
    vector::PaintColor bg;   // the frame's clear colour
    vector::PaintColor fg;   // text
    vector::PaintColor fg61; // the running line
    vector::PaintColor fg4;
    vector::PaintColor fg14;
    vector::PaintColor err; // error texts and problem lines
    vector::PaintColor err_fg45;
    vector::PaintColor accent;
    vector::PaintColor rule;
    vector::PaintColor fg9;
    vector::PaintColor fg19;
    vector::PaintColor err14;
    vector::PaintColor err24;

    // The theme's "bg", "fg", "accent", "rule" and "err" when it is a map holding all five
    // as colours; otherwise the default palette over the ground (or the default dark
    // background), with text dark or light by the background's luminance. A partial theme
    // changes nothing.
    static Chrome derive(const std::optional<cmap::Rgb>& ground, const Value* theme);
    friend bool operator==(const Chrome&, const Chrome&) = default;
};

// A linear colour as the vector renderer takes it: 8-bit sRGB over 255, alpha 1.
vector::PaintColor encode_rgb(const cmap::Rgb& c);

// The colour an item of the document is painted in, or none when a channel is not a number.
// A missing value taken through a colour map gives such a colour, and its item is left out:
// encoded, it would read as black, which a dark colour map shows as its lowest value.
std::optional<vector::PaintColor> item_color(const cmap::Rgb& c);

} // namespace glimmer::paint
