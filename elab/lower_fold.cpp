// Comprehensions and folds: the two header forms. A header records the depth it stands
// at, binds its names to slot reads of that depth, and lowers its body one depth deeper,
// so a slot read always names the frame of the header that bound it. What stands outside
// the header (a collection, an initial value, a driver, the configuration) is lowered at
// the enclosing depth and is read once per evaluation of the header, not once per step.

#include "elab/lower.h"

#include <unordered_set>

namespace glimmer {

namespace {

// Raises the header depth for a body and restores it on every way out.
class DepthGuard {
public:
    explicit DepthGuard(std::uint64_t& depth) : depth_(depth), saved_(depth) { ++depth_; }
    ~DepthGuard() { depth_ = saved_; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;

private:
    std::uint64_t& depth_;
    std::uint64_t saved_;
};

// The fold's one configuration key, with its default bound.
constexpr std::int64_t MAX_ITER_DEFAULT = 100000;

const std::vector<std::pair<std::string, Expr>>& fold_keys() {
    static const std::vector<std::pair<std::string, Expr>> keys = [] {
        std::vector<std::pair<std::string, Expr>> k;
        k.emplace_back("max_iter", Expr(Expr::Int{MAX_ITER_DEFAULT}));
        return k;
    }();
    return keys;
}

} // namespace

NodeId Lowerer::lower_for(Graph& g, const ForAst& f, const Scope& scope, std::size_t line) {
    std::vector<std::string> names;
    for (const Binder& b : f.binders) {
        if (const auto* e = std::get_if<Binder::Element>(&b.v))
            names.push_back(e->name);
        else
            for (const std::string& n : std::get<Binder::Coords>(b.v).names)
                names.push_back(n);
    }
    std::unordered_set<std::string> seen;
    for (const std::string& n : names)
        if (!seen.insert(n).second)
            return refuse(g, line, "a comprehension binds distinct names, and `" + n + "` is stated twice");

    // The collection is outside the header: the binders are not visible in it.
    NodeId coll = lower(g, f.coll, scope, line);
    const std::uint64_t d = depth;
    Scope bound = scope;
    std::vector<BinderShape> shapes;
    shapes.reserve(f.binders.size());
    for (std::size_t k = 0; k < f.binders.size(); ++k) {
        if (const auto* e = std::get_if<Binder::Element>(&f.binders[k].v)) {
            bound[e->name] = g.intern(Op::SlotRead{SlotKind::item(k), d});
            shapes.push_back(BinderShape::whole());
        } else {
            const auto& coords = std::get<Binder::Coords>(f.binders[k].v).names;
            for (std::size_t i = 0; i < coords.size(); ++i)
                bound[coords[i]] = g.intern(Op::SlotRead{SlotKind::coord(i), d});
            shapes.push_back(BinderShape::coords(coords.size()));
        }
    }

    NodeId step;
    {
        DepthGuard inside(depth);
        Scope body = locals(g, f.body, bound, line);
        step = f.body.values.empty() ? g.intern(Op::Invalid{}) : lower(g, f.body.values.front(), body, line);
    }
    return g.intern(Op::For{d, coll, step, std::move(shapes)});
}

NodeId Lowerer::lower_fold(Graph& g, const FoldAst& a, const Scope& scope, std::size_t line) {
    const std::string keyword = a.kind == 1 ? "reduce" : "fold";
    if (a.driver && a.driver->first == a.acc)
        return refuse(g, line, "a " + keyword + " binds two names, and `" + a.acc + "` is both of them");
    if (!a.driver && !a.guard)
        return refuse(
            g, line,
            "a " + keyword +
                " states a bound — a driver (`for x in seq`), a pre-test guard (`while g`), or both "
                "(R:fold-header); this one states neither");

    // Outside the header: seen once per evaluation, without the accumulator or element.
    NodeId init = lower(g, a.init, scope, line);
    std::optional<NodeId> driver;
    if (a.driver)
        driver = lower(g, a.driver->second, scope, line);
    std::optional<NodeId> bound;
    for (const Expr& atom : a.config) {
        NodeId zone = lower(g, atom, scope, line);
        auto slots = decl_slots(g, keyword, fold_keys(), Scope{}, cur, line, zone, line);
        if (!slots.empty() && slots.front())
            bound = *slots.front();
    }
    NodeId max_iter = bound ? *bound : g.intern(Op::Int{MAX_ITER_DEFAULT});

    const std::uint64_t d = depth;
    Scope acc = scope;
    acc[a.acc] = g.intern(Op::SlotRead{SlotKind::acc(), d});
    if (a.driver)
        acc[a.driver->first] = g.intern(Op::SlotRead{SlotKind::elem(), d});

    std::optional<NodeId> guard;
    NodeId step;
    {
        DepthGuard inside(depth);
        if (a.guard)
            guard = lower(g, *a.guard, acc, line);
        Scope body = locals(g, a.body, acc, line);
        step = a.body.values.empty() ? g.intern(Op::Invalid{}) : lower(g, a.body.values.front(), body, line);
    }
    FoldKind kind = a.kind == 1 ? FoldKind::Reduce : FoldKind::Fold;
    return g.intern(Op::Fold{kind, d, init, driver, guard, step, max_iter});
}

} // namespace glimmer
