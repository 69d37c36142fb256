#include "paint/win_scene.h"

namespace glimmer::window {

namespace {

// Identity columns: the very same shared array, nothing less.
bool same(const Column& a, const Column& b) {
    return a.get() == b.get();
}
bool same(const Strings& a, const Strings& b) {
    return a.get() == b.get();
}
bool same(const std::optional<Column>& a, const std::optional<Column>& b) {
    if (!a || !b)
        return !a && !b;
    return same(*a, *b);
}

// Value columns: the same array, or equal contents (numerically: a NaN is unequal).
bool alike(const Column& a, const Column& b) {
    if (a.get() == b.get())
        return true;
    if (!a || !b)
        return false;
    return *a == *b;
}
bool alike(const std::optional<Column>& a, const std::optional<Column>& b) {
    if (!a || !b)
        return !a && !b;
    return alike(*a, *b);
}

template <typename T, typename F> bool all_eq(const std::vector<T>& a, const std::vector<T>& b, F&& f) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (!f(a[i], b[i]))
            return false;
    }
    return true;
}

bool eq_controls(const std::vector<ControlVal>& a, const std::vector<ControlVal>& b) {
    return all_eq(a, b, [](const ControlVal& x, const ControlVal& y) { return x == y; });
}

// Numbers compare with ==, so NaN is unequal to itself and +0 equals −0; std::optional,
// std::pair and std::array keep that rule for what they hold.
struct ElemEq {
    bool operator()(const WinElem1D::Marks& a, const WinElem1D::Marks& b) const {
        return same(a.at, b.at) && alike(a.across, b.across) && alike(a.angle, b.angle) &&
               alike(a.width, b.width) && alike(a.color, b.color) && a.caps == b.caps;
    }
    bool operator()(const WinElem1D::Span& a, const WinElem1D::Span& b) const {
        return a.lo == b.lo && a.hi == b.hi && a.c0 == b.c0 && a.c1 == b.c1 && a.color == b.color;
    }
    bool operator()(const WinElem1D::Labels& a, const WinElem1D::Labels& b) const {
        return a.c == b.c && same(a.at, b.at) && same(a.strings, b.strings) && alike(a.color, b.color) &&
               a.anchor == b.anchor;
    }
    bool operator()(const WinElem2D::Line& a, const WinElem2D::Line& b) const {
        return same(a.x, b.x) && same(a.y, b.y) && alike(a.color, b.color) && alike(a.width, b.width) &&
               a.step == b.step;
    }
    bool operator()(const WinElem2D::Area& a, const WinElem2D::Area& b) const {
        return same(a.x, b.x) && same(a.y0, b.y0) && same(a.y1, b.y1) && alike(a.color, b.color) &&
               a.step == b.step;
    }
    bool operator()(const WinElem2D::Points& a, const WinElem2D::Points& b) const {
        return same(a.x, b.x) && same(a.y, b.y) && alike(a.size, b.size) && alike(a.color, b.color) &&
               a.marker == b.marker;
    }
    bool operator()(const WinElem2D::Segments& a, const WinElem2D::Segments& b) const {
        return same(a.x0, b.x0) && same(a.y0, b.y0) && same(a.x1, b.x1) && same(a.y1, b.y1) &&
               alike(a.color, b.color) && alike(a.width, b.width);
    }
    bool operator()(const WinElem2D::Labels& a, const WinElem2D::Labels& b) const {
        return same(a.x, b.x) && same(a.y, b.y) && same(a.strings, b.strings) && alike(a.color, b.color) &&
               a.anchor == b.anchor;
    }
    bool operator()(const WinElem2D::Mesh& a, const WinElem2D::Mesh& b) const { return eq(a.mesh, b.mesh); }
    bool operator()(const WinElem3D::Mesh& a, const WinElem3D::Mesh& b) const { return eq(a.mesh, b.mesh); }
    bool operator()(const WinElem3D::Cloud& a, const WinElem3D::Cloud& b) const {
        return same(a.at, b.at) && alike(a.size, b.size) && alike(a.color, b.color);
    }
};

template <typename V> bool eq_variant(const V& a, const V& b) {
    if (a.index() != b.index())
        return false;
    return std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            return ElemEq{}(x, std::get<T>(b));
        },
        a);
}

struct SceneEq {
    bool operator()(const WinScene::Text& a, const WinScene::Text& b) const {
        return a.text == b.text && a.style == b.style && a.running == b.running &&
               eq_controls(a.controls, b.controls);
    }
    bool operator()(const WinScene::Canvas1D& a, const WinScene::Canvas1D& b) const {
        return a.frame == b.frame && a.log == b.log &&
               all_eq(a.elements, b.elements, [](const auto& x, const auto& y) { return eq(x, y); }) &&
               eq_controls(a.controls, b.controls) && a.problems == b.problems &&
               a.thickness == b.thickness && a.vertical == b.vertical && a.running == b.running;
    }
    bool operator()(const WinScene::Canvas2D& a, const WinScene::Canvas2D& b) const {
        return a.x == b.x && a.x_log == b.x_log && a.y == b.y && a.y_log == b.y_log &&
               all_eq(a.elements, b.elements, [](const auto& x, const auto& y) { return eq(x, y); }) &&
               eq_controls(a.controls, b.controls) && a.problems == b.problems && a.equal == b.equal &&
               a.running == b.running;
    }
    bool operator()(const WinScene::Canvas3D& a, const WinScene::Canvas3D& b) const {
        return a.camera == b.camera &&
               all_eq(a.elements, b.elements, [](const auto& x, const auto& y) { return eq(x, y); }) &&
               eq_controls(a.controls, b.controls) && a.problems == b.problems && a.running == b.running;
    }
    bool operator()(const WinScene::Block& a, const WinScene::Block& b) const {
        auto row_eq = [](const std::vector<WinScene>& x, const std::vector<WinScene>& y) {
            return all_eq(x, y, [](const WinScene& p, const WinScene& q) { return WinScene::eq(p, q); });
        };
        return a.color == b.color && a.border == b.border && a.width == b.width && a.height == b.height &&
               all_eq(a.rows, b.rows, row_eq) && eq_controls(a.controls, b.controls) && a.gap == b.gap &&
               a.pad == b.pad && a.running == b.running;
    }
};

} // namespace

bool eq(const WinMesh& a, const WinMesh& b) {
    return same(a.verts, b.verts) && same(a.indexes, b.indexes) && alike(a.color, b.color) &&
           alike(a.width, b.width) && a.arity == b.arity && a.per == b.per;
}

bool eq(const WinElem1D& a, const WinElem1D& b) {
    return eq_variant(a.v, b.v);
}
bool eq(const WinElem2D& a, const WinElem2D& b) {
    return eq_variant(a.v, b.v);
}
bool eq(const WinElem3D& a, const WinElem3D& b) {
    return eq_variant(a.v, b.v);
}

bool WinScene::eq(const WinScene& a, const WinScene& b) {
    if (a.v.index() != b.v.index())
        return false;
    return std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            return SceneEq{}(x, std::get<T>(b.v));
        },
        a.v);
}

WinScene WinScene::error(std::string text) {
    return WinScene{Text{std::move(text), TextStyle::Error, false, {}}};
}

WinScene WinScene::text(std::string text, bool running) {
    return WinScene{Text{std::move(text), TextStyle::Plain, running, {}}};
}

} // namespace glimmer::window
