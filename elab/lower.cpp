/*
 * Turns parsed expressions into interned graph nodes, recursing from an expression into its parts
 * and answering with a node id. Control enters at lower, which bounds the nesting and rewrites at
 * most one `?` mark, then passes to lower_inner, which picks the lowering by expression kind and
 * calls lower again for the parts. Subscripts and call-like constructs are matched as syntax first
 * and lowered piece by piece after. What is refused becomes an Op::Invalid node, so callers still
 * get an id to build on, while diag collects the problems in one bounded list. The calls share the
 * nesting count, that list and cur, the index of the current document.
 */
#include "elab/lower.h"

// Sections:
//   Small node helpers
//   Lowerer::lower: the `?` rewrite and the dispatch over expression kinds
//   Names, subscripts and member rows
//   Zone lowering
//   Use-alias walks and projections
//   graph::peel and graph::strip_mark

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "base/stack.h"

namespace glimmer {

namespace {

NodeId intern(Graph& g, Op op) {
    return g.intern(std::move(op));
}

const char* MAYBE_MSG =
    "`?` marks a call argument or a subscript's target — `f(x?, y)` says the slot may hold `none` and the "
    "call answers `none` when it does, and `m?[0]` reads the same way; elsewhere, write the guard the mark "
    "stands for (R:absence-flow, R:subscript-type)";

const char* HEAD_MSG = "a configuration zone or a payload follows a call head — the expression before them "
                       "names what is being built";

} // namespace

Lowerer::Lowerer(std::vector<DocCtx> contexts) : docs(std::move(contexts)) {}
Lowerer::~Lowerer() = default;

// Records one problem, keyed by its line and its final text, so the same message at the same line
// is listed once while the same text at another line is a second entry. The label is added before
// the key is built, which keeps problems of two documents apart when line and wording agree.
void Lowerer::diag(std::size_t line, std::string msg) {
    // Runs ahead of the duplicate and bound checks, so a problem that is dropped from the list or
    // only counted taints as well.
    taint();
    // A problem met while lowering a used document's declarations is that document's: it
    // names it, as the used documents' other problems do ("lib.qrl: …"), or the reader looks
    // for it at that line of the root.
    if (cur != 0 && cur < docs.size() && !msg.starts_with(docs[cur].label))
        msg = docs[cur].label + ": " + msg;
    // A hostile document can raise a problem per declaration, or per inlined body: past
    // the bound, problems are only counted.
    std::string key = std::to_string(line) + '\n' + msg;
    if (kept_diags_.contains(key))
        return;
    // The key goes into kept_diags_ only together with an entry in diags, so a message found there
    // is known to be listed.
    if (diags.size() < MAX_DOC_DIAGS) {
        kept_diags_.insert(std::move(key));
        diags.push_back(Diag{std::move(msg), line});
        return;
    }
    // Past the bound only a hash of the key is stored, not the text. A repeat fails the insert and
    // is not counted again; the first new one finds unlisted at 0 and so fixes unlisted_line.
    if (unlisted_diags_.insert(std::hash<std::string>{}(key)).second && unlisted++ == 0)
        unlisted_line = line;
}

// Reports and answers in one step, so a lowering can `return refuse(...)` and its caller goes on
// with an Invalid node. Nodes already interned for the refused expression stay in the graph.
NodeId Lowerer::refuse(Graph& g, std::size_t line, std::string msg) {
    diag(line, std::move(msg));
    return intern(g, Op{Op::Invalid{}});
}

// --- Lowerer::lower ---------------------------------------------------------------------

NodeId Lowerer::lower(Graph& g, const Expr& e, const Scope& scope, std::size_t line) {
    // Nesting counts expressions within expressions and definitions reached through
    // names; a bound keeps a pathological document from exhausting the native stack.
    // The count is the rule; the stack's room guards a build or a thread whose frames are
    // larger than the count allows for (a sanitizer build's are several times larger).
    const bool too_deep = nesting_ >= LOWER_NESTING_LIMIT;
    // The count is tested before it is raised: were the limit 3, expressions entered at counts 0,
    // 1 and 2 would be lowered and one entered at 3 refused.
    if (too_deep || stack::room() < LOWER_STACK_RESERVE) {
        // Reported once per elaboration: what this lowering makes depends on the rest.
        taint();
        // One flag serves both reasons, so whichever bound is met first gives the only message.
        // The taint above stands outside this test because diag, which also taints, is not reached
        // the second time.
        if (!nesting_reported_) {
            nesting_reported_ = true;
            diag(line, too_deep
                           ? "expressions nest deeper than " + std::to_string(LOWER_NESTING_LIMIT) +
                                 " levels, counting the definitions reached through names — split the "
                                 "expression, or define names before the names that read them"
                           : "expressions nest deeper than the stack allows (" + std::to_string(nesting_) +
                                 " levels), counting the definitions reached through names — split the "
                                 "expression, or define names before the names that read them");
        }
        return intern(g, Op{Op::Invalid{}});
    }
    // The refusal above returns before this increment, and the refusals inside lower_inner are
    // ordinary returns that reach the decrement below. A new early return between the two would
    // leave the count raised for the rest of the elaboration.
    ++nesting_;
    NodeId out;
    // One mark is taken per call of lower. For `f(x?, y?)` the first pass builds `if x == none
    // then none else f(x, y?)`; lowering its else branch takes the second mark and nests another
    // `if` there.
    if (auto marked = graph::strip_mark(e)) {
        // `f(x?, y)` is `if x == none then none else f(x, y)`; further marks in the
        // rewritten call are rewritten when it is lowered in turn.
        Expr cond{
            Expr::Binary{BinOp::Eq, Box<Expr>(std::move(marked->second)), Box<Expr>(Expr{Expr::None{}})}};
        Expr rewritten{Expr::If{Box<Expr>(std::move(cond)), Box<Expr>(Expr{Expr::None{}}),
                                Box<Expr>(std::move(marked->first))}};
        // The rewritten tree is an If, which has no mark of its own to strip, so it goes straight
        // to lower_inner. It is a local that must live through this call, since the lowering below
        // works with pointers into it.
        out = lower_inner(g, rewritten, scope, line);
    } else {
        out = lower_inner(g, e, scope, line);
    }
    --nesting_;
    return out;
}

// Dispatches on the expression's kind, with any mark that strip_mark can remove already gone.
// Operands go back through lower, not through this method, so that their own marks are rewritten
// and their depth is counted. They are lowered before their parent is interned because the
// parent's Op holds their node ids.
NodeId Lowerer::lower_inner(Graph& g, const Expr& e, const Scope& scope, std::size_t line) {
    return std::visit(
        [&](const auto& x) -> NodeId {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, Expr::Int>) {
                return intern(g, Op{Op::Int{x.value}});
            } else if constexpr (std::is_same_v<T, Expr::Real>) {
                return intern(g, Op{Op::Real{x.value}});
            } else if constexpr (std::is_same_v<T, Expr::Bool>) {
                return intern(g, Op{Op::Bool{x.value}});
            } else if constexpr (std::is_same_v<T, Expr::None>) {
                return intern(g, Op{Op::None{}});
            } else if constexpr (std::is_same_v<T, Expr::Str>) {
                return intern(g, Op{Op::Str{x.text}});
            } else if constexpr (std::is_same_v<T, Expr::Name>) {
                return lower_name(g, x.path, scope, line);
            } else if constexpr (std::is_same_v<T, Expr::List>) {
                std::vector<NodeId> items;
                items.reserve(x.size());
                for (const Expr& item : x.items)
                    items.push_back(lower(g, item, scope, line));
                // A list may carry elements in `numbers` as well as in `items`; they are appended
                // after the items and become ordinary nodes in the same Op::List.
                if (x.numbers)
                    for (std::size_t i = 0; i < x.numbers->size(); ++i)
                        items.push_back(lower(g, x.numbers->item(i), scope, line));
                return intern(g, Op{Op::List{std::move(items)}});
            } else if constexpr (std::is_same_v<T, Expr::Neg>) {
                NodeId a = lower(g, *x.operand, scope, line);
                return intern(g, Op{Op::Neg{a}});
            } else if constexpr (std::is_same_v<T, Expr::Not>) {
                NodeId a = lower(g, *x.operand, scope, line);
                return intern(g, Op{Op::Not{a}});
            } else if constexpr (std::is_same_v<T, Expr::Binary>) {
                NodeId l = lower(g, *x.lhs, scope, line);
                NodeId r = lower(g, *x.rhs, scope, line);
                return intern(g, Op{Op::Bin{x.op, l, r}});
            } else if constexpr (std::is_same_v<T, Expr::Range>) {
                NodeId lo = lower(g, *x.lo, scope, line);
                NodeId hi = lower(g, *x.hi, scope, line);
                return intern(g, Op{Op::Range{lo, hi, x.inclusive}});
            } else if constexpr (std::is_same_v<T, Expr::If>) {
                NodeId c = lower(g, *x.cond, scope, line);
                NodeId t = lower(g, *x.then_branch, scope, line);
                NodeId f = lower(g, *x.else_branch, scope, line);
                return intern(g, Op{Op::If{c, t, f}});
            } else if constexpr (std::is_same_v<T, Expr::Call> || std::is_same_v<T, Expr::Config> ||
                                 std::is_same_v<T, Expr::Payload> || std::is_same_v<T, Expr::With>) {
                return lower_zone(g, e, scope, line);
            } else if constexpr (std::is_same_v<T, Expr::Product>) {
                std::vector<std::string> names;
                std::vector<NodeId> values;
                std::unordered_set<std::string_view> seen;
                // `seen` holds views into the expression's own strings, which outlive the loop. A
                // duplicate is refused before its value is lowered, though the values before it
                // have been lowered by then.
                for (const auto& [name, value] : x.components) {
                    if (!seen.insert(name).second)
                        return refuse(g, line, "a product states each component once — `" + name + "` twice");
                    names.push_back(name);
                    values.push_back(lower(g, value, scope, line));
                }
                // The component names go into the call's head and the values become its arguments
                // in written order: components `a` = 1 and `b` = 2 give the head made from [a, b]
                // with the arguments [1, 2]. The two vectors must therefore grow in step.
                return intern(g, Op{Op::Call{value::product_head(names), std::move(values)}});
            } else if constexpr (std::is_same_v<T, Expr::Diff>) {
                return lower_deriv(g, e, scope, line);
            } else if constexpr (std::is_same_v<T, Expr::Maybe>) {
                // A mark on a call argument, a derivative argument or a subscript's target is
                // removed by strip_mark before the dispatch, so one that arrives here stands
                // elsewhere, as in `x? + 1`.
                return refuse(g, line, MAYBE_MSG);
            } else if constexpr (std::is_same_v<T, Expr::Index>) {
                return lower_index(g, *x.base, x.slices, scope, line);
            } else if constexpr (std::is_same_v<T, Expr::Field>) {
                NodeId base = lower(g, *x.base, scope, line);
                return project(g, base, x.name);
            } else if constexpr (std::is_same_v<T, Expr::Map>) {
                std::vector<std::string> keys;
                std::vector<NodeId> values;
                std::unordered_set<std::string_view> seen;
                for (const auto& [key, value] : x.entries) {
                    if (!seen.insert(key).second)
                        return refuse(g, line, "a Map states each key once — `" + key + "` twice");
                    keys.push_back(key);
                    values.push_back(lower(g, value, scope, line));
                }
                return intern(g, Op{Op::Map{std::move(keys), std::move(values)}});
            } else if constexpr (std::is_same_v<T, Expr::Body>) {
                // The locals come first because the value is lowered in the scope they produce.
                // The first value is the body's result, and a body without values yields an
                // Invalid node.
                Scope inner = locals(g, x.body, scope, line);
                if (x.body.values.empty())
                    return intern(g, Op{Op::Invalid{}});
                return lower(g, x.body.values.front(), inner, line);
            } else if constexpr (std::is_same_v<T, Expr::Tap>) {
                return lower_tap(g, e, scope, line);
            } else if constexpr (std::is_same_v<T, Expr::Writes>) {
                return lower_key(g, e, scope, line);
            } else if constexpr (std::is_same_v<T, Expr::Fold>) {
                return lower_fold(g, *x.fold, scope, line);
            } else if constexpr (std::is_same_v<T, Expr::For>) {
                return lower_for(g, *x.comprehension, scope, line);
            } else {
                // The condition depends on T, so it fails only when this branch is instantiated:
                // adding an expression kind without a case above stops the build instead of
                // falling through at run time.
                static_assert(sizeof(T) == 0, "every expression kind is lowered");
            }
        },
        e.node);
}

