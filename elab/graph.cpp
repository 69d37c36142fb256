#include "elab/graph.h"

// Sections: hashing nodes; interning and open depths; reading a node's inputs.

#include <algorithm>
#include <atomic>
#include <functional>
#include <new>
#include <utility>

#include "base/heap.h"

namespace glimmer {
namespace {

// ---- Hashing nodes ------------------------------------------------------------------

struct Hasher {
    std::uint64_t h;

    void add(std::uint64_t x) {
        // One multiply-rotate round per word; `finish` spreads the bits.
        h = (std::rotl(h, 5) ^ x) * 0x9e3779b97f4a7c15ull;
    }
    void add(std::string_view s) {
        add(s.size());
        add(std::hash<std::string_view>{}(s));
    }
    void add(std::optional<NodeId> x) {
        add(x.has_value() ? 1u : 0u);
        if (x)
            add(std::uint64_t(*x));
    }
    void add_ids(const std::vector<NodeId>& xs) {
        add(xs.size());
        for (NodeId x : xs)
            add(std::uint64_t(x));
    }
    std::uint64_t finish() const {
        std::uint64_t z = h;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
};

using MaybeDepth = std::optional<std::uint64_t>;

// How many nodes past a found one are fetched ahead of their turn.
constexpr std::size_t HIT_PREFETCH = 8;

MaybeDepth shallower(MaybeDepth a, MaybeDepth b) {
    if (!a)
        return b;
    if (!b)
        return a;
    return std::min(*a, *b);
}

} // namespace

Op::Op() : v(Invalid{}) {}
Op::Op(Int x) : v(std::move(x)) {}
Op::Op(Real x) : v(std::move(x)) {}
Op::Op(Bool x) : v(std::move(x)) {}
Op::Op(None x) : v(std::move(x)) {}
Op::Op(Str x) : v(std::move(x)) {}
Op::Op(Port x) : v(std::move(x)) {}
Op::Op(List x) : v(std::move(x)) {}
Op::Op(Map x) : v(std::move(x)) {}
Op::Op(Neg x) : v(std::move(x)) {}
Op::Op(Not x) : v(std::move(x)) {}
Op::Op(Bin x) : v(std::move(x)) {}
Op::Op(Range x) : v(std::move(x)) {}
Op::Op(If x) : v(std::move(x)) {}
Op::Op(Call x) : v(std::move(x)) {}
Op::Op(Subscript x) : v(std::move(x)) {}
Op::Op(View x) : v(std::move(x)) {}
Op::Op(Absent x) : v(std::move(x)) {}
Op::Op(SlotRead x) : v(std::move(x)) {}
Op::Op(Fold x) : v(std::move(x)) {}
Op::Op(For x) : v(std::move(x)) {}
Op::Op(Mark x) : v(std::move(x)) {}
Op::Op(State x) : v(std::move(x)) {}
Op::Op(Invalid x) : v(std::move(x)) {}
Op::Op(const Op&) = default;
Op::Op(Op&&) noexcept = default;
Op& Op::operator=(const Op& other) {
    if (this != &other)
        *this = Op(other);
    return *this;
}
Op& Op::operator=(Op&&) noexcept = default;
Op::~Op() = default;

bool operator==(const Op& a, const Op& b) {
    return a.v == b.v;
}

std::uint64_t hash_op(const Op& op) {
    Hasher hs{op.v.index()};
    switch (op.tag()) {
    case Op::Tag::Int:
        hs.add(std::uint64_t(op.as<Op::Int>()->value));
        break;
    case Op::Tag::Real:
        hs.add(std::bit_cast<std::uint64_t>(op.as<Op::Real>()->value));
        break;
    case Op::Tag::Bool:
        hs.add(op.as<Op::Bool>()->value ? 1u : 0u);
        break;
    case Op::Tag::Str:
        hs.add(std::string_view(op.as<Op::Str>()->text));
        break;
    case Op::Tag::Port:
        hs.add(std::string_view(op.as<Op::Port>()->name));
        break;
    case Op::Tag::List:
        hs.add_ids(op.as<Op::List>()->items);
        break;
    case Op::Tag::Map: {
        const auto& x = *op.as<Op::Map>();
        hs.add(x.keys.size());
        for (const auto& k : x.keys)
            hs.add(std::string_view(k));
        hs.add_ids(x.values);
        break;
    }
    case Op::Tag::Neg:
        hs.add(std::uint64_t(op.as<Op::Neg>()->operand));
        break;
    case Op::Tag::Not:
        hs.add(std::uint64_t(op.as<Op::Not>()->operand));
        break;
    case Op::Tag::Bin: {
        const auto& x = *op.as<Op::Bin>();
        hs.add(std::uint64_t(static_cast<std::uint8_t>(x.op)));
        hs.add(std::uint64_t(x.lhs));
        hs.add(std::uint64_t(x.rhs));
        break;
    }
    case Op::Tag::Range: {
        const auto& x = *op.as<Op::Range>();
        hs.add(std::uint64_t(x.lo));
        hs.add(std::uint64_t(x.hi));
        hs.add(x.inclusive ? 1u : 0u);
        break;
    }
    case Op::Tag::If: {
        const auto& x = *op.as<Op::If>();
        hs.add(std::uint64_t(x.cond));
        hs.add(std::uint64_t(x.then));
        hs.add(std::uint64_t(x.else_));
        break;
    }
    case Op::Tag::Call: {
        const auto& x = *op.as<Op::Call>();
        hs.add(std::string_view(x.name));
        hs.add_ids(x.args);
        break;
    }
    case Op::Tag::Subscript: {
        const auto& x = *op.as<Op::Subscript>();
        hs.add(std::uint64_t(x.base));
        hs.add(x.sels.size());
        for (const SelOp& s : x.sels) {
            hs.add(s.v.index());
            if (const auto* ix = std::get_if<SelOp::Index>(&s.v)) {
                hs.add(std::uint64_t(ix->at));
            } else {
                const auto& r = std::get<SelOp::Range>(s.v);
                hs.add(r.lo);
                hs.add(r.hi);
                hs.add(r.inclusive ? 1u : 0u);
            }
        }
        break;
    }
    case Op::Tag::View: {
        const auto& x = *op.as<Op::View>();
        hs.add(std::string_view(x.name));
        hs.add_ids(x.args);
        hs.add(x.config.size());
        for (const auto& [k, id] : x.config) {
            hs.add(std::string_view(k));
            hs.add(std::uint64_t(id));
        }
        hs.add_ids(x.payload);
        break;
    }
    case Op::Tag::SlotRead: {
        const auto& x = *op.as<Op::SlotRead>();
        hs.add(std::uint64_t(x.kind.tag));
        hs.add(x.kind.index);
        hs.add(x.depth);
        break;
    }
    case Op::Tag::Fold: {
        const auto& x = *op.as<Op::Fold>();
        hs.add(std::uint64_t(x.kind));
        hs.add(x.depth);
        hs.add(std::uint64_t(x.init));
        hs.add(x.driver);
        hs.add(x.guard);
        hs.add(std::uint64_t(x.step));
        hs.add(std::uint64_t(x.max_iter));
        break;
    }
    case Op::Tag::For: {
        const auto& x = *op.as<Op::For>();
        hs.add(x.depth);
        hs.add(std::uint64_t(x.coll));
        hs.add(std::uint64_t(x.body));
        hs.add(x.binders.size());
        for (const BinderShape& b : x.binders) {
            hs.add(std::uint64_t(b.tag));
            hs.add(b.count);
        }
        break;
    }
    case Op::Tag::Mark:
        hs.add(op.as<Op::Mark>()->serial);
        break;
    case Op::Tag::State: {
        const auto& x = *op.as<Op::State>();
        hs.add(x.serial);
        hs.add(x.depth);
        hs.add(std::uint64_t(x.init));
        break;
    }
    // None, Absent and Invalid carry nothing but their tag.
    case Op::Tag::None:
    case Op::Tag::Absent:
    case Op::Tag::Invalid:
        break;
    }
    return hs.finish();
}

// ---- Interning and open depths ------------------------------------------------------

namespace {

// The shallowest header depth whose frame a new node reads, from its children's entries.
MaybeDepth derive_open_depth(const Op& op, const Graph& g) {
    MaybeDepth m;
    graph::for_each_child(op, [&](NodeId c) { m = shallower(m, g.open_depth(c)); });
    if (const auto* s = op.as<Op::SlotRead>())
        return s->depth;
    if (const auto* s = op.as<Op::State>())
        // A body-local state inside a header is keyed by every enclosing frame.
        return s->depth > 0 ? MaybeDepth(0) : m;
    // A header closes the reads of its own depth and of deeper ones.
    if (const auto* f = op.as<Op::Fold>())
        return m && *m < f->depth ? m : std::nullopt;
    if (const auto* f = op.as<Op::For>())
        return m && *m < f->depth ? m : std::nullopt;
    return m;
}

} // namespace

void Graph::grow(std::size_t count) {
    // A graph without its table (a copy of a snapshot, or one that gave its table up)
    // hashes its nodes once; one that holds it has every node's hash already.
    for (std::size_t id = hashes_.size(); id < size_; ++id)
        hashes_.push_back(static_cast<std::uint32_t>(hash_op(node(static_cast<NodeId>(id)))));
    slots_.reset(graph::TagSlots::capacity_for(count));
    for (std::size_t id = 0; id < size_; ++id)
        slots_.add(hashes_[id], static_cast<NodeId>(id));
}

Graph::InternTable Graph::take_intern_table() {
    return InternTable{lineage_, size_, std::exchange(slots_, {}), std::exchange(hashes_, {})};
}

bool Graph::adopt_intern_table(InternTable table) {
    // Nodes are only ever appended, so a graph of the lineage holds the same nodes at the
    // same ids up to the size the table was taken at; one that holds no more is indexed whole.
    if (table.lineage != lineage_ || table.size != size_ || table.hashes.size() != size_ ||
        table.slots.capacity() == 0 || !table.slots.fits(size_))
        return false;
    slots_ = std::move(table.slots);
    hashes_ = std::move(table.hashes);
    return true;
}

void Graph::reserve_more(std::size_t more) {
    std::size_t want = size_ + more;
    if (!slots_.fits(want))
        grow(want);
    if (want <= hashes_.capacity())
        return;
    // Still geometric, so that loads reserving a little more each time move hashes rarely.
    want = std::max(want, hashes_.capacity() * 2);
    heap::reserve_huge(hashes_, want);
    chunks_.reserve((want + CHUNK - 1) / CHUNK);
}

void Graph::append(Op op, std::optional<std::uint64_t> depth) {
    const std::size_t at = size_ & CHUNK_MASK;
    if (at == 0) {
        auto fresh = std::make_shared<Chunk>();
        heap::reserve_huge(fresh->ops, CHUNK);
        heap::reserve_huge(fresh->depths, CHUNK);
        chunks_.push_back(std::move(fresh));
    } else if (chunks_.back().use_count() > 1) {
        // A copy of this graph holds the chunk: it keeps what it saw, this graph a copy.
        auto own = std::make_shared<Chunk>();
        own->ops.reserve(CHUNK);
        own->depths.reserve(CHUNK);
        own->ops = chunks_.back()->ops;
        own->depths = chunks_.back()->depths;
        // Assignment may have sized the buffers to what they hold: room for the whole chunk.
        own->ops.reserve(CHUNK);
        own->depths.reserve(CHUNK);
        chunks_.back() = std::move(own);
    }
    Chunk& c = *chunks_.back();
    c.ops.push_back(std::move(op));
    c.depths.push_back(depth ? std::uint32_t(std::min<std::uint64_t>(*depth, CLOSED - 1)) : CLOSED);
    ++size_;
}

std::uint64_t Graph::next_lineage() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

std::shared_ptr<const Graph> Graph::snapshot() const {
    auto copy = std::make_shared<Graph>();
    copy->lineage_ = lineage_;
    copy->chunks_ = chunks_;
    copy->size_ = size_;
    copy->fibers_ = fibers_;
    copy->declared_ = declared_;
    copy->fiber_replacements_ = fiber_replacements_;
    return copy;
}

std::size_t Graph::shared_chunks(const Graph& other) const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < std::min(chunks_.size(), other.chunks_.size()); ++i)
        n += chunks_[i] == other.chunks_[i];
    return n;
}

