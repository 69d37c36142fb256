#pragma once
// Value: the one value type of the system. Immutable once built; arrays, Lists, maps, views,
// index spaces and rays are shared behind shared_ptr<const T> (atomic counts), so copies are
// cheap and safe to send between the evaluation thread and the main thread. Everything else
// is copied.
//
// Equality is structural and numeric for reals: NaN is unequal to everything, itself
// included, and shared payloads get no identity shortcut, so a value holding a NaN never
// equals even itself.

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "value/elem.h"
#include "value/space.h"
#include "value/store.h"

namespace glimmer {

struct MapVal;  // value/map.h
struct ViewVal; // value/view_value.h
class ListVal;  // below

// Where T stands among a variant's alternatives; their count when it stands nowhere.
template <class T, class... Ts> constexpr std::size_t alternative_index(const std::variant<Ts...>*) {
    constexpr bool same[] = {std::is_same_v<T, Ts>...};
    std::size_t i = 0;
    while (i < sizeof...(Ts) && !same[i])
        ++i;
    return i;
}

// The characters of a Str value. A short text lives inside the value; a longer one lives in
// storage that every copy of the value shares, immutable once built, so passing a long text on
// (a binding, a fold's accumulator, a memo entry, a walk's news) never copies its characters.
// A long text's storage counts against the memory budget for as long as a value holds it, as
// an array's does.
//
// Sixteen bytes, and no pointer into itself: a List holds its texts by the million, and a
// text moves as its bytes, leaving the moved-from text empty.
class Text {
public:
    Text() noexcept { bytes_.fill(0); }
    explicit Text(std::string s);
    // Where a short text is written before it becomes a value: its characters first, as many
    // as `INLINE_BYTES`, the rest of the room whatever it holds.
    using Room = std::array<char, 16>;
    // The first `n` characters of `room`, `n` at most `INLINE_BYTES`.
    Text(const Room& room, std::size_t n) noexcept : bytes_(room) { bytes_[SIZE_AT] = static_cast<char>(n); }
    Text(const Text& other) noexcept : bytes_(other.bytes_) {
        if (shared())
            hold();
    }
    Text(Text&& other) noexcept : bytes_(other.bytes_) { other.bytes_[SIZE_AT] = 0; }
    Text& operator=(const Text& other) noexcept {
        Text copy(other);
        std::swap(bytes_, copy.bytes_);
        return *this;
    }
    Text& operator=(Text&& other) noexcept {
        if (this != &other) {
            drop();
            bytes_ = other.bytes_;
            other.bytes_[SIZE_AT] = 0;
        }
        return *this;
    }
    ~Text() { drop(); }

    std::string_view str() const noexcept {
        if (shared())
            return held()->chars;
        return {bytes_.data(), static_cast<unsigned char>(bytes_[SIZE_AT])};
    }
    // Whether two texts are one storage (then they are equal without comparing characters).
    bool shares(const Text& other) const { return shared() && held() == other.held(); }