// --- Names, subscripts and member rows ------------------------------------------------------

NodeId Lowerer::lower_name(Graph& g, const std::string& path, const Scope& scope, std::size_t line) {
    // The whole path is tried as a scope key before it is split, so a binding stored under a
    // dotted name wins over a projection from its first part.
    if (auto it = scope.find(path); it != scope.end())
        return it->second;
    auto dot = path.find('.');
    if (dot == std::string::npos)
        return resolve_symbol(g, path, line);
    std::string head = path.substr(0, dot);
    auto local = scope.find(head);
    // A dotted path whose head is neither in scope nor defined by the document is not a
    // projection; it is handed to resolve_symbol whole, dots included.
    if (local == scope.end() && !doc().defines(head))
        return resolve_symbol(g, path, line);
    NodeId node = local != scope.end() ? local->second : resolve_symbol(g, head, line);
    std::size_t start = dot + 1;
    // Applies the remaining parts from left to right: `a.b.c` becomes the projection of `c` from
    // the projection of `b` from `a`. For the last part `next` is npos, and the oversized length
    // passed to substr is clamped to the end of the path.
    while (true) {
        auto next = path.find('.', start);
        node = project(g, node, std::string_view(path).substr(start, next - start));
        if (next == std::string::npos)
            break;
        start = next + 1;
    }
    return node;
}

