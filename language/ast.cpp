#include "language/ast.h"

#include <algorithm>
#include <cstddef>
#include <mutex>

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
// alive at once. Each thread keeps its own list of free cells (no locking on the hot path);
// a list that grows past LOCAL_CAP, and the list of a thread that ends, goes whole to the
// shared list, from which a thread with no free cells takes a list back before it carves.

// A free cell. The first cell of a list handed to the shared list also records the list's
// length and the next such list.
struct Cell {
    Cell* next;
    Cell* next_list;
    std::size_t count;
};
static_assert(sizeof(Expr) >= sizeof(Cell) && alignof(Expr) <= alignof(std::max_align_t));

constexpr std::size_t LOCAL_CAP = std::size_t{1} << 16;
constexpr std::size_t CHUNK_CELLS = 2048;
static_assert(CHUNK_CELLS <= LOCAL_CAP);

struct SharedCells {
    std::mutex lock;
    Cell* lists = nullptr;
};
constinit SharedCells shared_cells;

void give_list(Cell* head, std::size_t count) {
    if (!head)
        return;
    head->count = count;
    std::lock_guard<std::mutex> g(shared_cells.lock);
    head->next_list = shared_cells.lists;
    shared_cells.lists = head;
}

// The first list of the shared list, with its length; null when there is none.
Cell* take_list(std::size_t& count) {
    std::lock_guard<std::mutex> g(shared_cells.lock);
    Cell* head = shared_cells.lists;
    if (head) {
        shared_cells.lists = head->next_list;
        count = head->count;
    }
    return head;
}

// This thread's cells. Plain data, so it stays readable until the thread is gone. `room` is
// how many more cells the list may take; it is 0 before the thread's first slow-path call
// has arranged for the hand-back at exit, and again once that hand-back has run (trees held
// by other thread-local objects can die after it): both send frees to the slow path.
struct LocalCells {
    Cell* head = nullptr;
    std::size_t room = 0;
    bool registered = false;
    bool gone = false;
};
thread_local constinit LocalCells local_cells;

struct HandBack {
    bool armed = false;
    ~HandBack() {
        LocalCells& l = local_cells;
        give_list(l.head, LOCAL_CAP - l.room);
        l.head = nullptr;
        l.room = 0;
        l.gone = true;
    }
};
thread_local HandBack hand_back;

// Arranges for this thread's cells to go to the shared list when the thread ends.
void register_thread(LocalCells& l) {
    hand_back.armed = true; // the first use constructs it and schedules its destructor
    l.registered = true;
    l.room = LOCAL_CAP;
}

[[gnu::noinline]] void* new_cell_slow() {
    LocalCells& l = local_cells;
    std::size_t count = 0;
    if (l.gone) {
        Cell* head = take_list(count);
        if (!head)
            return ::operator new(sizeof(Expr));
        if (head->next)
            give_list(head->next, count - 1);
        return head;
    }
    if (!l.registered)
        register_thread(l);
    if (Cell* head = take_list(count)) {
        l.head = head->next;
        l.room = LOCAL_CAP - (count - 1);
        return head;
    }
    // A new chunk becomes the free list, in address order.
    char* chunk = static_cast<char*>(::operator new(CHUNK_CELLS * sizeof(Expr)));
    Cell* next = nullptr;
    for (std::size_t i = CHUNK_CELLS; i-- > 1;) {
        auto* c = reinterpret_cast<Cell*>(chunk + i * sizeof(Expr));
        c->next = next;
        next = c;
    }
    l.head = next;
    l.room = LOCAL_CAP - (CHUNK_CELLS - 1);
    return chunk;
}

[[gnu::noinline]] void free_cell_slow(Cell* c) {
    LocalCells& l = local_cells;
    if (l.gone) {
        c->next = nullptr;
        give_list(c, 1);
        return;
    }
    if (!l.registered) {
        register_thread(l);
    } else {
        // Full: the whole list goes to the shared one, for whichever thread next runs dry.
        give_list(l.head, LOCAL_CAP);
        l.head = nullptr;
        l.room = LOCAL_CAP;
    }
    c->next = l.head;
    l.head = c;
    --l.room;
}

} // namespace

void* Expr::operator new(std::size_t size) {
    if (!GLIMMER_EXPR_CELLS || size != sizeof(Expr))
        return ::operator new(size);
    LocalCells& l = local_cells;
    Cell* c = l.head;
    if (!c)
        return new_cell_slow();
    l.head = c->next;
    ++l.room;
    // The next cell is wanted soon and was freed long ago: start fetching it now.
    __builtin_prefetch(l.head, 1);
    return c;
}

void Expr::operator delete(void* p, std::size_t size) {
    if (!GLIMMER_EXPR_CELLS || size != sizeof(Expr)) {
        ::operator delete(p);
        return;
    }
    if (!p)
        return;
    auto* c = static_cast<Cell*>(p);
    LocalCells& l = local_cells;
    if (l.room == 0)
        return free_cell_slow(c);
    c->next = l.head;
    l.head = c;
    --l.room;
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