    // Texts up to this many bytes are held inline, without an allocation of their own.
    static constexpr std::size_t INLINE_BYTES = 15;
    // Whether the text holds nothing that its destructor would let go of (a moved-from one).
    bool holds_nothing() const { return !shared(); }
    // How many characters (code points) the text holds. A long text's count is kept with its
    // storage once asked, and kept up as `join_alone` grows it: a step that asks the length
    // of the text it grows costs the step, not the text.
    std::uint64_t length() const;
    // Whether this text is the one holder of a long text's storage.
    bool held_once() const noexcept {
        return shared() && held()->holders.load(std::memory_order_acquire) == 1;
    }
    // Joins `more` to the end of a long text this one alone holds, in that storage, whose
    // room doubles as it fills: a text a fold's step grows then costs time linear in its
    // length. No other text sees the change, for none holds the storage. False, having
    // changed nothing, for a short text, one held elsewhere too, or when the memory budget
    // has no room for the larger storage beside the old one.
    bool join_alone(std::string_view more);

private:
    // A long text's characters and the count of texts that hold them.
    struct Shared {
        explicit Shared(std::string s);
        ~Shared();
        Shared(const Shared&) = delete;
        Shared& operator=(const Shared&) = delete;
        std::atomic<std::uint64_t> holders{1};
        std::string chars;
        // The characters' count, UNCOUNTED until asked; written by whichever reader asks
        // first (each writes the same count).
        static constexpr std::uint64_t UNCOUNTED = ~std::uint64_t(0);
        mutable std::atomic<std::uint64_t> counted{UNCOUNTED};
    };
    // The last byte tells the two apart: an inline text's size, or `SHARED` before the
    // pointer to its storage, which the first eight bytes hold.
    static constexpr std::size_t SIZE_AT = 15;
    static constexpr unsigned char SHARED = 0xff;
    bool shared() const { return static_cast<unsigned char>(bytes_[SIZE_AT]) == SHARED; }
    Shared* held() const {
        Shared* p;
        std::memcpy(&p, bytes_.data(), sizeof p);
        return p;
    }
    void hold() const noexcept { held()->holders.fetch_add(1, std::memory_order_relaxed); }
    void drop() noexcept {
        if (shared())
            let_go();
    }
    void let_go() noexcept;

    alignas(8) Room bytes_;
};
static_assert(sizeof(Text) == 16);

// The scale of a frame's axis.
class Scale {
public:
    enum Tag : uint8_t { Linear, Log };

    constexpr Scale(Tag t = Linear) : tag_(t) {}
    constexpr Tag tag() const { return tag_; }

    // Exactly "linear" or "log"; none for any other text (the caller words the refusal).
    static std::optional<Scale> parse(std::string_view text);
    // "linear" or "log", as the language writes it.
    std::string_view text() const { return tag_ == Linear ? "linear" : "log"; }

    friend constexpr bool operator==(Scale a, Scale b) { return a.tag_ == b.tag_; }
    friend constexpr bool operator==(Scale a, Tag b) { return a.tag_ == b; }

private:
    Tag tag_;
};

// "Linear" or "Log".
std::string debug_text(Scale s);

// One bit per alternative of variant V, set where the alternative is trivially copyable.
template <class V> constexpr uint32_t trivially_copyable_places() {
    return []<std::size_t... I>(std::index_sequence<I...>) {
        return ((uint32_t(std::is_trivially_copyable_v<std::variant_alternative_t<I, V>>) << I) | ...);
    }
    (std::make_index_sequence<std::variant_size_v<V>>{});
}

class Value {
public:
    // The variant order is fixed: it is the variant number and the order of the debug texts.
    // Each kind is the place of its alternative's type in Variant (checked after the class),
    // and the alternatives are reached by their types, never by their places.
    enum class Kind : uint8_t {
        Int,
        Real,
        Bool,
        Str,
        Array,
        Range,
        Space,
        Rel,
        List,
        Frame,
        Ray,
        Map,
        View,
        Absent,
        None
    };

    struct Range {
        int64_t start = 0;
        int64_t end = 0;
        bool inclusive = false; // written with ..=
        friend bool operator==(const Range&, const Range&) = default;
    };
    struct Frame {
        double lo = 0.0;
        double hi = 0.0;
        Scale scale;
        friend bool operator==(const Frame&, const Frame&) = default; // numeric on lo, hi
    };
    struct Ray {
        std::array<double, 3> origin{};
        std::array<double, 3> direction{};
        friend bool operator==(const Ray&, const Ray&) = default; // numeric on each component
    };
    struct Absent {};
    struct None {};
    using List = std::vector<Value>;