namespace {

// A selector written `a..b`: a range with both bounds, not inclusive. The parser may
// hand a closed range over as an index whose expression is a range.
bool is_open_bounded_range(const Slice& s) {
    if (const auto* r = std::get_if<Slice::Range>(&s.v))
        return r->lo && r->hi && !r->inclusive;
    if (const auto* ix = std::get_if<Slice::Index>(&s.v))
        if (const auto* rng = std::get_if<Expr::Range>(&ix->expr.node))
            return !rng->inclusive;
    return false;
}

bool is_full_range(const Slice& s) {
    const auto* r = std::get_if<Slice::Range>(&s.v);
    return r && !r->lo && !r->hi;
}

} // namespace

// Recognizes `m["w"][a..b]`, a half-open range of rows of a member named by a string literal,
// possibly followed by full ranges. `m["w"][2..5, ..]` gives the map `m`, the member `w` and the
// bounds 2 and 5, while `m["w"][2..=5]`, `m["w"][2]` and `m[k][2..5]` give nothing. The map and
// the bounds are pointers into the expression, so the result must not outlive it.
std::optional<Lowerer::MemberRows> Lowerer::rows_of_member(const Expr& base,
                                                           const std::vector<Slice>& slices) {
    const auto* inner = std::get_if<Expr::Index>(&base.node);
    if (!inner || inner->slices.size() != 1 || slices.empty())
        return std::nullopt;
    const auto* sel = std::get_if<Slice::Index>(&inner->slices.front().v);
    if (!sel)
        return std::nullopt;
    const auto* member = std::get_if<Expr::Str>(&sel->expr.node);
    if (!member || !is_open_bounded_range(slices.front()))
        return std::nullopt;
    // The other axes must be taken whole, because MemberRows has room for the bounds of the first
    // axis alone.
    for (std::size_t i = 1; i < slices.size(); ++i)
        if (!is_full_range(slices[i]))
            return std::nullopt;
    // The first selector passed is_open_bounded_range, so either it is a Slice::Range with both
    // bounds present or its index expression is a range. That is why the dereferences and the two
    // std::get calls below cannot fail.
    const Slice& first = slices.front();
    if (const auto* r = std::get_if<Slice::Range>(&first.v))
        return MemberRows{inner->base.get(), member->text, &*r->lo, &*r->hi};
    const auto& rng = std::get<Expr::Range>(std::get<Slice::Index>(first.v).expr.node);
    return MemberRows{inner->base.get(), member->text, rng.lo.get(), rng.hi.get()};
}

