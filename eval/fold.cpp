// Folds: `fold` and `reduce` repeat a step on an accumulator from a seed, over a driver's
// elements and while a guard holds, within the header's `max_iter`. `reduce` answers the last
// accumulator; `fold` the seed and every step's accumulator stacked into one array (or List).
//
// Sections: rows; the driver; the history; the loop.
#include <algorithm>
#include <limits>

#include "base/checked.h"
#include "elab/graph.h"
#include "eval/compiled/fold_program.h"
#include "eval/compiled/step_program.h"
#include "eval/evaluator.h"
#include "eval/interp_entries.h"
#include "eval/loop_frame.h"
#include "eval/reuse.h"
#include "value/map.h"

namespace glimmer::eval {

// ---- Rows -------------------------------------------------------------------------------

namespace {

// The row of an accumulator without copying its numbers; none for a value that has none.
struct RowRef {
    const Elem* elem;
    const std::vector<std::uint64_t>* shape;
    const double* data;
    std::size_t size;
};

const std::vector<std::uint64_t> NO_SHAPE;

Result<RowRef, Msg> row_of(const Value& v, double& scratch, const Elem& int_elem, const Elem& real_elem) {
    if (const auto* i = v.if_int()) {
        scratch = static_cast<double>(*i);
        return RowRef{&int_elem, &NO_SHAPE, &scratch, 1};
    }
    if (const auto* x = v.if_real()) {
        scratch = *x;
        return RowRef{&real_elem, &NO_SHAPE, &scratch, 1};
    }
    if (const ArrayData* a = v.if_array())
        return RowRef{&a->elem, &a->shape, a->data.data(), a->data.size()};
    return Result<RowRef, Msg>::fail("`fold`: the accumulator is one array value — any fiber, any shape — or a List "
                                     "(R:fold-header), and this is " +
                                     v.type_name());
}

std::string row_str(const Elem& elem, const std::vector<std::uint64_t>& shape) {
    ArrayData probe;
    probe.shape = shape;
    return "shape [" + probe.shape_str() + "] with fiber " + elem.type_text();
}

// ---- The driver --------------------------------------------------------------------------

// How many elements the driver yields, or the refusal.
Result<std::uint64_t, Msg> driver_length(std::string_view header, const Value& d) {
    using R = Result<std::uint64_t, Msg>;
    if (const ArrayData* a = d.if_array(); a && a->rank() > 0)
        return a->shape.front();
    if (const auto* r = d.if_range()) {
        // max(0, end' − start), end' one past an inclusive end; saturating, never wrapping.
        __int128 end = r->end;
        if (r->inclusive && r->end < std::numeric_limits<std::int64_t>::max())
            end += 1;
        const __int128 n = end - r->start;
        return n > 0 ? static_cast<std::uint64_t>(n) : std::uint64_t(0);
    }
    if (const ListVal* l = d.if_list_val())
        return l->size();
    if (const IndexSpace* s = d.if_space())
        return R::fail("`" + std::string(header) + "`: the driver walks one axis, and this index space has rank " +
                       std::to_string(s->rank()) + " — write the axis as a range, and let the comprehension state the box");
    return R::fail("`" + std::string(header) + "`: the driver is a sequence — a List, an Array walked on its leading axis, or a range — got " +
                   d.type_name());
}

// Element i of a List or array driver (the loop makes a range's itself), counted from the
// start of its leading axis. An array of rank 2 or more yields its slice at that leading
// position, every other axis whole.
Value driver_element(const Value& d, std::uint64_t i) {
    if (const Value::List* l = d.if_list())
        return (*l)[i];
    const ArrayData& a = *d.if_array();
    std::vector<std::uint64_t> rest(a.shape.begin() + 1, a.shape.end());
    const std::uint64_t per = ArrayData::site_count(rest).value_or(0) * a.elem.dim();
    ArrayData slice;
    slice.elem = a.elem;
    slice.shape = std::move(rest);
    slice.data = Components(a.data.begin() + i * per, a.data.begin() + (i + 1) * per);
    if (a.start.size() == a.shape.size() && slice.rank() > 0)
        return Value::array(std::move(slice).located(std::vector<std::int64_t>(a.start.begin() + 1, a.start.end())));
    return Value::array(std::move(slice));
}

// ---- The history -------------------------------------------------------------------------

// A `fold`'s record of the seed and every step's accumulator.
struct History {
    bool is_list = false;
    std::vector<Value> items;
    Elem elem;
    std::vector<std::uint64_t> shape;
    Components numbers;
    std::size_t row_size = 0;
    std::uint64_t rows = 0;
    std::uint64_t bytes = 0;
    std::uint64_t uncounted = 0; // of those, what the memory budget does not count already
    // What a number accumulator's row is read as.
    Elem int_elem = Elem::integer();
    Elem real_elem = Elem::real();
    double scratch = 0;
};

// A rough count of the memory a value holds, for the List history's bound: its arrays and
// texts, and what its Lists and Maps hold (the entries of a Map that are read so far). With
// `uncounted`, only what the memory budget does not count already: arrays, texts, Lists and
// views count their own storage, the entries of a Map do not.
std::uint64_t bytes_of(const Value& v, bool uncounted = false) {
    std::uint64_t n = uncounted ? 0 : sizeof(Value);
    if (const ArrayData* a = v.if_array()) {
        if (!uncounted)
            n += a->data.capacity() * sizeof(double);
    } else if (const ListVal* l = v.if_list_val()) {
        // Without laying out a joined List: the history holds it as it is.
        l->each_run([&](std::span<const Value> items) {
            for (const Value& item : items)
                n = checked::saturating_add(n, bytes_of(item, uncounted));
        });
    } else if (const MapVal* m = v.if_map()) {
        for (const MapEntry& e : m->entries) {
            n = checked::saturating_add<std::uint64_t>(n, sizeof(MapEntry) + e.key.size());
            if (const MapRead* r = e.held.get(); r && r->ok())
                n = checked::saturating_add(n, bytes_of(r->value(), uncounted));
        }
    } else if (const auto s = v.if_str()) {
        if (!uncounted)
            n += s->size();
    }
    return n;
}

// Appends the rows of steps `step`, step + 1, … to the history, `n` rows of `width` numbers;
// the failure of the first step whose row the history may not hold. Checked before the
// numbers grow: the history is the one part of a loop whose memory grows with its steps.
std::optional<EvalError> append_rows(History& hist, const double* rows, std::size_t width, std::size_t n,
                                     std::uint64_t step, std::uint64_t history_limit) {
    // The rows the history may hold in all: a row of r numbers fits while rows * r numbers do.
    const std::uint64_t most = history_limit / sizeof(double) / std::max<std::uint64_t>(hist.row_size, 1);
    if (hist.rows + n > most)
        return fold_history_failure(history_limit, step + (most > hist.rows ? most - hist.rows : 0));
    if (width == 1 && n == 1)
        hist.numbers.push_back(*rows);
    else
        hist.numbers.insert(hist.numbers.end(), rows, rows + n * width);
    hist.rows += n;
    return std::nullopt;
}

} // namespace

// ---- The loop ----------------------------------------------------------------------------

namespace {

// Steps below which a fold inside another loop is too short for the compiled plans and
// chains to win back what compiling them costs each time the fold is met.
constexpr std::uint64_t FEW_STEPS = 16;

// How a fold takes its steps, settled once for the fold node (eval/compiled/README.md): a
// compiled plan or a chain's run after the first step where one takes them, else the step's
// own loop, each step run by the step's program or, without one, by the interpreter, all
// obeying one in-place plan. What a compiled run gives back part way is the loop's.
struct FoldRoute {
    const ReusePlan* reuse = nullptr;     // which calls of the step grow in place (eval/reuse.h)
    std::shared_ptr<StepProgram> program; // null: the interpreter takes the steps
    bool compiled = true;                 // a compiled plan is asked to take the steps after the first
};

} // namespace

// What a fold node keeps from one meeting to the next while loops around it meet it again
// and again (a fold in another loop's step). Its route is the node's own, the same at every
// meeting. A part of the header that reads no loop's frame reads only memos that stay current
// for the rest of the outermost call: its value is kept for that call alone, and only when
// every part was a value the loop's set-up took, so that a later meeting that takes it answers
// what evaluating it again would (a memo hit neither counts nor charges anything, and a
// literal is counted once); the others are evaluated at each meeting.
struct FoldMeeting {
    std::optional<FoldRoute> route; // none until first met
    // The closed parts as met in outermost call `call` (0: none kept), and what reading them read.
    std::uint64_t call = 0;
    Value init;
    std::optional<Value> driver;
    std::int64_t cap = 0;
    ReadSet reads;
};

namespace {

FoldMeeting& meeting_of(Evaluator& ev, NodeId node) {
    auto& all = Interp::work(ev).fold_meetings;
    const std::shared_ptr<FoldMeeting>* held = all.find(node);
    return held ? **held : *all.set(node, std::make_shared<FoldMeeting>());
}

// The fold's route: settled at its first meeting and kept there, or settled here where it is
// not met inside a loop; then narrowed to what this evaluation allows.
FoldRoute route_of(Evaluator& ev, const Graph& g, NodeId node, const Op::Fold& op, FoldMeeting* meeting) {
    std::optional<FoldRoute> here;
    std::optional<FoldRoute>& settled = meeting ? meeting->route : here;
    if (!settled)
        settled = FoldRoute{op.kind == FoldKind::Reduce ? reuse_plan(ev, g, node) : nullptr,
                            StepProgram::of(g, node), true};
    FoldRoute r = *settled;
    if (!ev.settings().reuse_unique)
        r.reuse = nullptr;
    if (!Interp::may_run_compiled(ev))
        r = FoldRoute{r.reuse, nullptr, false};
    return r;
}

// Puts `v` where the accumulator is held between steps. Made anew in its place (a move cannot
// fail): most often the step took the last accumulator, and the place holds nothing to
// assign over.
void place(Value& at, Value&& v) {
    std::destroy_at(&at);
    std::construct_at(&at, std::move(v));
}

// One meeting's loop as it runs. Each part answers none to go on, else the loop's answer;
// a loop that ends before a step (the driver's end, the guard) is `done`.
struct FoldSteps {
    Evaluator& ev;
    const Graph& g;
    NodeId node;
    const Op::Fold& op;
    std::string_view header;
    ReadSet& reads;
    const Value* driver;
    std::optional<std::uint64_t> length;
    std::int64_t cap;
    History* hist;
    const RecordRow& record;
    FoldRoute route;
    FoldMeeting* meeting;
    Frame::Fold& frame;
    std::optional<StepProgram::Loop>& loop;
    bool done = false;

