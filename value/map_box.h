#pragma once
// Boxes of a lazy map's field entries. A source that reads a box of a field on every axis (an
// HDF5 group) is a `BoxSource` beside being a `MapSource`; a subscript with a range on every
// axis of a map's member, or a chain of them, reads only that box through it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "value/map.h"

namespace glimmer {

class BoxSource {
public:
    virtual ~BoxSource() = default;
    // The box of sites [first[i], first[i] + count[i]) on each axis i of a field entry, the
    // result's axes starting at `first`; not kept.
    virtual MapRead read_box(const std::string& key, std::span<const uint64_t> first,
                             std::span<const uint64_t> count) const = 0;
};

// A box of a field entry through the map's source, leaving the entry as it is; none when the
// entry is missing, not a field, read whole, or the map's source reads no boxes (the caller
// then reads the whole entry and subscripts it).
inline std::optional<MapRead> read_box(const MapVal& map, std::string_view key, std::span<const uint64_t> first,
                                       std::span<const uint64_t> count) {
    auto i = map.position(key);
    const auto* boxes = dynamic_cast<const BoxSource*>(map.source.get());
    if (!i || !boxes)
        return std::nullopt;
    const MapEntry& e = map.entries[*i];
    if (!e.listed_field())
        return std::nullopt;
    // A whole value already held gives its boxes itself.
    if (const MapRead* held = e.held.get(); held && held->ok())
        return std::nullopt;
    return boxes->read_box(e.key, first, count);
}

} // namespace glimmer