namespace {

// A selector written as a range: `a..b`, `a..=b`, `a..`, `..b`, `..`.
bool is_written_range(const Slice& s) {
    // A selector that is not a Slice::Range is read as a Slice::Index, here and in lower_index; a
    // third alternative of Slice would make std::get throw.
    if (std::holds_alternative<Slice::Range>(s.v))
        return true;
    const auto& ix = std::get<Slice::Index>(s.v);
    return std::holds_alternative<Expr::Range>(ix.expr.node);
}

} // namespace

// Walks inward from the outermost subscript until it meets one whose only selector is a string
// literal; that names the member, and its base is the map. With `m["a"]["w"][0..4, ..]` the member
// is `w` and the map is `m["a"]`. Reaching a base that is not a subscript means there is no
// member. The levels and the map point into the expression and are not owned.
std::optional<Lowerer::MemberBox> Lowerer::box_of_member(const Expr& base, const std::vector<Slice>& slices) {
    MemberBox box;
    box.levels.push_back(&slices);
    const Expr* at = &base;
    while (true) {
        const auto* inner = std::get_if<Expr::Index>(&at->node);
        if (!inner || inner->slices.empty())
            return std::nullopt;
        if (inner->slices.size() == 1)
            if (const auto* sel = std::get_if<Slice::Index>(&inner->slices.front().v))
                if (const auto* member = std::get_if<Expr::Str>(&sel->expr.node)) {
                    box.map = inner->base.get();
                    box.member = member->text;
                    break;
                }
        box.levels.push_back(&inner->slices);
        at = inner->base.get();
    }
    // One selector that is not a range, as in `m["w"][0..4, 2]`, rejects the whole chain, which is
    // then lowered as plain subscripts.
    for (const auto* level : box.levels)
        if (level->empty() || !std::all_of(level->begin(), level->end(), is_written_range))
            return std::nullopt;
    // One range alone is a range of rows, read as such or subscripted as ever.
    if (box.levels.size() == 1 && slices.size() == 1)
        return std::nullopt;
    // The walk collected the levels outermost first; reversing them lists the subscripts in the
    // order they apply to the member.
    std::reverse(box.levels.begin(), box.levels.end());
    return box;
}