    // A List's items are shared, never copied, by every copy of the value: a binding that
    // holds the list of the binding before it costs its own items only. An index space and a
    // ray, wider than the rest, are shared likewise, so that every value, a List's items
    // among them, takes no more room than its other alternatives need.
    using Variant = std::variant<int64_t, double, bool, Text, std::shared_ptr<const ArrayData>, Range,
                                 std::shared_ptr<const IndexSpace>, Rel, std::shared_ptr<const ListVal>, Frame,
                                 std::shared_ptr<const Ray>, std::shared_ptr<const MapVal>,
                                 std::shared_ptr<const ViewVal>, Absent, None>;

    // Absent: the value of a slot that nothing stated.
    Value() : v_(std::in_place_type<Absent>) {}
    explicit Value(Variant v);

    // A value whose alternative is plain bytes (a number, a range, a frame, …) is copied and
    // dropped here, inline, by its place; any other goes to value.cpp, by its place too, not
    // through the variant's table of its fifteen alternatives, which the interpreter's numbers
    // would pay for as an indirect call. Every value moves inline (see `place_moved`).
    Value(const Value& other) {
        if (!other.plain())
            copy_shared(other);
        else
            place_plain(other);
    }
    [[gnu::always_inline]] Value(Value&& other) noexcept { place_moved(other); }
    Value& operator=(const Value& other) {
        if (plain() && other.plain())
            place_plain(other); // plain bytes need no destructor before their storage is reused
        else
            assign_shared(other);
        return *this;
    }
    Value& operator=(Value&& other) noexcept {
        if (plain()) {
            place_moved(other); // nothing here to let go of
        } else if (this != &other) {
            // Taken out of `other` before what this value held is let go of: `other` may lie
            // inside it (an item of the List it held).
            Value taken(std::move(other));
            if (!plain())
                drop_shared();
            place_moved(taken);
        }
        return *this;
    }
    ~Value() {
        if (!plain())
            drop_shared();
    }

    static Value integer(int64_t i) { return Value(std::in_place_type<int64_t>, i); }
    static Value real(double x) { return Value(std::in_place_type<double>, x); }
    static Value boolean(bool b) { return Value(std::in_place_type<bool>, b); }
    static Value str(std::string s) { return Value(std::in_place_type<Text>, std::move(s)); }
    // A short text written into a room: the first `n` (at most `Text::INLINE_BYTES`) of its
    // characters, without a string of their own first.
    static Value str(const Text::Room& room, std::size_t n) { return Value(std::in_place_type<Text>, room, n); }
    static Value range(int64_t start, int64_t end, bool inclusive) {
        return Value(std::in_place_type<Range>, Range{start, end, inclusive});
    }
    static Value space(IndexSpace s);
    static Value rel(Rel r) { return Value(std::in_place_type<Rel>, r); }
    static Value list(List items);
    // The items of List `a` and then those of List `b`, sharing both where the join is large.
    static Value joined(const Value& a, const Value& b);
    static Value frame(double lo, double hi, Scale scale) {
        return Value(std::in_place_type<Frame>, Frame{lo, hi, scale});
    }
    static Value ray(std::array<double, 3> origin, std::array<double, 3> direction);
    static Value map(std::shared_ptr<const MapVal> m);
    static Value view(std::shared_ptr<const ViewVal> v);
    static Value absent() { return Value(); }
    static Value none() { return Value(std::in_place_type<None>); }

    // An array's value: a rank-0 Real, Int or Bool array becomes that scalar (Int by
    // truncation toward zero, saturating, NaN giving 0; Bool true for any non-zero
    // component, NaN included); every other array is shared as an Array value.
    static Value array(ArrayData a);
    static Value array(std::shared_ptr<const ArrayData> a);
    // What `array` answers for a rank-0 array of the scalar fiber `e` (Real, Int or Bool)
    // holding the one component `x`, without building the array.
    static Value scalar_site(const Elem& e, double x);
    // A rank-0 Color array of a linear RGB colour.
    static Value color(double r, double g, double b);
    static Value color(const std::array<double, 3>& rgb) { return color(rgb[0], rgb[1], rgb[2]); }
    // A rank-1 Real array of these numbers (shape 0 for none: never a scalar).
    static Value series(Components values);
    // A rank-0 Complex array.
    static Value complex(double re, double im);

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool is(Kind k) const { return kind() == k; }
    const Variant& variant() const { return v_; }

