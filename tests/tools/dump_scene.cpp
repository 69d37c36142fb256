// The scene stage: opens the document as a session the way the render verb does (a waker
// that does nothing, no view shown as running for being slow), turns with the render clock at
// the time asked for (0 without one), waits until what it shows has landed, and prints the
// scene of `main` as a tree.
//
// Each scene is one line: its variant, then its fields in the order the scene model lists
// them; its lists (elements, controls, problems, rows) follow as indented lines in that same
// order. Numbers are printed as value texts. An element column is summarised as its fiber and
// site count with its first and last sites: "Real×3 [0 … 2]". The log is not printed; a
// settle that fails prints one line "settle: REASON" and the status is 1.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "session/document.h"
#include "tests/tools/stages.h"
#include "value/display.h"
#include "value/elem.h"

namespace glimmer::dump {

namespace {

using paint::WinScene;

std::string num(double x) {
    return value::display(Value::real(x));
}

std::string flag(bool b) {
    return b ? "true" : "false";
}

std::string quoted(const std::string& s) {
    return "\"" + printable(s) + "\"";
}

std::string range(const std::optional<paint::Range>& r) {
    return r ? "[" + num(r->first) + ", " + num(r->second) + "]" : "none";
}

std::string rgb(const std::optional<paint::Rgb>& c) {
    return c ? "rgb(" + num((*c)[0]) + ", " + num((*c)[1]) + ", " + num((*c)[2]) + ")" : "none";
}

std::string component(const ArrayData& a, double x) {
    if (a.elem.is(Elem::Kind::Int))
        return value::display(Value::integer(std::int64_t(x)));
    return num(x);
}

std::string site(const ArrayData& a, std::size_t i) {
    const std::size_t dim = a.elem.dim();
    if (dim == 1)
        return component(a, a.data[i]);
    std::string out = "(";
    for (std::size_t k = 0; k < dim; ++k)
        out += (k ? ", " : "") + component(a, a.data[i * dim + k]);
    return out + ")";
}

std::string column(const std::shared_ptr<const ArrayData>& c) {
    if (!c)
        return "none";
    const ArrayData& a = *c;
    const std::size_t dim = a.elem.dim();
    const std::size_t sites = dim ? a.data.size() / dim : 0;
    std::string out = a.elem.type_text() + "×" + std::to_string(sites);
    if (sites == 0)
        return out + " []";
    if (sites == 1)
        return out + " [" + site(a, 0) + "]";
    return out + " [" + site(a, 0) + " … " + site(a, sites - 1) + "]";
}

// A mesh's indexes as the Int series of the same entries shows.
std::string column(const std::shared_ptr<const IndexTable>& t) {
    if (!t)
        return "none";
    Components xs(t->data.begin(), t->data.end());
    const uint64_t n = xs.size();
    return column(std::make_shared<const ArrayData>(ArrayData{{n}, Elem::integer(), std::move(xs), {}}));
}

template <typename C> std::string column(const std::optional<C>& c) {
    return c ? column(*c) : "none";
}

std::string strings(const Strings& s) {
    if (!s)
        return "none";
    std::string out = "Str×" + std::to_string(s->size());
    if (s->empty())
        return out + " []";
    if (s->size() == 1)
        return out + " [" + quoted(s->front()) + "]";
    return out + " [" + quoted(s->front()) + " … " + quoted(s->back()) + "]";
}

std::string anchor(const Anchor& a) {
    return "(" + num(a.ax) + ", " + num(a.ay) + ")";
}

// A mesh as the scene printed it before it held the element itself: faces have no width
// and three vertices per primitive, edges two.
template <typename M> std::string mesh(const M& m, const std::string& width, int arity) {
    return "Mesh verts=" + column(m.verts) + " indexes=" + column(m.indexes) + " color=" + column(m.color) +
           " width=" + width + " arity=" + std::to_string(arity) + " per=" + debug_text(m.per);
}

std::string elem(const ElemVal& e) {
    if (const auto* m = std::get_if<ElemVal::Marks>(&e.v))
        return "Marks at=" + column(m->at) + " across=" + column(m->across) + " angle=" + column(m->angle) +
               " width=" + column(m->width) + " color=" + column(m->color) + " caps=(" +
               debug_text(m->caps.first) + ", " + debug_text(m->caps.second) + ")";
    if (const auto* s = std::get_if<ElemVal::Span>(&e.v))
        return "Span lo=" + num(s->lo) + " hi=" + num(s->hi) + " c0=" + num(s->c0) + " c1=" + num(s->c1) +
               " color=" + rgb(s->color);
    if (const auto* l = std::get_if<ElemVal::Labels>(&e.v))
        return "Labels c=" + num(l->c) + " at=" + column(l->at) + " strings=" + strings(l->strings) +
               " color=" + column(l->color) + " anchor=" + anchor(l->anchor);
    if (const auto* l = std::get_if<ElemVal::Line>(&e.v))
        return "Line x=" + column(l->x) + " y=" + column(l->y) + " color=" + column(l->color) +
               " width=" + column(l->width) + " step=" + flag(l->step);
    if (const auto* a = std::get_if<ElemVal::Area>(&e.v))
        return "Area x=" + column(a->x) + " y0=" + column(a->y0) + " y1=" + column(a->y1) +
               " color=" + column(a->color) + " step=" + flag(a->step);
    if (const auto* p = std::get_if<ElemVal::Points>(&e.v))
        return "Points x=" + column(p->x) + " y=" + column(p->y) + " size=" + column(p->size) +
               " color=" + column(p->color) + " marker=" + debug_text(p->marker);
    if (const auto* s = std::get_if<ElemVal::Segments>(&e.v))
        return "Segments x0=" + column(s->x0) + " y0=" + column(s->y0) + " x1=" + column(s->x1) +
               " y1=" + column(s->y1) + " color=" + column(s->color) + " width=" + column(s->width);
    if (const auto* l = std::get_if<ElemVal::Labels2D>(&e.v))
        return "Labels x=" + column(l->x) + " y=" + column(l->y) + " strings=" + strings(l->strings) +
               " color=" + column(l->color) + " anchor=" + anchor(l->anchor);
    if (const auto* f = std::get_if<ElemVal::Faces>(&e.v))
        return mesh(*f, "none", 3);
    if (const auto* g = std::get_if<ElemVal::Edges>(&e.v))
        return mesh(*g, column(g->width), 2);
    const auto& c = std::get<ElemVal::Cloud>(e.v);
    return "Cloud at=" + column(c.at) + " size=" + column(c.size) + " color=" + column(c.color);
}

std::string camera(const std::optional<Camera>& c) {
    if (!c)
        return "none";
    return value::display(c->to_value());
}

void put(std::string& out, int depth, const std::string& line) {
    out.append(std::size_t(depth) * 2, ' ');
    out += line;
    out += '\n';
}

// A control: its kind, axis, the ports it writes, its state as value texts, the number of
// its write nodes and its hint.
void controls(std::string& out, int depth, const std::vector<ControlVal>& cs) {
    for (const ControlVal& c : cs) {
        std::string line = "control " + std::string(c.kind_text());
        line += " axis=" + std::string(!c.axis ? "none" : *c.axis == Dir::X ? "x" : "y");
        line += " ports=[";
        for (std::size_t i = 0; i < c.ports.size(); ++i)
            line += (i ? ", " : "") + c.ports[i].param + "›" + c.ports[i].port;
        line += "] state=[";
        for (std::size_t i = 0; i < c.state.size(); ++i)
            line += (i ? ", " : "") + value::display(c.state[i]);
        line += "] writes=" + std::to_string(c.writes.size());
        line += " hint=" + (c.hint ? quoted(*c.hint) : std::string("none"));
        put(out, depth, printable(line));
    }
}

void problems(std::string& out, int depth, const std::vector<std::string>& ps) {
    for (const std::string& p : ps)
        put(out, depth, "problem " + printable(p));
}

void put_scene(std::string& out, int depth, const WinScene& s) {
    if (const auto* t = std::get_if<WinScene::Text>(&s.v)) {
        put(out, depth,
            "Text " + quoted(t->shown()) + " style=" + (t->failed() ? "Error" : "Plain") +
                " running=" + flag(t->running));
        controls(out, depth + 1, t->controls);
    } else if (const auto* c = std::get_if<WinScene::Canvas1D>(&s.v)) {
        put(out, depth, "Canvas1D frame=" + range(c->frame) + " log=" + flag(c->log));
        for (const ElemVal& e : c->elements)
            put(out, depth + 1, elem(e));
        controls(out, depth + 1, c->controls);
        problems(out, depth + 1, c->problems);
        put(out, depth + 1,
            "thickness=" + num(c->thickness) + " vertical=" + flag(c->vertical) +
                " running=" + flag(c->running));
    } else if (const auto* c = std::get_if<WinScene::Canvas2D>(&s.v)) {
        put(out, depth,
            "Canvas2D x=" + range(c->x) + " x_log=" + flag(c->x_log) + " y=" + range(c->y) +
                " y_log=" + flag(c->y_log));
        for (const ElemVal& e : c->elements)
            put(out, depth + 1, elem(e));
        controls(out, depth + 1, c->controls);
        problems(out, depth + 1, c->problems);
        put(out, depth + 1, "equal=" + flag(c->equal) + " running=" + flag(c->running));
    } else if (const auto* c = std::get_if<WinScene::Canvas3D>(&s.v)) {
        put(out, depth, "Canvas3D camera=" + camera(c->camera));
        for (const ElemVal& e : c->elements)
            put(out, depth + 1, elem(e));
        controls(out, depth + 1, c->controls);
        problems(out, depth + 1, c->problems);
        put(out, depth + 1, "running=" + flag(c->running));
    } else {
        const auto& b = std::get<WinScene::Block>(s.v);
        put(out, depth,
            "Block color=" + rgb(b.color) + " border=" + rgb(b.border) + " width=" +
                (b.width ? num(*b.width) : "none") + " height=" + (b.height ? num(*b.height) : "none"));
        for (std::size_t r = 0; r < b.rows.size(); ++r) {
            put(out, depth + 1, "row " + std::to_string(r + 1));
            for (const WinScene& cell : b.rows[r])
                put_scene(out, depth + 2, cell);
        }
        controls(out, depth + 1, b.controls);
        put(out, depth + 1, "gap=" + num(b.gap) + " pad=" + num(b.pad) + " running=" + flag(b.running));
    }
}

// Standard error goes to /dev/null while the session runs: its log lines name the machine's
// paths and are not the scene.
class QuietStderr {
public:
    QuietStderr() {
        std::fflush(stderr);
        saved_ = ::dup(2);
        int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) {
            ::dup2(null, 2);
            ::close(null);
        }
    }
    ~QuietStderr() {
        std::fflush(stderr);
        if (saved_ >= 0) {
            ::dup2(saved_, 2);
            ::close(saved_);
        }
    }

private:
    int saved_ = -1;
};

} // namespace

int scene(std::string_view path, std::optional<double> at, std::string& out) {
    QuietStderr quiet;
    auto waker = std::make_shared<const std::function<void(session::Wake)>>([](session::Wake) {});
    session::Options options;
    options.live = false;
    options.disclosure_delay = std::chrono::hours(24);
    auto opened = session::Document::open(std::string(path), waker, options);
    if (!opened.ok()) {
        out += "open: " + opened.error().text() + "\n";
        return 1;
    }
    session::Document& s = **opened;
    session::Turn turn = s.turn(std::chrono::steady_clock::now(), {}, session::RenderClock{at.value_or(0.0)});
    if (turn.clock && turn.clock->error)
        out += "clock: " + printable(*turn.clock->error) + "\n";
    Result<session::Turn> shown = s.wait(session::Until::Shown);
    if (!shown.ok()) {
        out += "settle: " + shown.error().text() + "\n";
        return 1;
    }
    put_scene(out, 0, shown->picture->scene);
    return 0;
}

} // namespace glimmer::dump