// Tries the special shapes from narrow to wide. Rows must be tried before boxes, since
// `m["w"][2..5, ..]` satisfies both matchers and would otherwise become a `(box)` call. Both
// matchers only inspect syntax, so nothing has been lowered when they decline.
NodeId Lowerer::lower_index(Graph& g, const Expr& base, const std::vector<Slice>& slices, const Scope& scope,
                            std::size_t line) {
    if (auto rows = rows_of_member(base, slices)) {
        NodeId map = lower(g, *rows->map, scope, line);
        NodeId member = intern(g, Op{Op::Str{rows->member}});
        NodeId lo = lower(g, *rows->lo, scope, line);
        NodeId hi = lower(g, *rows->hi, scope, line);
        return intern(g, Op{Op::Call{"(rows)", {map, member, lo, hi}}});
    }
    // A box of a member, on several axes or through a chain of subscripts: read as that box
    // alone when the member is an unread field, else as the subscripts read it. The call's
    // third argument spells the selectors' forms (see eval::member_box); the values follow.
    if (auto box = box_of_member(base, slices)) {
        // The 0 is a placeholder that reserves the third position for the forms string, which is
        // complete only after the loops; it is overwritten before the call is interned.
        std::vector<NodeId> args{lower(g, *box->map, scope, line), intern(g, Op{Op::Str{box->member}}), 0};
        std::string forms;
        // Builds the string and the values in step. `m["w"][0..4, ..][1..=2]`, with its selectors
        // held as Slice::Range, gives the forms `rlhr;rlhi` and the trailing values 0, 4, 1, 2. An
        // `l` or `h` stands for one value each, and `r`, `i` and `;` for none, so a reader can
        // pair the values with the selectors.
        for (const auto* level : box->levels) {
            if (!forms.empty())
                forms += ';';
            for (const Slice& s : *level) {
                if (const auto* ix = std::get_if<Slice::Index>(&s.v)) {
                    // box_of_member let only ranges through, so this index expression is itself a
                    // range. It is lowered to a single node, and its `x` accounts for exactly one
                    // value.
                    forms += 'x';
                    args.push_back(lower(g, ix->expr, scope, line));
                    continue;
                }
                const auto& r = std::get<Slice::Range>(s.v);
                forms += 'r';
                if (r.lo) {
                    forms += 'l';
                    args.push_back(lower(g, *r.lo, scope, line));
                }
                if (r.hi) {
                    forms += 'h';
                    args.push_back(lower(g, *r.hi, scope, line));
                }
                if (r.inclusive)
                    forms += 'i';
            }
        }
        args[2] = intern(g, Op{Op::Str{forms}});
        return intern(g, Op{Op::Call{"(box)", std::move(args)}});
    }
    NodeId b = lower(g, base, scope, line);
    std::vector<SelOp> sels;
    sels.reserve(slices.size());
    for (const Slice& s : slices) {
        if (const auto* ix = std::get_if<Slice::Index>(&s.v)) {
            sels.push_back(SelOp{SelOp::Index{lower(g, ix->expr, scope, line)}});
        } else {
            const auto& r = std::get<Slice::Range>(s.v);
            // An absent bound stays an empty optional instead of getting a default node, so an
            // open range remains distinguishable from one with written bounds.
            std::optional<NodeId> lo, hi;
            if (r.lo)
                lo = lower(g, *r.lo, scope, line);
            if (r.hi)
                hi = lower(g, *r.hi, scope, line);
            sels.push_back(SelOp{SelOp::Range{lo, hi, r.inclusive}});
        }
    }
    return intern(g, Op{Op::Subscript{b, std::move(sels)}});
}

