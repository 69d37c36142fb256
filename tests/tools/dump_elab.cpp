// The elab stage: gathers a document with its uses and elaborates it into a fresh graph,
// then prints, in a stable text form, the diagnostics (gathering's, then elaboration's),
// every node of the graph, the symbols, the agents, the seeding order and the loads.
// The document's directory is written as "<dir>" so that outputs do not depend on where
// the repository stands. A last line says whether elaborating the same workspace again
// into the same graph added nodes or changed the result; it must always read "unchanged".
#include <string>

#include "elab/elaborate.h"
#include "elab/gather.h"
#include "elab/graph.h"
#include "tests/tools/stages.h"
#include "value/elem.h"

namespace glimmer::dump {

namespace {

// The table is indexed by the numeric value of the operator, so its order must be that of BinOp. A
// value past the 14 entries gives "?", while an operator inserted in the middle of the enum would
// shift the texts after it.
const char* bin_text(BinOp op) {
    static const char* TEXT[] = {"+", "-", "*", "/", "^", "@", "==", "!=", "<", "<=", ">", ">=", "and", "or"};
    auto i = static_cast<std::size_t>(op);
    return i < std::size(TEXT) ? TEXT[i] : "?";
}

// Nodes 3 and 5 give "3, 5" and an empty list gives nothing, so the caller supplies the brackets.
std::string ids(const std::vector<NodeId>& xs) {
    std::string out;
    for (std::size_t i = 0; i < xs.size(); ++i) {
        if (i)
            out += ", ";
        out += std::to_string(xs[i]);
    }
    return out;
}

// The dash keeps an absent node apart from node 0, which is a valid id.
std::string opt(const std::optional<NodeId>& x) {
    return x ? std::to_string(*x) : std::string("-");
}

std::string op_text(const Op& op) {
    // The return type is spelled out because some branches return a literal and others a
    // std::string. An operation without a branch of its own falls through to "Invalid" at the end,
    // so a new one compiles without being shown properly until it gets a branch.
    return op.visit([](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Op::Int>)
            return "Int " + std::to_string(x.value);
        else if constexpr (std::is_same_v<T, Op::Real>)
            return "Real " + value::debug_f64(x.value);
        else if constexpr (std::is_same_v<T, Op::Bool>)
            return std::string("Bool ") + (x.value ? "true" : "false");
        else if constexpr (std::is_same_v<T, Op::None>)
            return "None";
        else if constexpr (std::is_same_v<T, Op::Str>)
            return "Str " + value::debug_str(x.text);
        else if constexpr (std::is_same_v<T, Op::Port>)
            return "Port " + x.name;
        else if constexpr (std::is_same_v<T, Op::List>)
            return "List [" + ids(x.items) + "]";
        else if constexpr (std::is_same_v<T, Op::Map>) {
            // Keys and values are parallel lists: values[i] belongs to keys[i], and the loop
            // relies on there being a value for each key.
            std::string out = "Map {";
            for (std::size_t i = 0; i < x.keys.size(); ++i)
                out += (i ? ", " : "") + x.keys[i] + ": " + std::to_string(x.values[i]);
            return out + "}";
        } else if constexpr (std::is_same_v<T, Op::Neg>)
            return "Neg " + std::to_string(x.operand);
        else if constexpr (std::is_same_v<T, Op::Not>)
            return "Not " + std::to_string(x.operand);
        else if constexpr (std::is_same_v<T, Op::Bin>)
            return std::string("Bin ") + bin_text(x.op) + " " + std::to_string(x.lhs) + " " +
                   std::to_string(x.rhs);
        else if constexpr (std::is_same_v<T, Op::Range>)
            return "Range " + std::to_string(x.lo) + (x.inclusive ? "..=" : "..") + std::to_string(x.hi);
        else if constexpr (std::is_same_v<T, Op::If>)
            return "If " + std::to_string(x.cond) + " then " + std::to_string(x.then) + " else " +
                   std::to_string(x.else_);
        else if constexpr (std::is_same_v<T, Op::Call>)
            return "Call " + x.name + "(" + ids(x.args) + ")";
        else if constexpr (std::is_same_v<T, Op::Subscript>) {
            std::string out = "Subscript " + std::to_string(x.base) + "[";
            for (std::size_t i = 0; i < x.sels.size(); ++i) {
                out += i ? ", " : "";
                // An index is written as one number and a range with its dots, leaving out a bound
                // that is not set. A range with only an upper bound of 7 reads "..7", or "..=7"
                // when inclusive.
                if (const auto* ix = std::get_if<SelOp::Index>(&x.sels[i].v)) {
                    out += std::to_string(ix->at);
                } else {
                    // std::get throws if the selector is neither an index nor a range, so a
                    // further kind of selector needs a branch before this.
                    const auto& r = std::get<SelOp::Range>(x.sels[i].v);
                    out += (r.lo ? std::to_string(*r.lo) : "") + (r.inclusive ? "..=" : "..") +
                           (r.hi ? std::to_string(*r.hi) : "");
                }
            }
            return out + "]";
        } else if constexpr (std::is_same_v<T, Op::View>) {
            std::string out = "View " + x.name + "(" + ids(x.args) + ") {";
            for (std::size_t i = 0; i < x.config.size(); ++i)
                out += (i ? ", " : "") + x.config[i].first + ": " + std::to_string(x.config[i].second);
            return out + "} with [" + ids(x.payload) + "]";
        } else if constexpr (std::is_same_v<T, Op::Absent>)
            return "Absent";
        else if constexpr (std::is_same_v<T, Op::SlotRead>) {
            // Indexed by the numeric value of the tag, so the four texts must stay in the order of
            // the enum, and a new tag needs its text here.
            static const char* KIND[] = {"acc", "elem", "coord", "item"};
            return std::string("SlotRead ") + KIND[static_cast<int>(x.kind.tag)] + " " +
                   std::to_string(x.kind.index) + " depth " + std::to_string(x.depth);
        } else if constexpr (std::is_same_v<T, Op::Fold>)
            return std::string(x.kind == FoldKind::Fold ? "Fold" : "Reduce") + " depth " +
                   std::to_string(x.depth) + " init " + std::to_string(x.init) + " driver " + opt(x.driver) +
                   " guard " + opt(x.guard) + " step " + std::to_string(x.step) + " max_iter " +
                   std::to_string(x.max_iter);
        else if constexpr (std::is_same_v<T, Op::For>) {
            // Binders follow in their own order, so one whole binder and one of two coordinates
            // end the line with "binders whole coords 2".
            std::string out = "For depth " + std::to_string(x.depth) + " coll " + std::to_string(x.coll) +
                              " body " + std::to_string(x.body) + " binders";
            for (const BinderShape& b : x.binders)
                out += b.tag == BinderShape::Tag::Whole ? " whole" : " coords " + std::to_string(b.count);
            return out;
        } else if constexpr (std::is_same_v<T, Op::Mark>)
            return "Mark " + std::to_string(x.serial);
        else if constexpr (std::is_same_v<T, Op::State>)
            return "State serial " + std::to_string(x.serial) + " depth " + std::to_string(x.depth) +
                   " init " + std::to_string(x.init);
        else
            return "Invalid";
    });
}

// Writes the stable text form to `out` a stretch at a time, with the document's directory
// written as "<dir>": a large document's text is never held whole.
class Writer {
public:
    // The stream is held by reference and written to by the destructor, so it must outlive the
    // writer.
    Writer(std::ostream& out, std::string dir) : out_(out), dir_(std::move(dir)) {}
    // A copy would carry the same unwritten text and put it out a second time when destroyed.
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    // Text short of a full stretch waits in the buffer, so the end of the dump goes out here.
    ~Writer() { flush(); }

