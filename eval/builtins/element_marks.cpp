// The elements of a band, `marks`, `span` and `labels`, and the labels of a plane.
//
// Labels zip their positions with their texts to the shorter of the two instead of refusing
// a length mismatch: a text column is often computed from the positions and cut later.
#include "eval/builtins/elements.h"
#include "value/convert.h"

namespace glimmer::eval {

namespace {

// The first n samples of a series: the column itself when it holds exactly n.
Column first(const Column& c, uint64_t n) {
    if (c->count() == n)
        return c;
    return Column(shared_array(
        ArrayData::series(Components(c->data.begin(), c->data.begin() + static_cast<ptrdiff_t>(n)))));
}

} // namespace

Answer marks_builtin(std::string_view name, std::span<const Value> args) {
    auto at = want_series_shared(name, args[0]);
    if (!at)
        return std::move(at).error();
    auto across = across_channel(name, args[1]);
    if (!across)
        return std::move(across).error();
    auto angle = real_channel(name, "angle", args[2]);
    if (!angle)
        return std::move(angle).error();
    auto width = real_channel(name, "width", args[3]);
    if (!width)
        return std::move(width).error();
    auto color = color_channel(name, "color", args[4]);
    if (!color)
        return std::move(color).error();
    const std::pair<std::string_view, const Column*> channels[] = {
        {"across", &*across}, {"angle", &*angle}, {"width", &*width}, {"color", &*color}};
    for (const auto& [param, channel] : channels)
        if (auto ok = channel_covers(name, param, **channel, **at); !ok)
            return std::move(ok).error();
    auto caps = want_caps(name, args[5]);
    if (!caps)
        return std::move(caps).error();
    return element_value(ElemVal{ElemVal::Marks{std::move(*at), std::move(*across), std::move(*angle),
                                                std::move(*width), std::move(*color), *caps}});
}

Answer span_builtin(std::string_view name, std::span<const Value> args) {
    auto range = value::as_interval(args[0]);
    if (!range)
        return elem_head(name) + "expected something conforming to Interval, got " + args[0].type_name();
    auto across = across_fractions(name, args[1]);
    if (!across)
        return std::move(across).error();
    auto color = color_channel(name, "color", args[2]);
    if (!color)
        return std::move(color).error();
    // One span has one colour: the first of the column.
    return element_value(ElemVal{
        ElemVal::Span{range->first, range->second, across->first, across->second, (*color)->color_at(0)}});
}

Answer labels_builtin(std::string_view name, std::span<const Value> args) {
    // A Str in the fourth place is the plane form's anchor; anything else there is the
    // band form's across.
    const bool plane = args[3].if_str().has_value();
    const size_t strings_at = plane ? 2 : 1;
    auto strings = want_strings(name, args[strings_at]);
    if (!strings)
        return std::move(strings).error();
    const auto anchor_text = args[strings_at + 1].if_str();
    auto anchor = anchor_text ? Anchor::parse(*anchor_text) : std::nullopt;
    if (!anchor)
        return elem_head(name) + "`anchor` is a compass point of the text box — one of \"c\" \"n\" \"s\" "
                                 "\"e\" \"w\" \"ne\" \"nw\" "
                                 "\"se\" \"sw\"";

    std::vector<Column> columns;
    for (size_t i = 0; i < (plane ? 2u : 1u); ++i) {
        auto c = want_series_shared(name, args[i]);
        if (!c)
            return std::move(c).error();
        columns.push_back(std::move(*c));
    }
    uint64_t n = columns[0]->count();
    for (const Column& c : columns)
        n = std::min(n, c->count());
    if (n >= 2 && strings->size() == 1)
        strings->assign(n, strings->front());
    n = std::min<uint64_t>(n, strings->size());
    strings->resize(n);
    for (Column& c : columns)
        c = first(c, n);

    auto color = color_channel(name, "color", args[4]);
    if (!color)
        return std::move(color).error();
    if (auto ok = channel_covers(name, "color", **color, *columns[0]); !ok)
        return std::move(ok).error();
    Strings texts(std::make_shared<const std::vector<std::string>>(std::move(*strings)));
    if (plane)
        return element_value(ElemVal{ElemVal::Labels2D{std::move(columns[0]), std::move(columns[1]),
                                                       std::move(texts), *anchor, std::move(*color)}});
    auto across = value::as_f64(args[3]);
    if (!across)
        return elem_head(name) + "`across` is the fraction the run sits at, and this one is " +
               args[3].type_name();
    return element_value(ElemVal{
        ElemVal::Labels{std::move(columns[0]), std::move(texts), *anchor, *across, std::move(*color)}});
}

} // namespace glimmer::eval