// --- Zone lowering -------------------------------------------------------------------------

bool Lowerer::zone_form(std::string_view name, std::size_t nargs) const {
    if (name.find('.') != std::string_view::npos || doc().defines(name))
        return false;
    return views::view_sig_at(name, nargs, true) != nullptr;
}

// Lowers a call together with the configurations, payload and controls written around it. peel
// flattens the nesting, the head and its zones become one host node, and the controls are then
// attached to that host.
NodeId Lowerer::lower_zone(Graph& g, const Expr& e, const Scope& scope, std::size_t line) {
    Zone z = graph::peel(e);
    const auto* call = std::get_if<Expr::Call>(&z.head->node);
    const auto* name = std::get_if<Expr::Name>(&z.head->node);

    // A payload's locals are shared by the form and the controls attached to it, so a
    // `state` local declared there is one state that both read and write.
    std::optional<Scope> shared;
    // The locals are lowered here once and handed on as shared_ptr. Lowering them separately for
    // the form and for the controls would give each its own set. When the head is no view form the
    // controls see only the outer scope.
    if (z.payload && !z.controls.empty() && !z.payload->locals.empty()) {
        bool form = (call && zone_form(call->name, call->args.size())) ||
                    (name && scope.find(name->path) == scope.end() && zone_form(name->path, 0));
        if (form)
            shared = locals(g, *z.payload, scope, line);
    }
    const Scope* shared_ptr = shared ? &*shared : nullptr;

    NodeId host;
    if (z.configs.empty() && !z.payload) {
        // A call must go to lower_call directly: lower would dispatch it back to this method with
        // the same head and recurse until the nesting limit. Other heads can go through lower,
        // because peel has removed the kinds that lead back here, apart from Call.
        if (call)
            host = lower_call(g, call->name, call->args, {}, nullptr, shared_ptr, scope, line);
        else
            host = lower(g, *z.head, scope, line);
    } else if (name && scope.find(name->path) != scope.end()) {
        // A name bound in the scope is a value, so it cannot head a zone. This test precedes the
        // plain name case, which would look the same name up as a call.
        return refuse(g, line, HEAD_MSG);
    } else if (name) {
        static const std::vector<Expr> NO_ARGS;
        // A bare name with zones is lowered as a call with no arguments.
        host = lower_call(g, name->path, NO_ARGS, z.configs, z.payload, shared_ptr, scope, line);
    } else if (call) {
        host = lower_call(g, call->name, call->args, z.configs, z.payload, shared_ptr, scope, line);
    } else if (const auto* d = std::get_if<Expr::Diff>(&z.head->node)) {
        const DiffAst* diff = d->diff.get();
        return refuse(g, line,
                      "`" + diff->name +
                          "`: a derivative is a value — it takes no configuration and no payload "
                          "(R:diff-roster)");
    } else {
        return refuse(g, line, HEAD_MSG);
    }

    if (z.controls.empty())
        return host;
    const Scope& control_scope = shared ? *shared : scope;
    std::vector<NodeId> controls;
    for (const Expr* c : z.controls) {
        NodeId n = lower(g, *c, control_scope, line);
        // A control that lowers to a list is spliced in one level deep, so one `with` can supply
        // several controls; a list inside that list stays a single entry. The pointer refers into
        // the graph's node and is used up before the next lower call adds nodes.
        if (const auto* list = std::get_if<Op::List>(&g.node(n).v))
            controls.insert(controls.end(), list->items.begin(), list->items.end());
        else
            controls.push_back(n);
    }
    return attach(g, host, controls, line);
}