    // One line, given without its newline.
    void line(std::string text) {
        // The directory is replaced while the line is still whole. Doing it on the buffer at each
        // flush would need care for text already replaced; here each line is searched once, before
        // it joins the buffer.
        replace_all(text, dir_, "<dir>");
        buf_ += text;
        buf_ += '\n';
        if (buf_.size() >= STRETCH)
            flush();
    }
    void flush() {
        // Hands the text to the stream without flushing the stream itself, which is left to its
        // owner.
        out_ << buf_;
        buf_.clear();
    }

private:
    // 65536 bytes. The buffer can grow past this by part of a line, since the size is checked only
    // after a whole line is added.
    static constexpr std::size_t STRETCH = 1 << 16;
    std::ostream& out_;
    std::string dir_;
    std::string buf_;
};

// The sections come in a fixed order and their headings are written even when nothing follows, so
// an empty section still shows in a comparison of outputs. Within a section the order is that of
// the lists themselves; nothing is sorted, so a change of order shows as well.
void write_elaborated(const Workspace& ws, const Elaborated& e, const Graph& g, Writer& w) {
    w.line("diagnostics:");
    for (const Diag& d : ws.diags)
        w.line("  line " + std::to_string(d.line) + ": " + printable(d.msg));
    for (const Diag& d : e.diags)
        w.line("  line " + std::to_string(d.line) + ": " + printable(d.msg));
    w.line("nodes:");
    // A node's id is its position in the graph, so the numbers inside one node's text can be
    // looked up at the start of the other lines.
    for (std::size_t i = 0; i < g.size(); ++i)
        w.line("  " + std::to_string(i) + " " + printable(op_text(g.node(static_cast<NodeId>(i)))));
    w.line("symbols:");
    for (const Symbol& s : e.symbols) {
        // The order of the tests matters. The one for a missing port comes first because the state
        // test reads through s.port, and the synthetic test comes before it so that a load is not
        // shown as a port or state.
        std::string kind = !s.port                   ? "binding"
                           : Symbol::is_synthetic(s) ? "load"
                           : s.port->state           ? "state"
                                                     : "port";
        std::string text = "  " + printable(s.name) + " " + kind + " line " + std::to_string(s.line) +
                           " node " + std::to_string(s.node);
        // A plain binding has no port and so no initial node to show.
        if (s.port)
            text += " init " + std::to_string(s.port->init);
        w.line(std::move(text));
    }
    w.line("agents:");
    for (const AgentDef& a : e.agents) {
        std::string text = "  line " + std::to_string(a.line) + " identity " + printable(a.identity) +
                           " period " + std::to_string(a.period) + " guard " + opt(a.guard) + " writes";
        for (const auto& [name, node] : a.writes)
            text += " " + printable(name) + "=" + std::to_string(node);
        w.line(std::move(text));
    }
    // All names share one line, in the order elaboration gave them, because that order is what is
    // being shown.
    std::string seeding = "seeding:";
    for (const std::string& n : e.names)
        seeding += " " + printable(n);
    w.line(std::move(seeding));
    w.line("loads:");
    for (const LoadDecl& l : e.loads)
        w.line("  " + printable(l.path) + " as " + printable(l.name));
}

} // namespace

// Elaborates twice into one graph and compares. The first result is written before the second pass
// starts, so the nodes listed are those of the first pass alone, and only the last line depends on
// the second.
void elab(std::string_view path, std::string_view text, std::ostream& out) {
    Graph g;
    Workspace ws = graph::gather(std::string(path), text);
    Elaborated first = graph::elaborate(ws, g);
    // Reads the first document of the workspace, so gathering must have left at least one there.
    Writer w(out, ws.docs.front().dir.string());
    write_elaborated(ws, first, g, w);
    // Taken before the second pass, which works on the same graph and could add to it.
    std::size_t nodes = g.size();

    Elaborated second = graph::elaborate(ws, g);
    // Both tests are needed: a second pass could return an equal result and still leave extra
    // nodes behind, or add none and return something different.
    w.line((second == first && g.size() == nodes) ? "reload: unchanged" : "reload: CHANGED");
}

} // namespace glimmer::dump
