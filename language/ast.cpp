#include "language/ast.h"

#include <algorithm>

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
#define GLIMMER_EXPR_POOL 0 // the address sanitizer must see every node's life
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define GLIMMER_EXPR_POOL 0
#endif
#endif
#ifndef GLIMMER_EXPR_POOL
#define GLIMMER_EXPR_POOL 1
#endif

// Freed `Expr` nodes of this thread, reused before the general allocator is asked. At most
// POOL_CAP nodes are kept; the rest go back at once, and the list is released when the
// thread ends.
struct Pool {
    struct Free {
        Free* next;
    };
    static constexpr std::size_t POOL_CAP = 1 << 16;
    Free* head = nullptr;
    std::size_t count = 0;

    ~Pool();
};

// Set once this thread's pool is gone, so that nodes freed later in the thread's teardown
// (a tree held by another thread-local or static object) go straight back to the allocator.
thread_local bool pool_gone = false;

Pool::~Pool() {
    pool_gone = true;
    while (head) {
        Free* f = head;
        head = f->next;
        ::operator delete(static_cast<void*>(f));
    }
}

thread_local Pool pool;

} // namespace

void* Expr::operator new(std::size_t size) {
    if (GLIMMER_EXPR_POOL && size == sizeof(Expr) && !pool_gone && pool.head) {
        Pool::Free* f = pool.head;
        pool.head = f->next;
        --pool.count;
        return f;
    }
    return ::operator new(size);
}

void Expr::operator delete(void* p, std::size_t size) {
    if (GLIMMER_EXPR_POOL && p && size == sizeof(Expr) && !pool_gone && pool.count < Pool::POOL_CAP) {
        auto* f = static_cast<Pool::Free*>(p);
        f->next = pool.head;
        pool.head = f;
        ++pool.count;
        return;
    }
    ::operator delete(p);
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