// --- Use-alias walks and projections -------------------------------------------------------

std::optional<std::pair<std::size_t, std::string>> Lowerer::walk(const std::vector<DocCtx>& docs,
                                                                 std::size_t start, std::string_view path) {
    std::size_t at = start;
    while (true) {
        auto dot = path.find('.');
        if (dot == std::string_view::npos)
            return std::pair{at, std::string(path)};
        const auto* uses = docs[at].uses;
        if (!uses)
            return std::nullopt;
        auto it = uses->find(std::string(path.substr(0, dot)));
        if (it == uses->end())
            return std::nullopt;
        at = it->second;
        path = path.substr(dot + 1);
    }
}

// Retraces the alias chain from the current document to the first namespace that has no binding.
// If that document lists the namespace as refused, the answer is an Invalid node with no further
// message; otherwise the undefined namespace is reported.
NodeId Lowerer::unbound(Graph& g, std::size_t line, std::string_view name) {
    std::size_t at = cur;
    for (std::string_view path = name; path.find('.') != std::string_view::npos;) {
        const std::string ns(path.substr(0, path.find('.')));
        const auto* uses = docs[at].uses;
        const auto it = uses ? uses->find(ns) : std::unordered_map<std::string, std::size_t>::const_iterator();
        // The null test must stay first: without a use table `it` is a default iterator, which may
        // be neither compared nor dereferenced.
        if (!uses || it == uses->end()) {
            if (docs[at].refused && docs[at].refused->count(ns))
                return intern(g, Op{Op::Invalid{}});
            break;
        }
        at = it->second;
        path = path.substr(path.find('.') + 1);
    }
    const std::string first(name.substr(0, name.find('.')));
    return refuse(g, line, "undefined namespace `" + first + "` — bind one with `use \"file.qrl\" as " + first + "`");
}

// A projection is an ordinary call with the head `.` and the field name as a string node. Whether
// the node has such a field is not checked here.
NodeId Lowerer::project(Graph& g, NodeId node, std::string_view name) {
    NodeId field = intern(g, Op{Op::Str{std::string(name)}});
    return intern(g, Op{Op::Call{".", {node, field}}});
}

// --- graph::peel and graph::strip_mark -------------------------------------------------------

