// Name and fiber-type resolution, and the locals of braced bodies.
//
// Sections:
//   Lowerer::resolve_symbol: memo, cycles, definitions, `pi`, registry rows
//   Lowerer::resolve_type: the fiber grammar
//   Lowerer::locals and Lowerer::order_local
//   graph::free_names

#include "elab/lower.h"
#include "syntax/bodies.h"

#include <algorithm>

namespace glimmer {

namespace {

constexpr double PI = 3.141592653589793;
// Inclusive upper bound that resolve_type puts on the widths of `Site` and `Vector`: `Site<8>`
// resolves, `Site<9>` is refused.
constexpr std::uint64_t MAX_WIDTH = 8;

NodeId invalid(Graph& g) {
    return g.intern(Op{Op::Invalid{}});
}

} // namespace

// --- Lowerer::resolve_symbol ---------------------------------------------------------------

NodeId Lowerer::resolve_symbol(Graph& g, const std::string& name, std::size_t line) {
    // A dotted name is split by walk into a document index and the name left to find there. That
    // name then goes through this same method with `cur` pointing at the document.
    if (auto dot = name.find('.'); dot != std::string::npos) {
        // With `cur` moved to another document, resolve_entry records nothing, so a record could
        // not tell when this answer changes. The taint comes before the walk so that a failed walk
        // counts too.
        taint();
        auto found = walk(docs, cur, name);
        if (!found)
            return unbound(g, line, name);
        auto [d, rest] = *found;
        // Checked before recursing, because the recursion would otherwise go on to `pi` and the
        // registry and answer a built-in as if that document had declared it.
        if (!docs[d].defines(rest))
            return refuse(g, line, "`" + rest + "` is not defined by " + docs[d].label);
        std::size_t saved = cur;
        // Name tables are chosen by `cur`, so it must point at the target document during the call
        // and be put back afterwards. The early returns above happen before it changes.
        cur = d;
        NodeId out = resolve_symbol(g, rest, line);
        cur = saved;
        return out;
    }

    return resolve_entry(g, doc().names.find(name), name, line);
}

// Answers in a fixed order: an entry already resolved or in progress, the item that declares the
// name, `pi`, the registry, and last a refusal. `at` is the name's entry in the current document's
// table, or empty if it has none. take_record passes the entry a record remembers, which spares
// the search by name.
NodeId Lowerer::resolve_entry(Graph& g, std::optional<std::size_t> at, const std::string& name,
                              std::size_t line) {
    NameTable& names = doc().names;
    // While records are kept, what a root binding resolves is part of its record.
    const bool recording = reuse && cur == 0;
    if (at && names.state(*at) != NameTable::State::Unresolved) {
        if (names.state(*at) == NameTable::State::Done) {
            if (recording) {
                // A name no item declares answers what an earlier lowering reported once.
                if (names.first_at(*at))
                    reuse->resolved(name, names.node(*at), nesting_, *at);
                else
                    taint();
            }
            return names.node(*at);
        }
        // Re-entered while its own definition is being lowered: report once, at the
        // definition, and read a port of that name so the rest still lowers.
        const Item* item = names.first_at(*at);
        diag(item ? item->line : line, "definition cycle involving `" + name + "`");
        // With `a = b` and `b = a`, resolving `a` marks it, lowers `b` and arrives here for `a`
        // again. `b` is then built on the port `a` and both finish. The port is not stored here:
        // the outer call that marked the entry sets its final node.
        return g.intern(Op{Op::Port{name}});
    }

    // The document's own items come before `pi` and the registry, so a document that declares `pi`
    // gets its own definition.
    if (const Item* item = at ? names.first_at(*at) : nullptr) {
        // By index, not by reference: the lowering below may add names.
        names.set_in_progress(*at);
        NodeId out = recording && item_tag(*item) == ItemTag::Binding ? resolve_root_binding(g, name, *item, line)
                                                                      : resolve_defined(g, name, *item, line);
        names.set_done(*at, out);
        // resolve_root_binding has closed the binding's own frame by now, so this dependency lands
        // in the frame of the binding that asked for the name. With no frame open,
        // ReuseRun::resolved does nothing.
        if (recording)
            reuse->resolved(name, out, nesting_, *at);
        return out;
    }

    if (name == "pi")
        return g.intern(Op{Op::Real{PI}});

    bool found = false;
    NodeId out = resolve_registry(g, name, line, found);
    if (found)
        return out;

    // The refusal is stored under a new entry, so a second use of the name finds it Done and is
    // not reported again. Such an entry has no first item, which is how the Done branch above
    // knows to taint. It also makes the table larger, and ReuseRun::keep_root_context then
    // declines to keep the context.
    out = refuse(g, line, "undefined symbol `" + name + "`");
    NameTable& here = docs[cur].names;
    here.set_done(here.add(name), out);
    return out;
}

// Produces the node for a declared item and leaves the entry's state to resolve_entry. Refusals
// come back as nodes like other answers, so they are memoized there as well.
NodeId Lowerer::resolve_defined(Graph& g, const std::string& name, const Item& item, std::size_t line) {
    std::size_t at = std::min(line, item.line);
    switch (item_tag(item)) {
    case ItemTag::Port:
    case ItemTag::State:
        return g.intern(Op{Op::Port{name}});
    case ItemTag::Binding: {
        const Expr* body = &item.expr;
        // `body` ends up null either when no reader is set or when the reader cannot supply the
        // expression; both end in the refusal below.
        if (body_let_go(item)) {
            // Only the root's tree lets go of expressions; they are read from the root's text.
            body = bodies ? bodies->of(item) : nullptr;
            if (!body)
                return refuse(g, item.line, "`" + name + "` could not be read again from the document's text");
        }
        // `depth` goes into the Op::State nodes that locals makes. Starting from zero, with an
        // empty scope, makes a binding's node independent of how deep its first use stands and of
        // the locals visible there.
        std::uint64_t saved = depth;
        depth = 0;
        NodeId out = lower(g, *body, Scope{}, item.line);
        depth = saved;
        return out;
    }
    case ItemTag::Function:
        return refuse(g, at,
                      "`" + name + "` is a function — functions are not values (A9); apply it to arguments");
    case ItemTag::Fiber:
        return refuse(g, at, "`" + name + "` is a fiber — apply it to its components, `" + name + "(…)`");
    }
    return invalid(g);
}

// Takes the node of the binding's last record when that record still holds, and otherwise lowers
// the binding inside a frame of its own, which close can turn into a new record.
NodeId Lowerer::resolve_root_binding(Graph& g, const std::string& name, const Item& item, std::size_t line) {
    const std::optional<std::size_t> k = reuse->index_of(&item);
    // An item outside the root's item array has no index to file a record under, so it is lowered
    // without one.
    if (!k)
        return resolve_defined(g, name, item, line);
    if (reuse->has_record(*k)) {
        if (std::optional<NodeId> taken = take_record(g, *k, item.line))
            return *taken;
        // take_record has already dropped its frame, so the one opened below starts empty. Names
        // resolved during the failed attempt stay Done in the table, and the lowering gets them
        // from there.
        reuse->count_refused();
    }
    // open and close must bracket the lowering, since whatever is looked up or resolved between
    // them is filed under this binding. `lowering` notes the item for Reuse::let_go_of_bodies.
    reuse->open(*k, nesting_);
    reuse->lowering(*k);
    NodeId out = resolve_defined(g, name, item, line);
    reuse->close(out);
    return out;
}

// Replays what the record says the binding read and returns the old node if each answer is the
// same, or nothing if one differs. The caller must have seen has_record(k) return true.
std::optional<NodeId> Lowerer::take_record(Graph& g, std::size_t k, std::size_t line) {
    const std::size_t deps = reuse->dep_count(k);
    // A binding that read no name of the document is what it was: nothing to compare.
    if (deps == 0)
        return reuse->take_plain(k);
    NameTable& names = docs[0].names;
    // The replay gets a frame so that a taint raised by a dependency can be seen through plain().
    // The entries it gathers are discarded either way, by drop or by close_taken.
    reuse->open(k, nesting_);
    bool same = true;
    // A name's entry: where the record says when the table is the one it was made with.
    auto entry_of = [&](const graph::ReuseRun::DepView& d) -> std::optional<std::size_t> {
        // The remembered entry is a shortcut and is verified before use: the table must be the one
        // taken over, the index in range, and the name there equal. Otherwise the name is searched
        // for.
        if (reuse->table_taken() && d.entry < names.size() && names.name_at(d.entry) == d.name)
            return d.entry;
        return names.find(d.name);
    };
    // What it looked up is declared as it was: those answers have no effect, so they are
    // compared first, all of them.
    for (std::size_t i = 0; i < deps && same; ++i) {
        const graph::ReuseRun::DepView d = reuse->dep(k, i);
        if (d.resolved)
            continue;
        const std::optional<std::size_t> at = entry_of(d);
        const Item* first = at ? names.first_at(*at) : nullptr;
        // A declared name must keep the kind of its first item and its number of items. If the
        // record saw one binding `r` and a second `r` has been added, the sizes are 2 and 1 and
        // the record fails.
        if (d.declared)
            same = first && static_cast<std::uint8_t>(item_tag(*first)) == d.tag &&
                   names.items_at(*at).size() == d.value;
        else
            same = first == nullptr;
    }
    // Then what it resolved, in the order and at the nesting it did, each to the same node.
    const std::size_t base = nesting_;
    // Unlike the pass above, this one has effects: resolve_entry may lower a dependency, report
    // and intern nodes. It therefore runs after the cheap comparisons have passed, and stops at
    // the first difference.
    for (std::size_t i = 0; i < deps && same; ++i) {
        const graph::ReuseRun::DepView d = reuse->dep(k, i);
        if (!d.resolved)
            continue;
        const std::string name(d.name);
        // Recorded nesting is relative to the binding's own frame: with the binding at nesting 2
        // and a recorded 1, the name is resolved at 3.
        nesting_ = base + d.nesting;
        const NodeId got = resolve_entry(g, entry_of(d), name, line);
        nesting_ = base;
        // Comparing node ids is enough, because records are offered only when the graph has the
        // lineage they were made with, so an old id still means the same node.
        same = got == d.value;
    }
    // Equal nodes are not sufficient. If resolving a dependency tainted the frame, its answer
    // rests on something a record does not hold, and the binding has to be lowered again.
    if (!same || !reuse->plain()) {
        reuse->drop();
        return std::nullopt;
    }
    reuse->close_taken();
    return reuse->record_node(k);
}

// Resolves a bare name that the registry knows. The return value means something only when `found`
// is true; the 0 returned otherwise is a filler, and resolve_entry goes on to report the name as
// undefined.
NodeId Lowerer::resolve_registry(Graph& g, const std::string& name, std::size_t line, bool& found) {
    const ViewSig* sig = views::view_sig(name);
    found = false;
    if (!sig)
        return 0;
    static const std::vector<Expr> NO_ARGS;
    // A row usable without arguments is lowered as a call with an empty argument list, so `name`
    // and a call with nothing in it share one path.
    auto as_call = [&] {
        found = true;
        return lower_sig(g, *sig, NO_ARGS, {}, nullptr, nullptr, Scope{}, line);
    };
    switch (sig->kind) {
    case SigKind::Control: {
        // Set although the answer is a refusal, so that resolve_entry does not add an
        // undefined-symbol report. The entry added below keeps later uses from repeating this
        // message.
        found = true;
        NodeId out =
            refuse(g, line,
                   "`" + name + "` is a control — it names the ports it writes, and a bare name names none");
        NameTable& here = docs[cur].names;
        here.set_done(here.add(name), out);
        return out;
    }
    case SigKind::Constructor:
        if (sig->positional.empty())
            return as_call();
        return 0;
    case SigKind::Element:
    case SigKind::Host: {
        // Counts required parameters up to the first payload. A list of one required parameter and
        // a payload gives 1, so the bare name is not answered; an optional one followed by a
        // payload gives 0, and it is lowered as a call.
        std::size_t required = 0;
        for (const Param& p : sig->positional) {
            if (p.payload)
                break;
            if (p.default_.is_required())
                ++required;
        }
        if (required == 0)
            return as_call();
        return 0;
    }
    }
    return 0;
}

// --- Lowerer::resolve_type -----------------------------------------------------------------

namespace {

std::string not_fiber(const std::string& name) {
    return "`" + name + "` is not a fiber type";
}

// Empty when the argument is a type instead of a number; the callers turn that into the
// not-a-fiber message.
std::optional<std::uint64_t> width_of(const TypeArg& a) {
    if (const auto* w = std::get_if<TypeArg::Width>(&a.v))
        return w->value;
    return std::nullopt;
}

} // namespace

// Turns a written fiber type into an Elem, recursing through record components and `Vector`
// elements. Errors are returned as messages with no line, which leaves placing them to the caller.
Result<Elem, Msg> Lowerer::resolve_type(const Graph& g, const TypeAst& ty) const {
    // Fiber types belong to each load.
    taint();
    if (const auto* rec = std::get_if<TypeAst::Record>(&ty.v)) {
        std::vector<std::pair<std::string, Elem>> fields;
        for (const auto& [cname, cty] : rec->components) {
            auto r = resolve_type(g, cty);
            // Each record level adds its own prefix, so an error in `b` inside `a` reads
            // "component `a`: component `b`: …". The first failing component ends the search.
            if (!r)
                return Msg("component `" + cname + "`: " + r.error());
            fields.emplace_back(cname, std::move(r).value());
        }
        return Elem::product(std::make_shared<const ProductDef>(ProductDef{"", "", std::move(fields)}));
    }
    const auto& named = std::get<TypeAst::Named>(ty.v);
    const std::string& n = named.name;
    const auto& args = named.args;
    // Gives a message when the argument count is wrong. It has to run before `args` is indexed, as
    // the branches below do right after it.
    auto count = [&](std::size_t want) -> std::optional<Msg> {
        if (args.size() != want)
            return Msg("`" + n + "` takes " + std::to_string(want) + " argument(s) in `<…>`");
        return std::nullopt;
    };
    auto simple = [&](Elem e) -> Result<Elem, Msg> {
        if (auto m = count(0))
            return *m;
        return e;
    };
    // Built-in names are tested before the graph's fibers, so a declared fiber with one of these
    // names is not what the name means here.
    if (n == "Real")
        return simple(Elem::real());
    if (n == "Int")
        return simple(Elem::integer());
    if (n == "Bool")
        return simple(Elem::boolean());
    if (n == "Color")
        return simple(Elem::color());
    if (n == "Complex")
        return simple(Elem::complex());
    if (n == "SO2")
        return simple(Elem::so2());
    if (n == "SO3")
        return simple(Elem::so3());
    if (n == "Site") {
        if (auto m = count(1))
            return *m;
        auto w = width_of(args[0]);
        if (!w)
            return not_fiber(n);
        if (*w < 1 || *w > MAX_WIDTH)
            return Msg("`Site` takes a width from 1 to " + std::to_string(MAX_WIDTH));
        return Elem::site(*w);
    }
    if (n == "Vector") {
        if (auto m = count(2))
            return *m;
        const auto* inner = std::get_if<TypeArg::Type>(&args[0].v);
        if (!inner)
            return not_fiber(n);
        // The component type is resolved before the width is looked at, so its error is the one
        // reported when both are wrong.
        auto el = resolve_type(g, *inner->type);
        if (!el)
            return el;
        auto w = width_of(args[1]);
        if (!w)
            return not_fiber(n);
        if (*w < 2 || *w > MAX_WIDTH)
            return Msg("`Vector` takes a width from 2 to " + std::to_string(MAX_WIDTH));
        // The leaf is tested and not the component itself, so a vector whose components are
        // vectors is judged by what those are made of.
        const Elem& leaf = el->leaf();
        if (!leaf.is(Elem::Kind::Real) && !leaf.is(Elem::Kind::Complex))
            return Msg("`Vector<" + el->type_text() + ", " + std::to_string(*w) +
                       ">`: a vector's components are Real- or Complex-leafed (R:int-fiber)");
        return Elem::vec_of(std::move(el).value(), *w);
    }
    if (n == "Covector") {
        if (auto m = count(2))
            return *m;
        auto w = width_of(args[1]);
        if (!w)
            return not_fiber(n);
        return Elem::covector(*w);
    }
    // Both names take two widths and share the reading of them; the test for positive widths
    // further down belongs to `Mat`.
    if (n == "Form" || n == "Mat") {
        if (auto m = count(2))
            return *m;
        auto a = width_of(args[0]);
        auto b = width_of(args[1]);
        if (!a || !b)
            return not_fiber(n);
        if (n == "Form")
            return Elem::form(*a, *b);
        if (*a == 0 || *b == 0)
            return Msg("`Mat` takes two positive widths");
        return Elem::mat(*a, *b);
    }
    if (n == "Metric") {
        if (auto m = count(1))
            return *m;
        auto w = width_of(args[0]);
        if (!w)
            return not_fiber(n);
        return Elem::metric(*w);
    }
    if (auto m = count(0))
        return *m;
    // Past the built-ins, the name has to be a fiber the graph already holds. If it is not, the
    // item list below tells a fiber declared too late from a name that is no fiber at all.
    if (auto def = g.fiber(n))
        return Elem::product(def);
    const Item* item = doc().first(n);
    if (item && item_tag(*item) == ItemTag::Fiber)
        return Msg("`" + n +
                   "` is declared below this fiber — a component's fiber stands before the declaration "
                   "that reads it");
    return not_fiber(n);
}

// --- Lowerer::locals and Lowerer::order_local ------------------------------------------------

Scope Lowerer::locals(Graph& g, const Body& body, const Scope& scope, std::size_t line) {
    Scope out = scope;
    const auto& ls = body.locals;
    // Each name's first local and how many locals declare it, looked up rather than
    // searched for: a body may hold many locals.
    LocalIndex first;
    std::unordered_map<std::string_view, std::size_t> count;
    first.reserve(ls.size());
    count.reserve(ls.size());
    for (std::size_t i = 0; i < ls.size(); ++i) {
        // emplace leaves an existing key alone, so for a name declared twice `first` keeps the
        // earlier index, and dependencies on that name lead there.
        first.emplace(ls[i].name, i);
        ++count[ls[i].name];
    }
    for (std::size_t i = 0; i < ls.size(); ++i) {
        const std::string& n = ls[i].name;
        if (scope.find(n) != scope.end() || doc().defines(n))
            diag(line, "local `" + n + "` shadows a visible name");
        // Tested per local and not per name, so a name declared twice is reported twice, both at
        // the body's line.
        if (count[n] > 1)
            diag(line, "local `" + n + "` is declared twice");
    }
    // One mark per local, shared by the order_local calls below: 0 not visited, 1 on the stack, 2
    // placed in `order`.
    std::vector<std::uint8_t> marks(ls.size(), 0);
    std::vector<std::size_t> order;
    order.reserve(ls.size());
    // Starting from each index in turn keeps independent locals in source order. For `a = b` and
    // `b = 1`, the first call places b then a, giving 1, 0, and the second returns at once.
    for (std::size_t i = 0; i < ls.size(); ++i)
        order_local(body, first, i, marks, order, line);
    for (std::size_t i : order) {
        const Local& l = ls[i];
        // Lowering against `out` lets a local see the outer scope and the locals placed before it.
        // In a cycle one of them is lowered before a local it reads; order_local has reported that
        // by then.
        NodeId node = lower(g, l.expr, out, line);
        if (l.state) {
            taint();
            // The serial keeps two state locals with equal initial nodes and depth from being
            // interned as one. It depends on how many state locals were lowered before, which no
            // recorded dependency shows, hence the taint.
            node = g.intern(Op{Op::State{state_serial, depth, node}});
            ++state_serial;
        }
        out[l.name] = node;
    }
    return out;
}

// Appends local `i` to `order` after the locals it depends on, directly or through others. Locals
// placed by an earlier call are skipped through `marks`.
void Lowerer::order_local(const Body& body, const LocalIndex& first, std::size_t i,
                          std::vector<std::uint8_t>& marks, std::vector<std::size_t>& order,
                          std::size_t line) {
    // Depth-first, post-order, with an explicit stack: a body may chain many locals.
    const auto& ls = body.locals;
    // Indexes of the locals that local `k` reads; names that are no local of this body are
    // ignored. A direct mention of itself is left out, so `a = a + 1` is no cycle here and `a` is
    // looked up before the local exists. Repeats may occur and cost one check of the mark.
    auto deps_of = [&](std::size_t k) {
        std::vector<std::string> names;
        graph::free_names(ls[k].expr, names);
        std::vector<std::size_t> deps;
        for (const std::string& n : names) {
            auto it = first.find(n);
            if (it != first.end() && it->second != k)
                deps.push_back(it->second);
        }
        return deps;
    };
    struct Frame {
        std::size_t local;
        std::vector<std::size_t> deps;
        std::size_t next = 0;
    };
    std::vector<Frame> stack;
    auto enter = [&](std::size_t k) {
        if (marks[k] == 2)
            return;
        // Mark 1 means the local is still on the stack, so this edge closes a cycle. Returning
        // without a push lets the walk finish: `a = b`, `b = a` reports `a` once and places b,
        // then a.
        if (marks[k] == 1) {
            diag(line, "local `" + ls[k].name + "` depends on itself");
            return;
        }
        marks[k] = 1;
        stack.push_back(Frame{k, deps_of(k)});
    };
    enter(i);
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next < top.deps.size()) {
            // `next` is advanced before enter, whose push_back may move the frames and leave `top`
            // dangling; `top` is not touched again until the next round fetches it.
            std::size_t d = top.deps[top.next++];
            enter(d);
            continue;
        }
        // Reached once the dependencies of this local have been visited, which is what puts them
        // ahead of it in `order`.
        marks[top.local] = 2;
        order.push_back(top.local);
        stack.pop_back();
    }
}

