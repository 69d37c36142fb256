#include "syntax/ast.h"

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <new>
#include <vector>

#include "base/utf8.h"

namespace glimmer {

namespace {

bool is_leaf(const Expr& e) {
    return e.kind() <= ExprKind::Name;
}

} // namespace

namespace {

// How many `Expr` destructors are running on this thread, one inside the other.
thread_local unsigned destroying = 0;

// Releases a tree of any depth with a work list instead of recursion.
[[gnu::noinline]] void release_deep(Expr& root) {
    std::vector<Expr> work;
    auto take = [&work](Expr& child) {
        if (is_leaf(child))
            return;
        work.push_back(std::move(child));
        child.node.emplace<Expr::None>();
    };
    ast::each_child(root, take);
    while (!work.empty()) {
        Expr e = std::move(work.back());
        work.pop_back();
        ast::each_child(e, take);
    }
}

} // namespace

namespace {

#if defined(__SANITIZE_ADDRESS__)
#define GLIMMER_EXPR_CELLS 0 // the address sanitizer must see every node's life
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define GLIMMER_EXPR_CELLS 0
#endif
#endif
#ifndef GLIMMER_EXPR_CELLS
#define GLIMMER_EXPR_CELLS 1
#endif

// Node storage. A document's tree is built and dropped as a whole, node by node, and the
// general allocator was the parser's main cost; nodes therefore live in cells of
// `sizeof(Expr)` bytes carved from large chunks.
//
// Chunks are never given back: a node may be freed by another thread than the one that made
// it, or after that thread has ended, so a cell must stay valid storage for the life of the
// process. Cells are reused instead, which bounds the memory held to the most nodes ever
// alive at once.
//
// Each thread keeps its free cells as a stack of pointers (no locking on the hot path).
// Taking a cell then reads the stack, which is warm and read in order, never the cell
// itself: a cell freed by the last document's teardown has usually left the cache by the
// time the next document is parsed, and a list threaded through the cells would cost one
// miss after another. The stack also names the cells a few takes ahead, which are fetched
// early. A stack that fills goes whole to the shared pool, for whichever thread next runs
// dry, as does the stack of a thread that ends.

// A free cell on the shared pool's list of loose cells (those freed after their thread's
// stack was handed back).
struct Cell {
    Cell* next;
};
static_assert(sizeof(Expr) >= sizeof(Cell) && alignof(Expr) <= alignof(std::max_align_t));

// A node is one cache line, and its cell starts on one: touching a node costs one miss, not
// two. Chunks are allocated on that boundary.
constexpr std::size_t LINE = 64;
static_assert(sizeof(Expr) == LINE, "a node outgrew its cache line: box the large alternative");

constexpr std::size_t FIRST_CAP = std::size_t{1} << 12;
constexpr std::size_t LOCAL_CAP = std::size_t{1} << 16;
constexpr std::size_t CHUNK_CELLS = 2048;
static_assert(CHUNK_CELLS <= FIRST_CAP && FIRST_CAP <= LOCAL_CAP);
// How many takes ahead a cell is fetched: enough to cover a miss at the parser's pace.
constexpr std::size_t AHEAD = 8;

// A thread's stack handed over: `count` cells in an array of `cap` entries.
struct Batch {
    Cell** cells;
    std::size_t count;
    std::size_t cap;
};

struct SharedCells {
    std::mutex lock;
    std::vector<Batch> batches;
    // Empty full-size stacks, kept for reuse: a stack changes hands whenever a thread fills
    // or empties its own, and fresh memory for each would fault in anew.
    std::vector<Cell**> spares;
    Cell* loose = nullptr;
};
SharedCells& shared_cells() {
    // Never destroyed: threads may free nodes during the process's exit.
    static SharedCells* s = new SharedCells;
    return *s;
}

// This thread's cells. Plain data, so it stays readable until the thread is gone. `cap` is 0
// before the thread's first slow-path call has arranged for the hand-back at exit, and again
// once that hand-back has run (trees held by other thread-local objects can die after it):
// both send every take and free to the slow path.
struct LocalCells {
    Cell** stack = nullptr;
    std::size_t top = 0;
    std::size_t cap = 0;
    bool gone = false;
};
thread_local constinit LocalCells local_cells;

// Puts away an emptied stack: a full-size one is kept as a spare. The pool's lock is held.
void retire_stack(SharedCells& s, Cell** cells, std::size_t cap) {
    if (cap == LOCAL_CAP)
        s.spares.push_back(cells);
    else
        delete[] cells;
}

void give_batch(Cell** cells, std::size_t count, std::size_t cap) {
    SharedCells& s = shared_cells();
    std::lock_guard<std::mutex> g(s.lock);
    if (count == 0)
        retire_stack(s, cells, cap);
    else
        s.batches.push_back(Batch{cells, count, cap});
}

struct HandBack {
    bool armed = false;
    ~HandBack() {
        LocalCells& l = local_cells;
        give_batch(l.stack, l.top, l.cap);
        l = LocalCells{};
        l.gone = true;
    }
};
thread_local HandBack hand_back;

// Arranges for this thread's cells to go to the shared pool when the thread ends.
void register_thread(LocalCells& l) {
    hand_back.armed = true; // the first use constructs it and schedules its destructor
    l.stack = new Cell*[FIRST_CAP];
    l.cap = FIRST_CAP;
}

// Refills an empty stack from the shared pool: a whole batch, or else the loose cells up to
// the stack's room. False when the pool is empty.
bool refill(LocalCells& l) {
    SharedCells& s = shared_cells();
    std::lock_guard<std::mutex> g(s.lock);
    if (!s.batches.empty()) {
        Batch b = s.batches.back();
        s.batches.pop_back();
        retire_stack(s, l.stack, l.cap);
        l.stack = b.cells;
        l.top = b.count;
        l.cap = b.cap;
        return true;
    }
    while (s.loose && l.top < l.cap) {
        l.stack[l.top++] = s.loose;
        s.loose = s.loose->next;
    }
    return l.top > 0;
}

[[gnu::noinline]] void* new_cell_slow() {
    LocalCells& l = local_cells;
    if (l.gone) {
        // This thread has handed its cells back: take one from the pool, or make one.
        SharedCells& s = shared_cells();
        std::lock_guard<std::mutex> g(s.lock);
        if (Cell* c = s.loose) {
            s.loose = c->next;
            return c;
        }
        if (!s.batches.empty()) {
            Batch& b = s.batches.back();
            Cell* c = b.cells[--b.count];
            if (b.count == 0) {
                retire_stack(s, b.cells, b.cap);
                s.batches.pop_back();
            }
            return c;
        }
        return ::operator new (sizeof(Expr), std::align_val_t{LINE});
    }
    if (l.cap == 0)
        register_thread(l);
    if (!refill(l)) {
        // A new chunk fills the stack, so that cells are taken in address order.
        char* chunk = static_cast<char*>(::operator new (CHUNK_CELLS * sizeof(Expr), std::align_val_t{LINE}));
        for (std::size_t i = CHUNK_CELLS; i-- > 0;)
            l.stack[l.top++] = reinterpret_cast<Cell*>(chunk + i * sizeof(Expr));
    }
    return l.stack[--l.top];
}

[[gnu::noinline]] void free_cell_slow(Cell* c) {
    LocalCells& l = local_cells;
    if (l.gone) {
        SharedCells& s = shared_cells();
        std::lock_guard<std::mutex> g(s.lock);
        c->next = s.loose;
        s.loose = c;
        return;
    }
    if (l.cap == 0) {
        register_thread(l);
    } else if (l.cap < LOCAL_CAP) {
        // Grows up to the full size before any cell is passed on.
        auto** bigger = new Cell*[LOCAL_CAP];
        std::copy(l.stack, l.stack + l.top, bigger);
        delete[] l.stack;
        l.stack = bigger;
        l.cap = LOCAL_CAP;
    } else {
        // Full: the whole stack goes to the shared pool, for a spare one.
        SharedCells& s = shared_cells();
        std::lock_guard<std::mutex> g(s.lock);
        s.batches.push_back(Batch{l.stack, l.top, l.cap});
        if (s.spares.empty()) {
            l.stack = new Cell*[LOCAL_CAP];
        } else {
            l.stack = s.spares.back();
            s.spares.pop_back();
        }
        l.top = 0;
    }
    l.stack[l.top++] = c;
}

} // namespace

void* Expr::operator new(std::size_t size) {
    if (!GLIMMER_EXPR_CELLS || size != sizeof(Expr))
        return ::operator new(size);
    LocalCells& l = local_cells;
    if (l.top == 0)
        return new_cell_slow();
    Cell* c = l.stack[--l.top];
    if (l.top >= AHEAD)
        __builtin_prefetch(l.stack[l.top - AHEAD], 1);
    return c;
}

void Expr::operator delete(void* p, std::size_t size) {
    if (!GLIMMER_EXPR_CELLS || size != sizeof(Expr)) {
        ::operator delete(p);
        return;
    }
    if (!p)
        return;
    LocalCells& l = local_cells;
    if (l.top == l.cap)
        return free_cell_slow(static_cast<Cell*>(p));
    l.stack[l.top++] = static_cast<Cell*>(p);
}

// Trees are dropped in order, each fetched a few items ahead: a document's tree is larger
// than the cache by the time it is dropped, and otherwise each node would be a miss met only
// when its parent is destroyed.
Document::~Document() {
    for (std::size_t k = 0; k < items.size(); ++k) {
        ast::prefetch_ahead(items, k, [](const Item& i) -> const Expr& { return i.expr; });
        items[k].expr = Expr();
    }
    for (std::size_t k = 0; k < agents.size(); ++k) {
        ast::prefetch_ahead(agents, k, [](const AgentAst& a) -> const AgentAst& { return a; });
        AgentAst& a = agents[k];
        a.period = Expr();
        a.guard.reset();
        a.writes.clear();
    }
}

// A tree can be deeper than the stack (a long `a + b + …` chain is built by a loop). Shallow
// trees are released by ordinary recursion, which is fastest; past a fixed depth the rest
// goes to a work list.
Expr::~Expr() {
    if (is_leaf(*this))
        return;
    if (destroying >= 64) {
        release_deep(*this);
        return;
    }
    ++destroying;
    node.emplace<None>();
    --destroying;
}

std::optional<Src> Src::quote(std::string_view text, std::size_t n) {
    if (n == 0)
        return std::nullopt;
    std::size_t start = 0;
    for (std::size_t i = 1; i < n; ++i) {
        auto lf = text.find('\n', start);
        if (lf == std::string_view::npos)
            return std::nullopt;
        start = lf + 1;
    }
    if (start >= text.size())
        return std::nullopt;
    auto lf = text.find('\n', start);
    std::string_view line =
        text.substr(start, lf == std::string_view::npos ? text.size() - start : lf - start);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r')
        line.remove_suffix(1);

    Src out;
    out.line = n;
    std::size_t column = 0;
    std::size_t i = 0;
    while (i < line.size()) {
        if (line[i] == '\t') {
            std::size_t spaces = 4 - column % 4;
            out.text.append(spaces, ' ');
            column += spaces;
            ++i;
            continue;
        }
        auto d = utf8::decode(line, i);
        out.text.append(line.substr(i, d.len));
        i += d.len;
        ++column;
    }
    return out;
}

namespace ast {

void prefetch_level(const Expr& e, std::size_t level) {
    if (level == 0) {
        // A node held in a vector (list items, call arguments) may straddle two cache
        // lines, and its kind is read from its last bytes.
        __builtin_prefetch(&e);
        __builtin_prefetch(reinterpret_cast<const char*>(&e) + sizeof(Expr) - 1);
        return;
    }
    ast::each_child(const_cast<Expr&>(e), [&](Expr& c) { prefetch_level(c, level - 1); });
}

void prefetch_level(const AgentAst& a, std::size_t level) {
    prefetch_level(a.period, level);
    if (a.guard)
        prefetch_level(*a.guard, level);
    for (const auto& w : a.writes)
        prefetch_level(w.second, level);
}

namespace {

// The height of `e` if it is at most `limit`, else something above `limit`; the recursion
// goes no deeper than `limit`.
std::size_t capped_height(const Expr& e, std::size_t limit) {
    if (limit == 0)
        return 1;
    std::size_t best = 0;
    each_child(const_cast<Expr&>(e), [&](Expr& child) {
        if (best < limit)
            best = std::max(best, capped_height(child, limit - 1));
    });
    return best + 1;
}

} // namespace

bool taller_than(const Expr& e, std::size_t limit) {
    return capped_height(e, limit) > limit;
}

std::size_t height(const Expr& root) {
    std::vector<std::pair<const Expr*, std::size_t>> work{{&root, 1}};
    std::size_t best = 0;
    while (!work.empty()) {
        const Expr* e = work.back().first;
        std::size_t depth = work.back().second;
        work.pop_back();
        if (depth > best)
            best = depth;
        each_child(const_cast<Expr&>(*e), [&](Expr& child) { work.emplace_back(&child, depth + 1); });
    }
    return best;
}

} // namespace ast

} // namespace glimmer
