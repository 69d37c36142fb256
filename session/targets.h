#pragma once
// What controls and axis navigations ask a port to hold, and the values they write.
//
// Every number a gesture writes is rounded with `literal::round_display` relative to what the
// gesture could resolve (its step), so the literals that write-back puts into the document
// stay short. Everything here is a pure function of its arguments.

#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "value/camera.h"
#include "value/nav.h"
#include "value/node_id.h"
#include "value/value.h"
#include "value/view_value.h"

namespace glimmer::session {

// A position a pointer gesture reached, not yet rounded. Five variants, in this order.
struct Target {
    // A coordinate read along one axis; `step` is the span (hi − lo) of the axis's range.
    struct Number {
        double value = 0.0;
        double step = 0.0;
        friend bool operator==(const Number&, const Number&) = default;
    };
    // An interval on one axis; `step` as for Number.
    struct Range {
        double step = 0.0;
        double lo = 0.0;
        double hi = 0.0;
        friend bool operator==(const Range&, const Range&) = default;
    };
    // A point on a 2D host, with one step per axis.
    struct Point {
        double x = 0.0;
        double y = 0.0;
        double step_x = 0.0;
        double step_y = 0.0;
        friend bool operator==(const Point&, const Point&) = default;
    };
    // A camera after a camera gesture: a unit quaternion pose, the focus and the distance.
    struct Camera {
        Quat pose;
        Vec3 focus{0.0, 0.0, 0.0};
        double distance = 1.0;
        friend bool operator==(const Camera&, const Camera&) = default;
    };
    // The pointer's ray into a 3D host; `scale` is the world length that rounds the origin.
    struct Ray {
        Vec3 origin{0.0, 0.0, 0.0};
        Vec3 direction{0.0, 0.0, 0.0};
        double scale = 0.0;
        friend bool operator==(const Ray&, const Ray&) = default;
    };

    std::variant<Number, Range, Point, Camera, Ray> v;
    // Equal targets round to equal values: the window sends a hover request again only
    // when it differs from the one sent last.
    friend bool operator==(const Target&, const Target&) = default;
};

// What a control asks for one port; the window pairs it with the port's name. Three
// variants, in this order: a `Target` to round, a `Value` to write as it stands (an interval
// rounded by its own span), or a graph node whose value a `tap` or `key` control writes,
// with the kind of the control that asks (for its failure message).
struct Ask {
    enum class Kind : std::uint8_t { Target, Value, Node };
    struct NodeAsk {
        NodeId node = 0;
        ControlKind control = ControlKind::Tap;
        friend bool operator==(const NodeAsk&, const NodeAsk&) = default;
    };

    std::variant<session::Target, glimmer::Value, NodeAsk> v;
    // A hover's write: where the pointer is now, not a value the user set. The session holds
    // it like any other, and it never reaches the document text.
    bool passing = false;

    static Ask target(session::Target t) { return Ask{std::move(t)}; }
    static Ask value(glimmer::Value x) { return Ask{std::move(x)}; }
    static Ask node(NodeId id, ControlKind control) { return Ask{NodeAsk{id, control}}; }
    Kind kind() const { return static_cast<Kind>(v.index()); }
    friend bool operator==(const Ask&, const Ask&) = default;
};

// The value a target writes, rounded: a Real, a List of two Reals, a 2-vector of Reals, a
// camera, or a Ray.
Value target_value(const Target& t);

// A List of exactly two Reals, or a Frame, with both ends rounded relative to its own span;
// any other value as it is.
Value round_range_write(const Value& v);

// What an axis navigation writes to a port that holds `current` (null when it holds
// nothing): lo and hi rounded relative to their span, as a Frame of the current Frame's scale
// when the port holds a Frame, else as a List of two Reals.
Value range_value(const Value* current, double lo, double hi);

// The (port, value) writes of a turn's axis navigations, in order, each through
// `range_value` of what `ports` holds for it now (the session's evaluator's ports).
std::vector<std::pair<std::string, Value>> nav_writes(const std::vector<NavWrite>& writes,
                                                      const std::unordered_map<std::string, Value>& ports);

} // namespace glimmer::session