    // Before step i, in the order every route checks: the cancel flag, the open results of
    // the last step, the driver's end; then, `acc` in the frame, the element, the guard, the cap.
    std::optional<EvalResult> enter(std::uint64_t i, const Value& acc) {
        if (ev.cancelled_now())
            return EvalResult::cancelled();
        Interp::work(ev).open_results.clear();
        if (loop)
            loop->next_step();
        if (length && i == *length) {
            done = true;
            return std::nullopt;
        }
        if (&acc != &frame.acc)
            frame.acc = acc;
        if (const Value::Range* range = driver ? driver->if_range() : nullptr)
            frame.elem.emplace(Value::integer(static_cast<std::int64_t>(static_cast<std::uint64_t>(range->start) + i)));
        else if (driver)
            frame.elem = driver_element(*driver, i);
        if (op.guard) {
            EvalResult test = evaluate(*op.guard, false);
            if (!test.is_value())
                return test;
            const bool* holds = test.value().if_bool();
            if (!holds)
                return EvalResult(fail("`" + std::string(header) + "`: the guard reads a Bool, got " +
                                    test.value().type_name()));
            if (!*holds) {
                done = true;
                return std::nullopt;
            }
        }
        if (i == static_cast<std::uint64_t>(cap))
            return fold_cap_failure(header, cap);
        return std::nullopt;
    }
    EvalResult evaluate(NodeId root, bool take) {
        if (!loop)
            return Interp::child(ev, g, root, reads);
        StepProgram::Loop::Active active(*loop);
        return route.program->run(ev, g, root, reads, take);
    }
    // The step, under its in-place plan; back to the plan of the fold whose step this fold
    // sits in, if any, after it: the rest of that step may still take in place.
    EvalResult step() {
        Work& work = Interp::work(ev);
        const ReusePlan* around = std::exchange(work.reuse, route.reuse);
        EvalResult r = evaluate(op.step, true);
        work.reuse = around;
        return r;
    }
    // Step i's answer `v` in a `fold`'s history.
    std::optional<EvalResult> recorded(std::uint64_t i, const Value& v) {
        if (!hist)
            return std::nullopt;
        const std::uint64_t bound = Interp::limits(ev).history_limit;
        if (hist->is_list) {
            if (!v.is(Value::Kind::List))
                return EvalResult(fail("`fold`: the accumulator's shape and fiber are invariant (R:fold-header) — the "
                                    "seed is a List and step " +
                                    std::to_string(i + 1) + " answered " + v.type_name()));
            hist->bytes = checked::saturating_add(hist->bytes, bytes_of(v));
            if (hist->bytes > bound)
                return fold_history_failure(bound, i + 1);
            hist->uncounted = checked::saturating_add(hist->uncounted, bytes_of(v, true));
            // The history's own slots are not counted until it is a List; while it grows,
            // its old and new room are held at once.
            const std::uint64_t slots = 3 * (hist->items.size() + 1) * sizeof(Value);
            if (auto refused = glimmer::budget::refuse(checked::saturating_add(hist->uncounted, slots),
                                                       "`fold`: the history"))
                return EvalResult(fail(std::move(*refused)));
            hist->items.push_back(v);
            return std::nullopt;
        }
        auto row = row_of(v, hist->scratch, hist->int_elem, hist->real_elem);
        if (!row.ok())
            return EvalResult(fail(std::move(row).error()));
        if (!(*row->elem == hist->elem) || *row->shape != hist->shape)
            return EvalResult(fail("`fold`: the accumulator's shape and fiber are invariant (R:fold-header) — the seed "
                                "is " +
                                row_str(hist->elem, hist->shape) + " and step " + std::to_string(i + 1) +
                                " answered " + row_str(*row->elem, *row->shape)));
        if (auto refused = append_rows(*hist, row->data, row->size, 1, i + 1, bound))
            return EvalResult(std::move(*refused));
        return std::nullopt;
    }
    // At step 1, the rest of the loop run by a compiled plan or a chain when one takes it,
    // `acc` as it hands it back; the loop goes on at step `i` unless `done`.
    std::optional<EvalResult> compiled(std::uint64_t& i, Value& acc) {
        Value taken = std::move(acc);
        auto ran = run_compiled_fold(ev, g, node, driver, length, cap, i, taken, reads, record);
        // No plan takes the steps of this fold: the next meeting does not ask again.
        if (!ran && meeting)
            meeting->route->compiled = false;
        if (ran && ran->ended)
            return std::move(*ran->ended);
        place(acc, ran ? std::move(ran->acc) : std::move(taken));
        done = ran && ran->finished;
        i = ran ? ran->next : i;
        return std::nullopt;
    }