    // The payload when the value is of that variant, null otherwise.
    const int64_t* if_int() const { return std::get_if<int64_t>(&v_); }
    const double* if_real() const { return std::get_if<double>(&v_); }
    const bool* if_bool() const { return std::get_if<bool>(&v_); }
    // A text's characters live as long as the value (or a copy of it) does.
    std::optional<std::string_view> if_str() const {
        if (auto* t = std::get_if<Text>(&v_))
            return t->str();
        return std::nullopt;
    }
    // A text's count of characters (see `Text::length`); none for any other value.
    std::optional<std::uint64_t> if_str_length() const {
        if (auto* t = std::get_if<Text>(&v_))
            return t->length();
        return std::nullopt;
    }
    const ArrayData* if_array() const {
        auto* p = std::get_if<std::shared_ptr<const ArrayData>>(&v_);
        return p ? p->get() : nullptr;
    }
    const Range* if_range() const { return std::get_if<Range>(&v_); }
    const IndexSpace* if_space() const {
        auto* p = std::get_if<std::shared_ptr<const IndexSpace>>(&v_);
        return p ? p->get() : nullptr;
    }
    const Rel* if_rel() const { return std::get_if<Rel>(&v_); }
    // Reading a List's items lays out one joined from others (see ListVal); its count,
    // weight and nesting are read without that.
    const List* if_list() const;
    const ListVal* if_list_val() const {
        auto* p = std::get_if<std::shared_ptr<const ListVal>>(&v_);
        return p ? p->get() : nullptr;
    }
    const Frame* if_frame() const { return std::get_if<Frame>(&v_); }
    const Ray* if_ray() const {
        auto* p = std::get_if<std::shared_ptr<const Ray>>(&v_);
        return p ? p->get() : nullptr;
    }
    const MapVal* if_map() const {
        auto* p = std::get_if<std::shared_ptr<const MapVal>>(&v_);
        return p ? p->get() : nullptr;
    }
    const ViewVal* if_view() const {
        auto* p = std::get_if<std::shared_ptr<const ViewVal>>(&v_);
        return p ? p->get() : nullptr;
    }

    // The payload of a List, Map or array, or the storage of a long text, that this value
    // alone holds, for its one holder to grow where it lies (a fold's accumulator, a value a
    // step made and hands on): null when the value is of another kind or shares its payload
    // with any other value. The caller given null builds a new value, so the other holders
    // keep their contents: nothing else ever changes a payload once it is shared. A List
    // grows in its own room (`ListVal::owned_push`), a text in its (`Text::join_alone`), each
    // doubling as it fills and counting its room against the memory budget once.
    ListVal* list_held_once() { return held_once_as<ListVal>(); }
    MapVal* map_held_once() {
        MapVal* m = held_once_as<MapVal>();
        return m && !map_is_deferred(*m) ? m : nullptr;
    }
    ArrayData* array_held_once() { return held_once_as<ArrayData>(); }
    Text* text_held_once() {
        auto* t = std::get_if<Text>(&v_);
        return t && t->held_once() ? t : nullptr;
    }
    // Whether one of the four answers for this value.
    bool held_once() const {
        if (const auto* t = std::get_if<Text>(&v_))
            return t->held_once();
        return shared_once<ListVal>() || shared_once<ArrayData>() || (shared_once<MapVal>() && !map_is_deferred(*if_map()));
    }
    // How many levels of Lists, Maps and views this value holds, itself included: 0 for
    // any other value. Recorded when a container is built, so reading it walks nothing.
    uint32_t nesting() const;
    // How many values this one holds in all, itself included, counting what Lists and Maps
    // share every time it is reached (saturating): 1 for any other value. What walks a
    // value item by item costs this much, however little memory the sharing takes.
    uint64_t weight() const;
    bool is_absent() const { return std::holds_alternative<Absent>(v_); }
    bool is_none() const { return std::holds_alternative<None>(v_); }

