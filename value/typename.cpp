/*
 * Names a value's type for messages by switching on its kind, adding sizes, rank or a sub-kind
 * where the kind has them; contents such as list items or array numbers are not read.
 */
#include "value/typename.h"

#include "value/map.h"
#include "value/view_value.h"

namespace glimmer::value {

std::string type_name(const Value& v) {
    switch (v.kind()) {
    case Value::Kind::Int:
        return "Int";
    case Value::Kind::Real:
        return "Real";
    case Value::Kind::Bool:
        return "Bool";
    case Value::Kind::Str:
        return "Str";
    case Value::Kind::Array: {
        const ArrayData& a = *v.if_array();
        // A rank-0 array is a single site, so it goes by its fiber's name alone, as in Complex.
        if (a.rank() == 0)
            return a.elem.type_text();
        // Real numbers in shape {3, 4} give "Array<Real, 2> (3x4)"; with a stored start the
        // brackets hold the index ranges instead.
        return "Array<" + a.elem.type_text() + ", " + std::to_string(a.rank()) + "> (" + a.box_str() + ")";
    }
    case Value::Kind::Range:
        return "Range";
    case Value::Kind::Space:
        return "IndexSpace (rank " + std::to_string(v.if_space()->rank()) + ")";
    case Value::Kind::Rel:
        return "Rel";
    case Value::Kind::List:
        return "List (n=" + std::to_string(v.if_list_val()->size()) + ")";
    case Value::Kind::Frame:
        return v.if_frame()->scale == Scale::Log ? "Frame (Log)" : "Frame (Linear)";
    case Value::Kind::Ray:
        return "Ray";
    case Value::Kind::Map:
        return "Map (n=" + std::to_string(v.if_map()->size()) + ")";
    case Value::Kind::View:
        return "View (" + std::string(v.if_view()->kind_text()) + ")";
    case Value::Kind::Absent:
        return "Absent";
    case Value::Kind::None:
        return "None";
    }
    // Reached when the kind matches no case above; it keeps every path returning a string.
    return "None";
}

} // namespace glimmer::value

namespace glimmer {

std::string Value::type_name() const {
    // The qualifier is needed: inside the member, a bare type_name would find the member itself.
    return value::type_name(*this);
}

} // namespace glimmer