NodeId Graph::intern(Op op) {
    // Reloading a document lowers its unchanged declarations in the order in which their
    // nodes were made, so the node asked for is most often the one after a node just found:
    // after the last one, or, when a node shared by many declarations (a constant) came
    // between, after the one before it. Those two places are compared first, which in a
    // large document spares a lookup in a table far larger than the cache, and the hash.
    // The graph holds no two equal nodes, so an equal node there is the one the table holds.
    for (std::size_t k = 0; k < next_.size(); ++k) {
        const NodeId at = next_[k];
        if (at < size_ && node(at) == op) {
            next_[k] = next_[0];
            next_[0] = at + 1;
            return at;
        }
    }
    if (!slots_.fits(size_ + 1))
        grow(std::max<std::size_t>(64, size_ * 2));
    auto hash = static_cast<std::uint32_t>(hash_op(op));
    std::size_t hole = 0;
    NodeId found = slots_.find(
        hash, [&](NodeId id) { return node(id) == op; }, hole);
    if (found != EMPTY) {
        // Reloading an unchanged document finds its nodes again in the order they were
        // made: fetch the ones a little further on before they are compared.
        if (std::size_t ahead = std::size_t(found) + HIT_PREFETCH; ahead < size_) {
            const char* at = reinterpret_cast<const char*>(&node(static_cast<NodeId>(ahead)));
            __builtin_prefetch(at);
            __builtin_prefetch(at + sizeof(Op) - 1);
        }
        next_[1] = next_[0];
        next_[0] = found + 1;
        return found;
    }
    // Ids are 32 bits; a graph this large has exhausted memory long before, so running
    // out of ids is reported the way running out of memory is.
    if (size_ >= EMPTY)
        throw std::bad_alloc();
    auto id = static_cast<NodeId>(size_);
    MaybeDepth depth = derive_open_depth(op, *this);
    append(std::move(op), depth);
    hashes_.push_back(hash);
    slots_.place(hole, hash, id);
    next_[1] = next_[0];
    next_[0] = id + 1;
    return id;
}

// ---- Reading a node's inputs --------------------------------------------------------

namespace graph {

std::vector<NodeId> children(const Op& op) {
    std::vector<NodeId> out;
    for_each_child(op, [&](NodeId c) { out.push_back(c); });
    return out;
}

std::vector<NodeId> list_items(const Graph& g, NodeId id) {
    if (const auto* list = g.node(id).as<Op::List>())
        return list->items;
    return {id};
}

std::vector<NodeId> payload_items(const Graph& g, NodeId id) {
    const auto* list = g.node(id).as<Op::List>();
    if (!list)
        return {id};
    std::vector<NodeId> out;
    for (NodeId item : list->items) {
        if (const auto* inner = g.node(item).as<Op::List>())
            out.insert(out.end(), inner->items.begin(), inner->items.end());
        else
            out.push_back(item);
    }
    return out;
}

} // namespace graph
} // namespace glimmer