    // The shared payloads themselves, to share them onward (null for other variants).
    std::shared_ptr<const ArrayData> array_ptr() const;
    std::shared_ptr<const MapVal> map_ptr() const;

    // The type text that messages name a value by: Int, Array<Real, 2> (3x4), Map (n=3),
    // View (points). Never reads a map entry. Defined with `value::type_name`.
    std::string type_name() const;
    // The Str subscript of a map: the first entry with exactly this key, read once for the
    // life of the map; a worded refusal otherwise. Defined with `value::entry`.
    Result<Value, Msg> entry(std::string_view key) const;

    friend bool operator==(const Value& a, const Value& b);

private:
    template <class T> T* held_once_as() {
        auto* p = std::get_if<std::shared_ptr<const T>>(&v_);
        return p && p->use_count() == 1 ? const_cast<T*>(p->get()) : nullptr;
    }
    template <class T> bool shared_once() const {
        auto* p = std::get_if<std::shared_ptr<const T>>(&v_);
        return p && p->use_count() == 1;
    }
    static bool map_is_deferred(const MapVal& m);

    // Made in place: a variant made first and moved in would be moved through its table.
    template <class T, class... Args>
    explicit Value(std::in_place_type_t<T> type, Args&&... args) : v_(type, std::forward<Args>(args)...) {}

    static constexpr std::size_t PLACES = std::variant_size_v<Variant>;
    static_assert(PLACES <= 32);
    static constexpr uint32_t PLAIN_PLACES = trivially_copyable_places<Variant>();

    // False too for a variant left without a value by a failed assignment.
    bool plain() const { return v_.index() < PLACES && ((PLAIN_PLACES >> v_.index()) & 1u) != 0; }
    // Makes this storage a copy of `other`, which is plain; what the storage held (plain,
    // or nothing yet) is not destroyed. A plain alternative's variant is plain bytes, its
    // payload and its index, so the variant is copied whole: a fixed count of bytes, without
    // a switch over the places (value_test compares this with the variant's own copy).
    // `other` may be this very value, whose bytes are then written back unchanged.
    void place_plain(const Value& other) noexcept {
        assert(other.plain());
        std::memcpy(static_cast<void*>(&v_), static_cast<const void*>(&other.v_), sizeof(Variant));
    }
    // Every alternative moves as its bytes: a plain one is its bytes, a text holds no pointer
    // into itself, and a shared payload's owning pointer carried to new storage (the old
    // storage then never destroyed) moves the payload and its count of holders whole. So a
    // value moves inline, a fixed count of bytes, whatever it holds: a fold moves its
    // accumulator (a List, a Map, a number) into its frame and out again at every step, and a
    // List's growth moves every item it holds.
    //
    // Makes this storage, which holds nothing, the value `other` held, leaving `other` none
    // (or, when plain, as it was).
    [[gnu::always_inline]] void place_moved(Value& other) noexcept {
        std::memcpy(static_cast<void*>(&v_), static_cast<const void*>(&other.v_), sizeof(Variant));
        if (!other.plain())
            ::new (static_cast<void*>(&other.v_)) Variant(std::in_place_type<None>);
    }
    void copy_shared(const Value& other);
    void assign_shared(const Value& other);
    void drop_shared() noexcept;
    // `nesting` and `weight` of a Map or a view, whose records value.h does not see.
    uint32_t held_nesting() const;
    uint64_t held_weight() const;