    // The step's own loop: the frame holds the accumulator between steps when the step may
    // change it in place (through a call that takes it, or as the program's rebuilt List);
    // else the loop keeps it, and the frame a copy at each step.
    EvalResult stepped(Value init) {
        Value kept;
        Value& acc = route.reuse || loop ? frame.acc : kept;
        acc = std::move(init);
        for (std::uint64_t i = 0;; ++i) {
            if (i == 1 && route.compiled)
                if (auto ended = compiled(i, acc))
                    return std::move(*ended);
            if (!done)
                if (auto ended = enter(i, acc))
                    return std::move(*ended);
            if (done)
                break;
            EvalResult next = step();
            if (!next.is_value())
                return next;
            if (auto ended = recorded(i, next.value()))
                return std::move(*ended);
            place(acc, std::move(next).take_value());
        }
        return std::move(acc);
    }
};

} // namespace

EvalResult Interp::compute_fold(Evaluator& ev, const Graph& g, NodeId node, ReadSet& reads) {
    const Op::Fold& op = *g.node(node).as<Op::Fold>();
    const std::string_view header = op.kind == FoldKind::Fold ? "fold" : "reduce";
    // A fold met inside a loop is met at each of its steps: what the last meeting settled is kept.
    const bool inside = !work(ev).frames.empty();
    FoldMeeting* meeting = inside ? &meeting_of(ev, node) : nullptr;
    const bool init_closed = !g.open_depth(op.init), driver_closed = op.driver && !g.open_depth(*op.driver),
               cap_closed = !g.open_depth(op.max_iter);
    const bool keeps =
        meeting && (init_closed || driver_closed || cap_closed) && may_run_compiled(ev) && !keep_literals(ev);
    const bool kept = keeps && meeting->call == work(ev).outermost_calls;
    if (kept) {
        reads.merge(meeting->reads);
        ++outputs(ev).stats.headers_kept;
    }
    // Each part in the header's order, kept or evaluated; a closed part's reads kept with it.
    ReadSet closed_reads;
    auto part = [&](NodeId n, bool closed) {
        EvalResult r = Interp::child(ev, g, n, closed ? closed_reads : reads);
        if (closed)
            reads.merge(closed_reads);
        return r;
    };
    EvalResult init = kept && init_closed ? EvalResult(meeting->init) : part(op.init, meeting && init_closed);
    if (!init.is_value())
        return init;
    Value init_value = std::move(init).take_value();
    // A kept driver is read where the meeting keeps it: nothing writes a meeting's header
    // while a meeting that took it runs, both being in the same outermost call.
    std::optional<Value> driver_read;
    const Value* driver = kept && driver_closed ? &*meeting->driver : nullptr;
    if (!driver && op.driver) {
        EvalResult d = part(*op.driver, meeting && driver_closed);
        if (!d.is_value())
            return d;
        driver = &driver_read.emplace(std::move(d).take_value());
    }
    EvalResult cap_r = kept && cap_closed ? EvalResult(Value::integer(meeting->cap))
                                          : part(op.max_iter, meeting && cap_closed);
    if (!cap_r.is_value())
        return cap_r;
    const std::int64_t* c = cap_r.value().if_int();
    if (!c || *c < 0)
        return fail("`" + std::string(header) + "`: `max_iter` is a non-negative Int, got " + cap_r.value().type_name());
    const std::int64_t cap = *c;
    std::optional<std::uint64_t> length;
    if (driver) {
        auto n = driver_length(header, *driver);
        if (!n.ok())
            return fail(std::move(n).error());
        length = *n;
    }

    // Only a `fold` keeps a history: a `reduce` sets none up.
    std::unique_ptr<History> hist;
    if (op.kind == FoldKind::Fold) {
        hist = std::make_unique<History>();
        if (init_value.is(Value::Kind::List)) {
            hist->is_list = true;
            hist->items.push_back(init_value);
            hist->bytes = bytes_of(init_value);
            hist->uncounted = bytes_of(init_value, true);
        } else {
            auto row = row_of(init_value, hist->scratch, hist->int_elem, hist->real_elem);
            if (!row.ok())
                return fail(std::move(row).error());
            hist->elem = *row->elem;
            hist->shape = *row->shape;
            hist->row_size = row->size;
            hist->numbers.assign(row->data, row->data + row->size);
            hist->rows = 1;
        }
    }

    FoldRoute route = route_of(ev, g, node, op, meeting);
    // A loop of a few steps inside another loop is met at each of that loop's steps, and
    // compiling it each time costs more than its steps: it runs as the step's program,
    // settled once for every time the fold is met. A `fold` of Lists runs no compiled plan.
    if ((length && *length <= FEW_STEPS && inside) || (hist && hist->is_list))
        route.compiled = false;
    RecordRow record;
    if (hist)
        record = [&](const double* rows, std::size_t width, std::size_t n,
                     std::uint64_t step) -> std::optional<EvalError> {
            return append_rows(*hist, rows, width, n, step, limits(ev).history_limit);
        };
    // Every part of the header was a value the set-up took: the next meeting in this call
    // takes the closed ones as they are.
    if (keeps && !kept) {
        meeting->call = work(ev).outermost_calls;
        if (init_closed)
            meeting->init = init_value;
        if (driver_closed)
            meeting->driver = driver_read;
        meeting->cap = cap;
        meeting->reads = std::move(closed_reads);
    }
    struct Restore {
        StepNodes*& step;
        StepNodes* was;
        ~Restore() { step = was; }
    } restore{work(ev).step, work(ev).step};
    LoopFrame guard(ev, op.depth, true);
    // The frame is written in place: its entry outlives the loop, and a loop the step
    // evaluates at the same depth puts it back as it found it, a fold frame in the same room.
    Frame::Fold& frame = std::get<Frame::Fold>(work(ev).frames.at(op.depth).v);
    std::optional<StepProgram::Loop> loop;
    if (route.program && route.program->running())
        work(ev).step = nullptr; // the running program's slots are its own step's, not this loop's
    else if (route.program)
        loop.emplace(ev, *route.program, frame);
    FoldSteps steps{ev, g, node, op, header, reads, driver, length, cap, hist.get(), record, route, meeting, frame, loop};
    EvalResult last = steps.stepped(std::move(init_value));
    if (!hist || !last.is_value())
        return last;
    if (hist->is_list)
        return Value::list(std::move(hist->items));
    ArrayData out;
    out.elem = hist->elem;
    out.shape = std::move(hist->shape);
    out.shape.insert(out.shape.begin(), hist->rows);
    out.data = std::move(hist->numbers);
    return Value::array(std::move(out));
}

} // namespace glimmer::eval