// --- graph::free_names -----------------------------------------------------------------------

namespace graph {

namespace {

void body_names(const Body& b, std::vector<std::string>& out) {
    for (const Local& l : b.locals)
        free_names(l.expr, out);
    for (const Expr& v : b.values)
        free_names(v, out);
}

// The names of `e` with every occurrence of the given binder names removed.
void names_without(const std::vector<std::string>& drop, std::vector<std::string>& part,
                   std::vector<std::string>& out) {
    // The kept names are moved out of `part`, so the caller's list is spent afterwards.
    for (std::string& n : part)
        if (std::find(drop.begin(), drop.end(), n) == drop.end())
            out.push_back(std::move(n));
}

} // namespace

// Appends the names `e` mentions to `out` in the order visited, repeats included, without clearing
// what is there. Only Fold and For take names away, for the binders they introduce.
void free_names(const Expr& e, std::vector<std::string>& out) {
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, Expr::Name>) {
                out.push_back(x.path);
            } else if constexpr (std::is_same_v<T, Expr::Call>) {
                // The callee counts as a mention as well, since the name called may be one the
                // caller of this function looks for.
                out.push_back(x.name);
                for (const Expr& a : x.args)
                    free_names(a, out);
            } else if constexpr (std::is_same_v<T, Expr::Diff>) {
                out.push_back(x.diff->name);
                for (const auto& a : x.diff->args)
                    free_names(a.second, out);
            } else if constexpr (std::is_same_v<T, Expr::List>) {
                for (const Expr& a : x.items)
                    free_names(a, out);
            } else if constexpr (std::is_same_v<T, Expr::Neg> || std::is_same_v<T, Expr::Not>) {
                free_names(*x.operand, out);
            } else if constexpr (std::is_same_v<T, Expr::Maybe>) {
                free_names(*x.inner, out);
            } else if constexpr (std::is_same_v<T, Expr::Field>) {
                free_names(*x.base, out);
            } else if constexpr (std::is_same_v<T, Expr::Binary>) {
                free_names(*x.lhs, out);
                free_names(*x.rhs, out);
            } else if constexpr (std::is_same_v<T, Expr::Config>) {
                free_names(*x.head, out);
                free_names(*x.config, out);
            } else if constexpr (std::is_same_v<T, Expr::With>) {
                free_names(*x.host, out);
                free_names(*x.control, out);
            } else if constexpr (std::is_same_v<T, Expr::Range>) {
                free_names(*x.lo, out);
                free_names(*x.hi, out);
            } else if constexpr (std::is_same_v<T, Expr::If>) {
                free_names(*x.cond, out);
                free_names(*x.then_branch, out);
                free_names(*x.else_branch, out);
            } else if constexpr (std::is_same_v<T, Expr::Product>) {
                for (const auto& c : x.components)
                    free_names(c.second, out);
            } else if constexpr (std::is_same_v<T, Expr::Map>) {
                for (const auto& c : x.entries)
                    free_names(c.second, out);
            } else if constexpr (std::is_same_v<T, Expr::Index>) {
                free_names(*x.base, out);
                for (const Slice& s : x.slices) {
                    if (const auto* ix = std::get_if<Slice::Index>(&s.v)) {
                        free_names(ix->expr, out);
                    } else {
                        const auto& r = std::get<Slice::Range>(s.v);
                        // Either end of a slice range may be left out, in which case its pointer
                        // is null.
                        if (r.lo)
                            free_names(*r.lo, out);
                        if (r.hi)
                            free_names(*r.hi, out);
                    }
                }
            } else if constexpr (std::is_same_v<T, Expr::Payload>) {
                free_names(*x.head, out);
                body_names(x.body, out);
            } else if constexpr (std::is_same_v<T, Expr::Body>) {
                body_names(x.body, out);
            } else if constexpr (std::is_same_v<T, Expr::Tap>) {
                for (const Expr& c : x.config)
                    free_names(c, out);
                for (const auto& w : x.writes)
                    free_names(w.second, out);
            } else if constexpr (std::is_same_v<T, Expr::Writes>) {
                free_names(*x.head, out);
                for (const auto& w : x.writes)
                    free_names(w.second, out);
            } else if constexpr (std::is_same_v<T, Expr::Fold>) {
                const FoldAst& f = *x.fold;
                // The initial value, the driver's collection and the config stand outside the
                // fold's binders and go straight to `out`. Guard and body are gathered apart and
                // filtered: with accumulator `s`, driver `x` over `xs`, and a body reading s, x
                // and k, the result is xs and k.
                free_names(f.init, out);
                if (f.driver)
                    free_names(f.driver->second, out);
                for (const Expr& c : f.config)
                    free_names(c, out);
                std::vector<std::string> drop{f.acc};
                if (f.driver)
                    drop.push_back(f.driver->first);
                std::vector<std::string> inner;
                if (f.guard)
                    free_names(*f.guard, inner);
                body_names(f.body, inner);
                names_without(drop, inner, out);
            } else if constexpr (std::is_same_v<T, Expr::For>) {
                const ForAst& f = *x.comprehension;
                // The collection is read outside the binders, so a name in it is kept even when a
                // binder has the same name; the filter applies to the body alone.
                free_names(f.coll, out);
                std::vector<std::string> drop;
                for (const Binder& b : f.binders) {
                    if (const auto* el = std::get_if<Binder::Element>(&b.v))
                        drop.push_back(el->name);
                    else
                        for (const std::string& n : std::get<Binder::Coords>(b.v).names)
                            drop.push_back(n);
                }
                std::vector<std::string> inner;
                body_names(f.body, inner);
                names_without(drop, inner, out);
            } else {
                // Literals mention no names.
            }
        },
        e.node);
}

} // namespace graph
} // namespace glimmer