    // In a union so that its destruction is this class's own: plain values skip the
    // variant's destructor.
    union {
        Variant v_;
    };
};

// The items of a List value, with the deepest nesting among them plus one and their
// weights summed, plus one.
//
// A large List joined from two others (`Value::joined`) holds the two until something first
// reads its items, and lays them out then, once: a fold that joins a List with itself step
// after step copies nothing until its result is read, and its count, weight and nesting,
// which every refusal reads, are known before an item is copied. Laying out takes the
// node's lock, is safe from any thread, and lets the parts go; a chain of joins is laid
// out in place of deepening past `JOIN_DEPTH`, so reading or dropping one never recurses
// deeply.
class ListVal {
public:
    explicit ListVal(Value::List items);
    // Joined lazily: both are Lists.
    ListVal(std::shared_ptr<const ListVal> a, std::shared_ptr<const ListVal> b);
    ListVal(const ListVal&) = delete;
    ListVal& operator=(const ListVal&) = delete;
    ~ListVal();

    // The items, laid out on the first read of a joined List (which may throw the memory
    // budget's Exceeded, as any storage asked for inside an evaluation does).
    const Value::List& items() const {
        if (!laid_.load(std::memory_order_acquire))
            lay_out();
        return items_;
    }
    uint64_t size() const { return size_; }
    // How many joins, not yet laid out, stand below this List (0 for laid-out items).
    uint32_t joins() const { return laid_.load(std::memory_order_acquire) ? 0 : depth_; }

    uint32_t nesting = 1;
    uint64_t weight = 1;

    // Joins smaller than this are copied at once: their copy costs less than keeping the parts.
    static constexpr uint64_t JOIN_FROM = 1024;
    static constexpr uint32_t JOIN_DEPTH = 64;

    // What `each_run` hands each run to: the caller's function, referred to for the one call.
    class RunTaker {
    public:
        template <class F>
        RunTaker(const F& f)
            : f_(&f),
              call_([](const void* g, std::span<const Value> run) { (*static_cast<const F*>(g))(run); }) {}
        void operator()(std::span<const Value> run) const { call_(f_, run); }

    private:
        const void* f_;
        void (*call_)(const void*, std::span<const Value>);
    };
    // Changed in place by the one holder of a List that no other value holds (the caller has
    // seen its count of holders at one, so no other thread can reach it either): a value
    // nothing else reads is grown as its builder would grow it, without a copy.
    //
    // Adds `item` at the end, moved in, laying out a joined List first; false, having changed
    // nothing (`item` included), when the budget has no room for the grown storage.
    bool owned_push(Value&& item);
    // Adds `items` at the end likewise: all of them, or none when the budget has no room.
    bool owned_append(std::span<const Value> items);
    // The same, moving `items` in rather than copying them (the caller's to give up).
    bool owned_adopt(std::span<Value> items);
    // Item i taken out, none left in its place; the List's weight and nesting stay those it
    // had (an upper bound), as its holder only drops it or rebuilds it afterwards.
    Value owned_take(uint64_t i);
    // Item i, laid out first, for the holder to change in place.
    Value& owned_item(uint64_t i);
    // Every item likewise, for the holder to give up (`owned_adopt` on another List).
    std::span<Value> owned_items();

    // Hands the items over in order, a run at a time, without laying out this List or any
    // below it.
    void each_run(RunTaker take) const;
    // Appends the items, in order, likewise.
    void copy_items_to(Value::List& out) const;

private:
    void lay_out() const;
    // Room for `more` items beyond the laid-out ones, if the budget has it.
    bool owned_room(std::size_t more);

