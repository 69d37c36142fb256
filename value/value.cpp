#include "value/value.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <memory>
#include <mutex>
#include <type_traits>

#include "base/budget.h"
#include "base/checked.h"
#include "base/heap.h"
#include "base/utf8.h"
#include "value/map.h"
#include "value/view_value.h"

namespace glimmer {

std::optional<Scale> Scale::parse(std::string_view text) {
    if (text == "linear")
        return Scale(Linear);
    if (text == "log")
        return Scale(Log);
    return std::nullopt;
}

std::string debug_text(Scale s) {
    return s.tag() == Scale::Linear ? "Linear" : "Log";
}

// ---- construction ----

// A long text's characters are counted against the memory budget (when one is installed
// where the text is made) from the moment they are shared until the last value holding them
// goes.
Text::Shared::Shared(std::string s) : chars(std::move(s)) {
    budget::take(budget::allocated(chars.capacity()));
}
Text::Shared::~Shared() {
    budget::give(budget::allocated(chars.capacity()));
}

Text::Text(std::string s) {
    if (s.size() <= INLINE_BYTES) {
        // A string's characters may be read to its inline room's end, whatever its size: the
        // room is copied whole, a fixed count without a call, and the bytes past the text are
        // never read.
        std::memcpy(bytes_.data(), s.data(), INLINE_BYTES);
        bytes_[SIZE_AT] = static_cast<char>(s.size());
        return;
    }
    budget::Counting<Shared> room;
    Shared* p = room.allocate(1);
    try {
        std::construct_at(p, std::move(s));
    } catch (...) {
        room.deallocate(p, 1);
        throw;
    }
    std::memcpy(bytes_.data(), &p, sizeof p);
    bytes_[SIZE_AT] = static_cast<char>(SHARED);
}

bool Text::join_alone(std::string_view more) {
    if (!held_once())
        return false;
    std::string& chars = held()->chars;
    const std::size_t size = chars.size() + more.size();
    if (size > chars.capacity()) {
        // The room doubles, or near the budget grows once to all it has room for
        // (`budget::growth`): refused here, the text would be copied by its caller at every
        // step, each copy as large as the text. The new storage is made at the size chosen
        // and the characters moved into it, for `reserve` would round a growth short of
        // double up to double.
        const std::size_t was = chars.capacity();
        const std::optional<std::uint64_t> want = budget::growth(was, size);
        if (!want)
            return false;
        std::string grown;
        grown.reserve(static_cast<std::size_t>(*want));
        budget::take(budget::allocated(grown.capacity()));
        grown.append(chars);
        chars.swap(grown);
        budget::give(budget::allocated(was));
        // The text has left the heap's sizes for blocks of its own: the blocks it grew
        // through are handed back, not kept resident beside it.
        if (was < heap::MAPPED_ON_ITS_OWN && chars.capacity() >= heap::MAPPED_ON_ITS_OWN)
            heap::hand_back_freed();
    }
    chars.append(more);
    Shared& storage = *held();
    if (const std::uint64_t n = storage.counted.load(std::memory_order_relaxed); n != Shared::UNCOUNTED)
        storage.counted.store(n + utf8::length(more), std::memory_order_relaxed);
    return true;
}

std::uint64_t Text::length() const {
    if (!shared())
        return utf8::length(str());
    const Shared& storage = *held();
    std::uint64_t n = storage.counted.load(std::memory_order_relaxed);
    if (n == Shared::UNCOUNTED) {
        n = utf8::length(storage.chars);
        storage.counted.store(n, std::memory_order_relaxed);
    }
    return n;
}

void Text::let_go() noexcept {
    Shared* p = held();
    if (p->holders.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    std::destroy_at(p);
    budget::Counting<Shared>().deallocate(p, 1);
}

Value::Value(Variant v) : v_(std::move(v)) {}

// A text is the value with storage of its own that Lists hold most (labels, words, `fmt`'s
// answers), made, moved and dropped by the million where a List grows step by step; a List,
// Map or array is moved from frame to result to frame at every step of a fold. Each is
// copied, moved and dropped here by its place, without the variant's table of alternatives,
// which costs an indirect call at each.
namespace {

// The alternatives with storage of their own, the likeliest first.
template <class F> bool each_shared(F&& f) {
    return f(std::type_identity<Text>{}) || f(std::type_identity<std::shared_ptr<const ListVal>>{}) ||
           f(std::type_identity<std::shared_ptr<const MapVal>>{}) ||
           f(std::type_identity<std::shared_ptr<const ArrayData>>{}) ||
           f(std::type_identity<std::shared_ptr<const ViewVal>>{}) ||
           f(std::type_identity<std::shared_ptr<const IndexSpace>>{}) ||
           f(std::type_identity<std::shared_ptr<const Value::Ray>>{});
}

} // namespace

void Value::copy_shared(const Value& other) {
    const bool done = each_shared([&]<class T>(std::type_identity<T>) {
        const T* p = std::get_if<T>(&other.v_);
        if (p)
            ::new (static_cast<void*>(&v_)) Variant(std::in_place_type<T>, *p);
        return p != nullptr;
    });
    if (!done)
        ::new (static_cast<void*>(&v_)) Variant(other.v_);
}
void Value::assign_shared(const Value& other) {
    if (this == &other)
        return;
    if (plain()) {
        // Nothing here to let go of (most often a slot an argument is copied into): the copy
        // is made in this storage, as the copy constructor makes it, rather than made apart
        // and moved in. A copy that throws leaves this value as it was: its plain bytes are
        // put back.
        alignas(Variant) unsigned char before[sizeof(Variant)];
        std::memcpy(before, static_cast<const void*>(&v_), sizeof(Variant));
        try {
            copy_shared(other);
        } catch (...) {
            std::memcpy(static_cast<void*>(&v_), before, sizeof(Variant));
            throw;
        }
        return;
    }
    // Copied first: a copy that throws leaves this value as it was.
    Value copy(other);
    *this = std::move(copy);
}
void Value::drop_shared() noexcept {
    // The payload alone is destroyed: what else the variant holds (its index) is plain bytes.
    const bool done = each_shared([&]<class T>(std::type_identity<T>) {
        T* p = std::get_if<T>(&v_);
        if (p)
            std::destroy_at(p);
        return p != nullptr;
    });
    if (!done)
        v_.~Variant();
}
static_assert(std::is_nothrow_move_constructible_v<Value::Variant> &&
                  std::is_nothrow_move_assignable_v<Value::Variant>,
              "a value's moves are declared noexcept, as the variant's are");

Value Value::map(std::shared_ptr<const MapVal> m) {
    assert(m);
    return Value(std::in_place_type<std::shared_ptr<const MapVal>>, std::move(m));
}

Value Value::view(std::shared_ptr<const ViewVal> v) {
    assert(v);
    return Value(std::in_place_type<std::shared_ptr<const ViewVal>>, std::move(v));
}

// An index space's or a ray's storage counts against the memory budget, as an array's
// header does: a List of a million of them is refused before it passes the budget.
Value Value::space(IndexSpace s) {
    auto held = [](std::size_t bytes) { return bytes ? budget::allocated(bytes) : 0; };
    const std::size_t beside =
        held(s.start.capacity() * sizeof(int64_t)) + held(s.shape.capacity() * sizeof(uint64_t));
    return Value(std::in_place_type<std::shared_ptr<const IndexSpace>>,
                 std::allocate_shared<const IndexSpace>(budget::CountingBeside<IndexSpace>(beside), std::move(s)));
}

Value Value::ray(std::array<double, 3> origin, std::array<double, 3> direction) {
    return Value(std::in_place_type<std::shared_ptr<const Ray>>,
                 std::allocate_shared<const Ray>(budget::Counting<Ray>(), Ray{origin, direction}));
}

Value Value::list(List items) {
    return Value(std::in_place_type<std::shared_ptr<const ListVal>>,
                 std::allocate_shared<const ListVal>(budget::Counting<ListVal>(), std::move(items)));
}

Value Value::joined(const Value& a, const Value& b) {
    const auto& x = std::get<std::shared_ptr<const ListVal>>(a.v_);
    const auto& y = std::get<std::shared_ptr<const ListVal>>(b.v_);
    if (y->size() == 0)
        return a;
    if (x->size() == 0)
        return b;
    const uint64_t n = x->size() + y->size();
    if (n < ListVal::JOIN_FROM || std::max(x->joins(), y->joins()) >= ListVal::JOIN_DEPTH) {
        List items;
        items.reserve(n);
        x->copy_items_to(items);
        y->copy_items_to(items);
        return list(std::move(items));
    }
    return Value(std::in_place_type<std::shared_ptr<const ListVal>>,
                 std::allocate_shared<const ListVal>(budget::Counting<ListVal>(), x, y));
}

// ---- List items ----

struct ListVal::Join {
    Join(std::shared_ptr<const ListVal> first, std::shared_ptr<const ListVal> second)
        : a(std::move(first)), b(std::move(second)) {}
    std::mutex lock;
    std::shared_ptr<const ListVal> a;
    std::shared_ptr<const ListVal> b;
};

ListVal::ListVal(Value::List items) : items_(std::move(items)) {
    counted_ = budget::allocated(items_.capacity() * sizeof(Value));
    budget::take(counted_);
    uint32_t deepest = 0;
    for (const Value& item : items_) {
        deepest = std::max(deepest, item.nesting());
        weight = checked::saturating_add(weight, item.weight());
    }
    nesting = deepest + 1;
    size_ = items_.size();
}

ListVal::ListVal(std::shared_ptr<const ListVal> a, std::shared_ptr<const ListVal> b)
    : nesting(std::max(a->nesting, b->nesting)), weight(checked::saturating_add(a->weight, b->weight) - 1),
      laid_(false), size_(a->size() + b->size()), depth_(std::max(a->joins(), b->joins()) + 1) {
    join_ = std::make_unique<Join>(std::move(a), std::move(b));
}

ListVal::~ListVal() {
    budget::give(counted_);
}

// The lock of each joined List on the way down is held while its parts are read, so a part
// that another thread lays out meanwhile is read either whole before or laid out after;
// locks are taken from a List toward its parts only, which no cycle can join.
void ListVal::each_run(RunTaker take) const {
    if (join_) {
        std::lock_guard hold(join_->lock);
        if (!laid_.load(std::memory_order_relaxed)) {
            join_->a->each_run(take);
            join_->b->each_run(take);
            return;
        }
    }
    take(items_);
}

void ListVal::copy_items_to(Value::List& out) const {
    each_run([&](std::span<const Value> run) { out.insert(out.end(), run.begin(), run.end()); });
}

void ListVal::lay_out() const {
    std::lock_guard hold(join_->lock);
    if (laid_.load(std::memory_order_relaxed))
        return;
    budget::check(checked::mul<uint64_t>(size_, sizeof(Value)).value_or(UINT64_MAX));
    Value::List items;
    items.reserve(size_);
    const uint64_t counted = budget::allocated(items.capacity() * sizeof(Value));
    budget::take(counted);
    counted_ = counted;
    join_->a->copy_items_to(items);
    join_->b->copy_items_to(items);
    items_ = std::move(items);
    join_->a.reset();
    join_->b.reset();
    laid_.store(true, std::memory_order_release);
}

bool ListVal::owned_push(Value&& item) {
    if (!laid_.load(std::memory_order_acquire))
        lay_out();
    if (items_.size() == items_.capacity() && !owned_room(1))
        return false;
    nesting = std::max(nesting, item.nesting() + 1);
    weight = checked::saturating_add(weight, item.weight());
    items_.push_back(std::move(item));
    size_ = items_.size();
    return true;
}

bool ListVal::owned_append(std::span<const Value> items) {
    if (!laid_.load(std::memory_order_acquire))
        lay_out();
    if (items_.capacity() - items_.size() < items.size() && !owned_room(items.size()))
        return false;
    for (const Value& item : items) {
        nesting = std::max(nesting, item.nesting() + 1);
        weight = checked::saturating_add(weight, item.weight());
        items_.push_back(item);
    }
    size_ = items_.size();
    return true;
}

bool ListVal::owned_adopt(std::span<Value> items) {
    if (!laid_.load(std::memory_order_acquire))
        lay_out();
    if (items_.capacity() - items_.size() < items.size() && !owned_room(items.size()))
        return false;
    for (Value& item : items) {
        nesting = std::max(nesting, item.nesting() + 1);
        weight = checked::saturating_add(weight, item.weight());
        items_.push_back(std::move(item));
    }
    size_ = items_.size();
    return true;
}

bool ListVal::owned_room(std::size_t more) {
    // Doubling, as a vector grows, so that a List grown item by item costs time linear in
    // its length; the old room is alive while the items move.
    const std::size_t room = std::max<std::size_t>({8, items_.capacity() * 2, items_.size() + more});
    const uint64_t bytes = budget::allocated(room * sizeof(Value));
    if (budget::refuse(bytes, "a List"))
        return false;
    // Faulted in a small page at a time, the rooms of a List grown to millions of items
    // would cost as much as the steps that grow it.
    heap::regrow_huge(items_, room);
    budget::take(bytes);
    budget::give(counted_);
    counted_ = bytes;
    return true;
}

Value ListVal::owned_take(uint64_t i) {
    Value& at = owned_item(i);
    Value out = std::move(at);
    at = Value::none();
    return out;
}

Value& ListVal::owned_item(uint64_t i) {
    if (!laid_.load(std::memory_order_acquire))
        lay_out();
    return items_[i];
}

bool Value::map_is_deferred(const MapVal& m) { return m.source != nullptr; }

std::span<Value> ListVal::owned_items() {
    if (!laid_.load(std::memory_order_acquire))
        lay_out();
    return items_;
}

uint64_t Value::held_weight() const {
    const MapVal* m = if_map();
    return m ? m->weight : 1;
}

uint32_t Value::held_nesting() const {
    if (const MapVal* m = if_map())
        return m->nesting;
    if (const ViewVal* v = if_view())
        return v->depth;
    return 0;
}

namespace {

// The scalar a rank-0 Real, Int or Bool array stands for. An array without its one
// component reads as 0.
Value fold_scalar(const ArrayData& a) {
    return Value::scalar_site(a.elem, a.data.empty() ? 0.0 : a.data[0]);
}

bool folds(const ArrayData& a) {
    return a.shape.empty() && a.elem.is_scalar();
}

} // namespace

Value Value::scalar_site(const Elem& e, double x) {
    assert(e.is_scalar());
    switch (e.kind()) {
    case Elem::Kind::Int:
        return Value::integer(checked::saturating_i64(x));
    case Elem::Kind::Bool:
        return Value::boolean(x != 0.0); // NaN != 0.0 holds, so NaN reads as true
    default:
        return Value::real(x);
    }
}

Value Value::array(ArrayData a) {
    if (folds(a))
        return fold_scalar(a);
    return Value(std::in_place_type<std::shared_ptr<const ArrayData>>, shared_array(std::move(a)));
}

Value Value::array(std::shared_ptr<const ArrayData> a) {
    assert(a);
    if (folds(*a))
        return fold_scalar(*a);
    return Value(std::in_place_type<std::shared_ptr<const ArrayData>>, std::move(a));
}

Value Value::color(double r, double g, double b) {
    return array(ArrayData{{}, Elem::color(), {r, g, b}, {}});
}

Value Value::series(Components values) {
    return array(ArrayData::series(std::move(values)));
}

Value Value::complex(double re, double im) {
    return array(ArrayData{{}, Elem::complex(), {re, im}, {}});
}

std::shared_ptr<const ArrayData> Value::array_ptr() const {
    auto* p = std::get_if<std::shared_ptr<const ArrayData>>(&v_);
    return p ? *p : nullptr;
}
std::shared_ptr<const MapVal> Value::map_ptr() const {
    auto* p = std::get_if<std::shared_ptr<const MapVal>>(&v_);
    return p ? *p : nullptr;
}

// ---- equality ----

bool operator==(const Value& a, const Value& b) {
    if (a.v_.index() != b.v_.index())
        return false;
    // No identity shortcut for shared payloads: a payload holding a NaN is unequal to itself.
    switch (a.kind()) {
    case Value::Kind::Int:
        return *a.if_int() == *b.if_int();
    case Value::Kind::Real:
        return *a.if_real() == *b.if_real();
    case Value::Kind::Bool:
        return *a.if_bool() == *b.if_bool();
    case Value::Kind::Str: {
        const Text& x = std::get<Text>(a.v_);
        const Text& y = std::get<Text>(b.v_);
        return x.shares(y) || x.str() == y.str();
    }
    case Value::Kind::Array:
        return *a.if_array() == *b.if_array();
    case Value::Kind::Range:
        return *a.if_range() == *b.if_range();
    case Value::Kind::Space:
        return *a.if_space() == *b.if_space();
    case Value::Kind::Rel:
        return *a.if_rel() == *b.if_rel();
    case Value::Kind::List: {
        const auto& x = *a.if_list();
        const auto& y = *b.if_list();
        if (x.size() != y.size())
            return false;
        for (size_t i = 0; i < x.size(); ++i)
            if (!(x[i] == y[i]))
                return false;
        return true;
    }
    case Value::Kind::Frame:
        return *a.if_frame() == *b.if_frame();
    case Value::Kind::Ray:
        return *a.if_ray() == *b.if_ray();
    case Value::Kind::Map:
        return *a.if_map() == *b.if_map();
    case Value::Kind::View:
        return *a.if_view() == *b.if_view();
    case Value::Kind::Absent:
    case Value::Kind::None:
        return true;
    }
    return false;
}

// ---- debug text ----

namespace {

void append_triple(std::string& out, const std::array<double, 3>& xs) {
    out += '[';
    for (size_t i = 0; i < 3; ++i) {
        if (i)
            out += ", ";
        value::append_debug_f64(out, xs[i]);
    }
    out += ']';
}

} // namespace

void append_debug_text(std::string& out, const Value& v) {
    switch (v.kind()) {
    case Value::Kind::Int:
        out += "Int(" + std::to_string(*v.if_int()) + ")";
        return;
    case Value::Kind::Real:
        out += "Real(";
        value::append_debug_f64(out, *v.if_real());
        out += ')';
        return;
    case Value::Kind::Bool:
        out += *v.if_bool() ? "Bool(true)" : "Bool(false)";
        return;
    case Value::Kind::Str:
        out += "Str(";
        value::append_debug_str(out, *v.if_str());
        out += ')';
        return;
    case Value::Kind::Array:
        out += "Array(" + debug_text(*v.if_array()) + ")";
        return;
    case Value::Kind::Range: {
        const auto& r = *v.if_range();
        out += "Range { start: " + std::to_string(r.start) + ", end: " + std::to_string(r.end) +
               ", inclusive: " + (r.inclusive ? "true" : "false") + " }";
        return;
    }
    case Value::Kind::Space:
        out += "Space(" + debug_text(*v.if_space()) + ")";
        return;
    case Value::Kind::Rel:
        out += "Rel(" + debug_text(*v.if_rel()) + ")";
        return;
    case Value::Kind::List: {
        out += "List([";
        const auto& items = *v.if_list();
        for (size_t i = 0; i < items.size(); ++i) {
            if (i)
                out += ", ";
            append_debug_text(out, items[i]);
        }
        out += "])";
        return;
    }
    case Value::Kind::Frame: {
        const auto& f = *v.if_frame();
        out += "Frame { lo: ";
        value::append_debug_f64(out, f.lo);
        out += ", hi: ";
        value::append_debug_f64(out, f.hi);
        out += ", scale: " + debug_text(f.scale) + " }";
        return;
    }
    case Value::Kind::Ray: {
        const auto& r = *v.if_ray();
        out += "Ray { origin: ";
        append_triple(out, r.origin);
        out += ", direction: ";
        append_triple(out, r.direction);
        out += " }";
        return;
    }
    case Value::Kind::Map:
        out += "Map(" + debug_text(*v.if_map()) + ")";
        return;
    case Value::Kind::View:
        out += "View(" + debug_text(*v.if_view()) + ")";
        return;
    case Value::Kind::Absent:
        out += "Absent";
        return;
    case Value::Kind::None:
        out += "None";
        return;
    }
}

std::string debug_text(const Value& v) {
    std::string out;
    append_debug_text(out, v);
    return out;
}

namespace value {

std::optional<double> as_f64(const Value& v) {
    if (auto* i = v.if_int())
        return static_cast<double>(*i);
    if (auto* x = v.if_real())
        return *x;
    return std::nullopt;
}

} // namespace value
} // namespace glimmer
