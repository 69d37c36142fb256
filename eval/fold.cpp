// Folds: `fold` and `reduce` repeat a step on an accumulator from a seed, over a driver's
// elements and while a guard holds, within the header's `max_iter`. `reduce` answers the last
// accumulator; `fold` the seed and every step's accumulator stacked into one array (or List).
//
// Sections: rows; the driver; the history; the loop.
#include <algorithm>
#include <limits>

#include "base/checked.h"
#include "elab/graph.h"
#include "eval/compiled/fold_chains.h"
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

// Element i of the driver, counted from the start of its leading axis. An array of rank 2
// or more yields its slice at that leading position, every other axis whole.
Value driver_element(const Value& d, std::uint64_t i) {
    if (const auto* r = d.if_range())
        return Value::integer(static_cast<std::int64_t>(static_cast<std::uint64_t>(r->start) + i));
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

} // namespace

// What a fold node keeps from one meeting to the next while loops around it meet it again
// and again (a fold in another loop's step). Its plans are the node's own, the same at every
// meeting. A header that reads no loop's frame reads only memos that stay current for the rest
// of the outermost call: its values are kept for that call alone, and only when every part was
// a value and the loop's set-up took them, so that a later meeting that takes them answers
// what evaluating them again would (a memo hit neither counts nor charges anything, and a
// literal is counted once).
struct FoldMeeting {
    bool planned = false;
    bool header_closed = false; // init, driver and max_iter read no frame
    bool chainless = false;     // no chain takes its step
    std::optional<const ReusePlan*> reuse; // none until first made
    std::optional<StepProgram*> program;
    // The header as met in outermost call `call` (0: none kept), and what reading it read.
    std::uint64_t call = 0;
    Value init;
    std::optional<Value> driver;
    std::int64_t cap = 0;
    std::optional<std::uint64_t> length;
    ReadSet reads;
};

namespace {

// A plan made once for the fold: kept at the first meeting, taken from it at the next ones;
// made each time where the fold is not met inside a loop (`kept` null).
template <class T, class Make> T remembered(std::optional<T>* kept, Make make) {
    if (!kept)
        return make();
    if (!*kept)
        *kept = make();
    return **kept;
}

FoldMeeting& meeting_of(Evaluator& ev, const Graph& g, NodeId node, const Op::Fold& op) {
    auto& all = Interp::work(ev).fold_meetings;
    const std::shared_ptr<FoldMeeting>* held = all.find(node);
    if (!held)
        held = &all.set(node, std::make_shared<FoldMeeting>());
    FoldMeeting& m = **held;
    if (!m.planned) {
        m.planned = true;
        m.header_closed = !g.open_depth(op.init) && !(op.driver && g.open_depth(*op.driver)) && !g.open_depth(op.max_iter);
    }
    return m;
}

} // namespace