    struct Join;
    std::unique_ptr<Join> join_; // set for a joined List only; its parts are let go once laid out
    mutable std::atomic<bool> laid_{true};
    mutable Value::List items_;
    mutable uint64_t counted_ = 0; // the items' storage, counted against the memory budget
    uint64_t size_ = 0;
    uint32_t depth_ = 0;
};

// Kind and Variant list the alternatives in one order: kind() reads the variant's index.
template <class T>
constexpr std::size_t KIND_PLACE = alternative_index<T>(static_cast<const Value::Variant*>(nullptr));
static_assert(std::variant_size_v<Value::Variant> == std::size_t(Value::Kind::None) + 1);
static_assert(KIND_PLACE<int64_t> == std::size_t(Value::Kind::Int));
static_assert(KIND_PLACE<double> == std::size_t(Value::Kind::Real));
static_assert(KIND_PLACE<bool> == std::size_t(Value::Kind::Bool));
static_assert(KIND_PLACE<Text> == std::size_t(Value::Kind::Str));
static_assert(KIND_PLACE<std::shared_ptr<const ArrayData>> == std::size_t(Value::Kind::Array));
static_assert(KIND_PLACE<Value::Range> == std::size_t(Value::Kind::Range));
static_assert(KIND_PLACE<std::shared_ptr<const IndexSpace>> == std::size_t(Value::Kind::Space));
static_assert(KIND_PLACE<Rel> == std::size_t(Value::Kind::Rel));
static_assert(KIND_PLACE<std::shared_ptr<const ListVal>> == std::size_t(Value::Kind::List));
static_assert(KIND_PLACE<Value::Frame> == std::size_t(Value::Kind::Frame));
static_assert(KIND_PLACE<std::shared_ptr<const Value::Ray>> == std::size_t(Value::Kind::Ray));
static_assert(KIND_PLACE<std::shared_ptr<const MapVal>> == std::size_t(Value::Kind::Map));
static_assert(KIND_PLACE<std::shared_ptr<const ViewVal>> == std::size_t(Value::Kind::View));
static_assert(KIND_PLACE<Value::Absent> == std::size_t(Value::Kind::Absent));
static_assert(KIND_PLACE<Value::None> == std::size_t(Value::Kind::None));

// `place_plain` copies a plain value's variant as its bytes: the library's variant of the
// plain alternatives alone is itself copied so, its state all in its own storage.
static_assert(std::is_trivially_copyable_v<
              std::variant<int64_t, double, bool, Value::Range, Rel, Value::Frame, Value::Absent, Value::None>>);

// Every alternative but a text fits in 24 bytes, so that a value (a List's item) is no wider
// than a text's alternative and the index beside it.
template <class V> constexpr std::size_t widest_but_text() {
    return []<std::size_t... I>(std::index_sequence<I...>) {
        std::size_t widest = 0;
        ((widest = std::is_same_v<std::variant_alternative_t<I, V>, Text>
                       ? widest
                       : std::max(widest, sizeof(std::variant_alternative_t<I, V>))),
         ...);
        return widest;
    }
    (std::make_index_sequence<std::variant_size_v<V>>{});
}
static_assert(widest_but_text<Value::Variant>() <= 24);
// A text, sixteen bytes, and the index beside the widest: what a List holds an item in.
static_assert(sizeof(Value) == 32);

inline const Value::List* Value::if_list() const {
    auto* p = std::get_if<std::shared_ptr<const ListVal>>(&v_);
    return p ? &(*p)->items() : nullptr;
}

// A List's record is read here, inline: builders ask each item they take in for both.
inline uint32_t Value::nesting() const {
    if (const ListVal* l = if_list_val())
        return l->nesting;
    return is(Kind::Map) || is(Kind::View) ? held_nesting() : 0;
}
inline uint64_t Value::weight() const {
    if (const ListVal* l = if_list_val())
        return l->weight;
    return is(Kind::Map) ? held_weight() : 1;
}

// The complete structural text: Int(-3), Real(2.5), List([Int(1)]),
// Range { start: 0, end: 10, inclusive: false }, Array(ArrayData { ... }), Absent.
std::string debug_text(const Value& v);
void append_debug_text(std::string& out, const Value& v);

namespace value {

// The number of an Int (nearest float) or a Real; none for any other value.
std::optional<double> as_f64(const Value& v);

} // namespace value
} // namespace glimmer