namespace graph {

// Separates a construct into its head and its zones. The Zone holds plain pointers into `e`, so it
// is valid only as long as the expression is.
Zone peel(const Expr& e) {
    // Walk to the innermost head first, then collect outward, so both sequences list
    // their parts innermost first.
    std::vector<const Expr*> chain;
    const Expr* at = &e;
    while (true) {
        chain.push_back(at);
        if (const auto* c = std::get_if<Expr::Config>(&at->node))
            at = c->head.get();
        else if (const auto* w = std::get_if<Expr::With>(&at->node))
            at = w->host.get();
        else if (const auto* p = std::get_if<Expr::Payload>(&at->node))
            at = p->head.get();
        else
            break;
    }
    Zone z;
    z.head = chain.back();
    // The chain runs from the outside in, with the head last, so the loop starts one before it and
    // goes down to 0. For `f(x)` with a configuration and then a `with`, the chain is [With,
    // Config, Call] and the visits are Config, then With. A chain holding only the head makes no
    // pass.
    for (std::size_t i = chain.size() - 1; i-- > 0;) {
        const Expr* x = chain[i];
        if (const auto* c = std::get_if<Expr::Config>(&x->node))
            z.configs.push_back(c->config.get());
        else if (const auto* w = std::get_if<Expr::With>(&x->node))
            z.controls.push_back(w->control.get());
        else if (const auto* p = std::get_if<Expr::Payload>(&x->node))
            z.payload = &p->body;
    }
    return z;
}

// Finds the first `?` that belongs to this construct and returns a copy without it, paired with
// the marked expression for the caller's guard: `f(x?, y?)` gives `f(x, y?)` and `x`. The input is
// left unchanged. Marks deeper inside an argument are not searched for; they are met when that
// argument is lowered.
std::optional<std::pair<Expr, Expr>> strip_mark(const Expr& e) {
    if (const auto* call = std::get_if<Expr::Call>(&e.node)) {
        for (std::size_t i = 0; i < call->args.size(); ++i) {
            if (const auto* m = std::get_if<Expr::Maybe>(&call->args[i].node)) {
                // The clone has the same shape as the original, so index i names the same argument
                // in both. The marked expression is cloned twice, as the guard and the call each
                // own their copy.
                Expr copy = e.clone();
                Expr inner = m->inner->clone();
                std::get<Expr::Call>(copy.node).args[i] = m->inner->clone();
                return std::pair{std::move(copy), std::move(inner)};
            }
        }
        return std::nullopt;
    }
    if (const auto* d = std::get_if<Expr::Diff>(&e.node)) {
        const DiffAst* diff = d->diff.get();
        for (std::size_t i = 0; i < diff->args.size(); ++i) {
            if (const auto* m = std::get_if<Expr::Maybe>(&diff->args[i].second.node)) {
                Expr copy = e.clone();
                Expr inner = m->inner->clone();
                std::get<Expr::Diff>(copy.node).diff->args[i].second = m->inner->clone();
                return std::pair{std::move(copy), std::move(inner)};
            }
        }
        return std::nullopt;
    }
    if (const auto* ix = std::get_if<Expr::Index>(&e.node)) {
        // Only the target of a subscript can carry the mark here: `m?[0]` gives `m[0]` and `m`. A
        // mark on a selector is left in place.
        if (const auto* m = std::get_if<Expr::Maybe>(&ix->base->node)) {
            Expr copy = e.clone();
            Expr inner = m->inner->clone();
            std::get<Expr::Index>(copy.node).base = Box<Expr>(m->inner->clone());
            return std::pair{std::move(copy), std::move(inner)};
        }
        return std::nullopt;
    }
    // Through zones and `with` chains to the head: the construct is rebuilt around the
    // rewritten head.
    const Box<Expr>* head = nullptr;
    if (const auto* c = std::get_if<Expr::Config>(&e.node))
        head = &c->head;
    else if (const auto* p = std::get_if<Expr::Payload>(&e.node))
        head = &p->head;
    else if (const auto* w = std::get_if<Expr::With>(&e.node))
        head = &w->host;
    if (!head)
        return std::nullopt;
    // A mark in the head call guards the whole construct: for `f(x?) with k` the guard wraps `f(x)
    // with k`, so the control is not attached when `x` is none. Recursion passes through any
    // number of zones, and each level puts the rewritten head into its own copy.
    auto inner = strip_mark(**head);
    if (!inner)
        return std::nullopt;
    Expr copy = e.clone();
    Box<Expr> replacement(std::move(inner->first));
    // A head was found only for Config, Payload and With, so the last branch can take With without
    // testing.
    if (auto* c = std::get_if<Expr::Config>(&copy.node))
        c->head = std::move(replacement);
    else if (auto* p = std::get_if<Expr::Payload>(&copy.node))
        p->head = std::move(replacement);
    else
        std::get<Expr::With>(copy.node).host = std::move(replacement);
    return std::pair{std::move(copy), std::move(inner->second)};
}

} // namespace graph
} // namespace glimmer
