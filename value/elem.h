#pragma once
// Fibers: what sits at each site of an array, with its fixed number of float components.
//
//   Elem          the thirteen fibers, their dimension, equality and type texts
//   ProductDef    a declared product fiber (a document's `fiber`, or the built-in CAMERA)
//   CAMERA        the built-in camera product, built once on first use
//   value::       product heads (the call names of product literals)
//   value::       debug-text primitives shared by every type of the value model

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace glimmer {

struct ProductDef;

// A fiber. Immutable and cheap to copy: a Vec shares its element fiber and a Product its
// definition; sharing an immutable payload is indistinguishable from copying it.
class Elem {
public:
    enum class Kind : uint8_t {
        Real,
        Int,
        Bool,
        Vec,
        Color,
        Complex,
        Site,
        SO2,
        SO3,
        Mat,
        Form,
        Metric,
        Product
    };

    Elem() = default; // Real

    static Elem real() { return Elem(Kind::Real); }
    static Elem integer() { return Elem(Kind::Int); }
    static Elem boolean() { return Elem(Kind::Bool); }
    static Elem color() { return Elem(Kind::Color); }
    static Elem complex() { return Elem(Kind::Complex); }
    static Elem so2() { return Elem(Kind::SO2); }
    static Elem so3() { return Elem(Kind::SO3); }
    static Elem vec_of(Elem element, uint64_t width);
    static Elem site(uint64_t width);
    static Elem mat(uint64_t rows, uint64_t cols);
    static Elem form(uint64_t degree, uint64_t dimension);
    static Elem covector(uint64_t dimension) { return form(1, dimension); }
    static Elem metric(uint64_t dimension);
    static Elem product(std::shared_ptr<const ProductDef> def);

    Kind kind() const { return kind_; }
    bool is(Kind k) const { return kind_ == k; }
    // Real, Int or Bool: one component that a rank-0 array folds into a scalar value.
    bool is_scalar() const { return kind_ == Kind::Real || kind_ == Kind::Int || kind_ == Kind::Bool; }

    // Payload accessors; each is valid only for the kinds named.
    const Elem& element() const;                              // Vec
    uint64_t width() const;                                   // Vec, Site
    uint64_t rows() const;                                    // Mat
    uint64_t cols() const;                                    // Mat
    uint64_t degree() const;                                  // Form
    uint64_t dimension() const;                               // Form, Metric
    const ProductDef& def() const;                            // Product
    const std::shared_ptr<const ProductDef>& def_ptr() const; // Product

    // Components per site. Fibers come from documents, so the true dimension can exceed 64
    // bits: `checked_dim` answers none then, and `dim` saturates at UINT64_MAX so that every
    // checked size computed from it refuses instead of wrapping. Elaboration checks a
    // declared fiber with `checked_dim` before it is used.
    uint64_t dim() const;
    std::optional<uint64_t> checked_dim() const;

    Elem complexified() const;
    Elem realified() const;
    const Elem& leaf() const;

    // The fiber's type text, as messages print it: Vector<Real, 3>, Covector<Real, 3>, Camera.
    std::string type_text() const;

    friend bool operator==(const Elem& a, const Elem& b);

private:
    explicit Elem(Kind k) : kind_(k) {}

    Kind kind_ = Kind::Real;
    uint64_t a_ = 0; // Vec/Site width, Mat rows, Form degree, Metric dimension, Product width
    uint64_t b_ = 0; // Mat cols, Form dimension; for a Product, 1 when its width overflows
    std::shared_ptr<const Elem> element_;
    std::shared_ptr<const ProductDef> def_;
};

// A declared product fiber. Built once and shared by every Product fiber naming it.
struct ProductDef {
    std::string name; // empty for a product without a name
    std::string ctor;
    std::vector<std::pair<std::string, Elem>> fields;

    // The first field with exactly this name: its position and fiber.
    std::optional<std::pair<size_t, Elem>> field(std::string_view field_name) const;
    // "`a`, `b`": the field names for messages.
    std::string names() const;
    // Component offset of field i within a site, for i up to and including the field count.
    uint64_t offset(size_t i) const;

    // Equality compares the fields alone; the name and the constructor take no part.
    friend bool operator==(const ProductDef& a, const ProductDef& b);
};

// The built-in camera product: focus Vector<Real, 3>, pose SO3, distance Real (8 components).
// The definition is built once, on first use, by whichever thread asks first; every value
// that carries it shares that one definition.
struct BuiltinProduct {
    const std::shared_ptr<const ProductDef>& (*get)();
    const std::shared_ptr<const ProductDef>& def() const { return get(); }
    Elem elem() const { return Elem::product(get()); }
};
const std::shared_ptr<const ProductDef>& camera_product_def();
inline constexpr BuiltinProduct CAMERA{&camera_product_def};

std::string debug_text(const Elem& e);
std::string debug_text(const ProductDef& d);

namespace value {

// "(x, y)": the call name of a product literal with these field names.
std::string product_head(const std::vector<std::string>& names);
// The inverse of product_head; none for a text that is not a product head.
std::optional<std::vector<std::string>> product_head_names(std::string_view head);

// Debug-text primitives. A real: NaN, inf, -inf; the shortest round-trip digits, in plain
// notation with at least one decimal for 0 and magnitudes in [0.0001, 1e16), otherwise in
// exponent form (1e-5, 1.5e16). A text: quoted, with escapes for quotes, backslashes,
// control characters, unprintable characters and combining marks.
std::string debug_f64(double x);
std::string debug_str(std::string_view s);
void append_debug_f64(std::string& out, double x);
void append_debug_str(std::string& out, std::string_view s);

} // namespace value
} // namespace glimmer