EvalResult Interp::compute_fold(Evaluator& ev, const Graph& g, NodeId node, ReadSet& reads) {
    const Op::Fold& op = *g.node(node).as<Op::Fold>();
    const std::string_view header = op.kind == FoldKind::Fold ? "fold" : "reduce";
    // A fold met inside a loop is met at each of its steps: what the last meeting settled is kept.
    const bool inside = !work(ev).frames.empty();
    FoldMeeting* meeting = inside ? &meeting_of(ev, g, node, op) : nullptr;
    const bool keeps = meeting && meeting->header_closed && may_run_compiled(ev) && !keep_literals(ev);
    const bool kept = keeps && meeting->call == work(ev).outermost_calls;

    // A kept seed is copied into place, not assigned over an empty value.
    Value init_value = kept ? Value(meeting->init) : Value();
    // A kept driver is read where the meeting keeps it: nothing writes a meeting's header
    // while a meeting that took it runs, both being in the same outermost call.
    std::optional<Value> driver_read;
    const Value* driver = nullptr;
    std::int64_t cap = 0;
    std::optional<std::uint64_t> length;
    ReadSet header_reads;
    if (kept) {
        if (meeting->driver)
            driver = &*meeting->driver;
        cap = meeting->cap;
        length = meeting->length;
        if (!meeting->reads.empty())
            reads.merge(meeting->reads);
        ++outputs(ev).stats.headers_kept;
    } else {
        EvalResult init = Interp::child(ev, g, op.init, header_reads);
        if (!init.is_value()) {
            reads.merge(header_reads);
            return init;
        }
        if (op.driver) {
            EvalResult d = Interp::child(ev, g, *op.driver, header_reads);
            if (!d.is_value()) {
                reads.merge(header_reads);
                return d;
            }
            driver = &driver_read.emplace(std::move(d).take_value());
        }
        EvalResult cap_r = Interp::child(ev, g, op.max_iter, header_reads);
        reads.merge(header_reads);
        if (!cap_r.is_value())
            return cap_r;
        const std::int64_t* c = cap_r.value().if_int();
        if (!c || *c < 0)
            return fail("`" + std::string(header) + "`: `max_iter` is a non-negative Int, got " + cap_r.value().type_name());
        cap = *c;
        if (driver) {
            auto n = driver_length(header, *driver);
            if (!n.ok())
                return fail(std::move(n).error());
            length = *n;
        }
        init_value = std::move(init).take_value();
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
    const bool history_list = hist && hist->is_list;

    // After the first step, the rest of the loop may run compiled (eval/compiled/fold_program.h);
    // a text, a series or a List the step grows may grow in place (eval/compiled/fold_chains.h).
    // A loop of a few steps inside another loop is met at each of that loop's steps, and
    // compiling it each time costs more than its steps: it runs as the step's program,
    // settled once for every time the fold is met.
    const bool few_steps = length && *length <= FEW_STEPS && inside;
    const bool compiles = may_run_compiled(ev) && !few_steps;
    FoldChains chains = compiles && !(meeting && meeting->chainless) ? FoldChains::of(g, node) : FoldChains{};
    const bool chained_any = chains.any();
    if (meeting && compiles && !chained_any)
        meeting->chainless = true;
    std::optional<TextChain>& text = chains.text;
    std::optional<SeriesChain>& series = chains.series;
    std::optional<ListChain>& list = chains.list;
    RecordRow record;
    if (hist)
        record = [&](const double* rows, std::size_t width, std::size_t n,
                     std::uint64_t step) -> std::optional<EvalError> {
            return append_rows(*hist, rows, width, n, step, limits(ev).history_limit);
        };

    // The step may change in place what the accumulator holds once (eval/reuse.h): the frame
    // is then its one holder while the step runs.
    const ReusePlan* reuse =
        ev.settings().reuse_unique && op.kind == FoldKind::Reduce
            ? remembered(meeting ? &meeting->reuse : nullptr, [&] { return reuse_plan(ev, g, node); })
            : nullptr;
    // The guard and the step the interpreter takes run as a program made once for the fold
    // (eval/compiled/step_program.h); not when the fold is met again inside its own step.
    StepProgram* program = may_run_compiled(ev) ? remembered(meeting ? &meeting->program : nullptr,
                                                             [&] { return step_program(ev, g, node); })
                                                : nullptr;
    // Every part of the header was a value the set-up took: the next meeting in this call
    // takes them as they are.
    if (keeps && !kept) {
        meeting->call = work(ev).outermost_calls;
        meeting->init = init_value;
        meeting->driver = driver_read;
        meeting->cap = cap;
        meeting->length = length;
        meeting->reads = std::move(header_reads);
    }
    std::optional<StepProgram::Loop> loop;
    StepNodes* const around = work(ev).step;
    struct Restore {
        StepNodes*& step;
        StepNodes* was;
        ~Restore() { step = was; }
    } restore{work(ev).step, around};
    if (program && program->running())
        work(ev).step = nullptr; // the running program would answer this loop's nodes from its own step
    else if (program)
        loop.emplace(ev, *program);
    auto evaluate = [&](NodeId root, bool take) {
        if (!loop)
            return Interp::child(ev, g, root, reads);
        StepProgram::Loop::Active active(*loop);
        return program->run(ev, g, root, reads, take);
    };
    // The frame holds the accumulator alone while the step runs when the step may change it
    // in place: through a call that takes it, or as the program's rebuilt List.
    const bool alone = reuse || loop;
    // Where no chain reads the accumulator between steps, a step's answer is written into
    // the frame and stays there for the next step, rather than moved out and back in.
    const bool stays = alone && !chained_any;
    bool framed = false; // the accumulator is the frame's, not `acc`
    LoopFrame guard(ev, op.depth, true);
    // The frame is written in place: its entry outlives the loop, and a loop the step
    // evaluates at the same depth puts it back as it found it, a fold frame in the same room.
    Frame::Fold& frame = std::get<Frame::Fold>(work(ev).frames.at(op.depth).v);
    if (loop)
        loop->framed(frame);
    const Value::Range* range = driver ? driver->if_range() : nullptr;
    // The step past the driver's last element; without a driver, one no loop reaches (the
    // cap, an Int, ends it first).
    const std::uint64_t end = length ? *length : std::numeric_limits<std::uint64_t>::max();
    Value acc;
    if (stays) {
        frame.acc = std::move(init_value);
        framed = true;
    } else {
        acc = std::move(init_value);
    }
    for (std::uint64_t i = 0;; ++i) {
        if (i == 1 && !history_list && compiles) {
            if (framed) {
                acc = std::move(frame.acc);
                framed = false;
            }
            auto ran = run_compiled_fold(ev, g, node, driver, length, cap, i, acc, reads, record, chains);
            if (ran && ran->ended)
                return std::move(*ran->ended);
            if (ran) {
                acc = std::move(ran->acc);
                if (ran->finished)
                    break;
                i = ran->next;
            }
        }
        if (ev.cancelled_now())
            return EvalResult::cancelled();
        work(ev).open_results.clear();
        if (loop)
            loop->next_step();
        if (i == end)
            break;
        // A text, a series or a List the step grows is held by the loop alone, not by the frame.
        bool joins = false;
        bool grows = false;
        bool lists = false;
        if (chained_any) {
            joins = text && text->takes(acc);
            grows = series && series->takes(acc);
            lists = list && list->takes(acc);
        }
        const bool chain_holds = joins || grows || lists;
        Frame::Fold& f = frame;
        if (chain_holds) {
            // Once none, it stays none while the chain holds the accumulator.
            if (!f.acc.is(Value::Kind::None))
                f.acc = Value::none();
        } else if (framed)
            ; // the last step left it there
        else if (alone)
            f.acc = std::move(acc);
        else
            f.acc = acc;
        if (range)
            f.elem.emplace(Value::integer(static_cast<std::int64_t>(static_cast<std::uint64_t>(range->start) + i)));
        else if (driver)
            f.elem = driver_element(*driver, i);
        if (op.guard) {
            EvalResult test = evaluate(*op.guard, false);
            if (!test.is_value())
                return test;
            const bool* holds = test.value().if_bool();
            if (!holds)
                return fail("`" + std::string(header) + "`: the guard reads a Bool, got " + test.value().type_name());
            if (!*holds) {
                if (alone && !chain_holds) {
                    acc = std::move(frame.acc);
                    framed = false;
                }
                break;
            }
        }
        if (i == static_cast<std::uint64_t>(cap))
            return fold_cap_failure(header, cap);
        std::optional<EvalResult> chained;
        if (joins)
            chained = text->step(ev, g, acc, reads);
        else if (grows)
            chained = series->step(ev, g, std::move(acc), reads);
        else if (lists)
            chained = list->step(ev, g, acc, reads);
        if (!chained && (joins || lists)) {
            // A step the chain leaves to the interpreter reads the accumulator from its frame.
            acc = joins ? text->value(std::move(acc)) : list->value(std::move(acc));
            frame.acc = alone ? std::move(acc) : acc;
        }
        auto step_taken = [&] {
            // Back to the plan of the fold whose step this fold sits in, if any: the rest of
            // that step may still take in place.
            const ReusePlan* around = work(ev).reuse;
            work(ev).reuse = reuse;
            EvalResult r = evaluate(op.step, true);
            work(ev).reuse = around;
            return r;
        };
        EvalResult next = chained ? std::move(*chained) : step_taken();
        if (!next.is_value())
            return next;
        if (hist) {
            const Value& v = next.value();
            if (hist->is_list) {
                if (!v.is(Value::Kind::List))
                    return fail("`fold`: the accumulator's shape and fiber are invariant (R:fold-header) — the seed is "
                                "a List and step " +
                                std::to_string(i + 1) + " answered " + v.type_name());
                hist->bytes = checked::saturating_add(hist->bytes, bytes_of(v));
                if (hist->bytes > limits(ev).history_limit)
                    return fold_history_failure(limits(ev).history_limit, i + 1);
                hist->uncounted = checked::saturating_add(hist->uncounted, bytes_of(v, true));
                // The history's own slots are not counted until it is a List; while it grows,
                // its old and new room are held at once.
                const std::uint64_t slots = 3 * (hist->items.size() + 1) * sizeof(Value);
                if (auto refused = glimmer::budget::refuse(checked::saturating_add(hist->uncounted, slots),
                                                           "`fold`: the history"))
                    return fail(std::move(*refused));
                hist->items.push_back(v);
            } else {
                auto row = row_of(v, hist->scratch, hist->int_elem, hist->real_elem);
                if (!row.ok())
                    return fail(std::move(row).error());
                if (!(*row->elem == hist->elem) || *row->shape != hist->shape)
                    return fail("`fold`: the accumulator's shape and fiber are invariant (R:fold-header) — the seed "
                                "is " +
                                row_str(hist->elem, hist->shape) + " and step " + std::to_string(i + 1) +
                                " answered " + row_str(*row->elem, *row->shape));
                if (auto refused =
                        append_rows(*hist, row->data, row->size, 1, i + 1, limits(ev).history_limit))
                    return std::move(*refused);
            }
        }
        if (stays) {
            // Made anew in its place (a move cannot fail): most often the step took the last
            // accumulator, and the frame holds nothing to assign over.
            Value& held = frame.acc;
            std::destroy_at(&held);
            std::construct_at(&held, std::move(next).take_value());
            framed = true;
        } else {
            acc = std::move(next).take_value();
        }
    }
    Value& last = framed ? frame.acc : acc;
    if (op.kind == FoldKind::Reduce) {
        if (text)
            return text->value(std::move(last));
        if (series && series->takes(last))
            return series->value(std::move(last));
        if (list)
            return list->value(std::move(last));
        return std::move(last);
    }
    if (hist->is_list)
        return Value::list(std::move(hist->items));
    ArrayData out;
    out.elem = hist->elem;
    out.shape.reserve(hist->shape.size() + 1);
    out.shape.push_back(hist->rows);
    out.shape.insert(out.shape.end(), hist->shape.begin(), hist->shape.end());
    out.data = std::move(hist->numbers);
    return Value::array(std::move(out));
}

} // namespace glimmer::eval
