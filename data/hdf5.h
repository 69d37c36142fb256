#pragma once
// HDF5 files as lazy maps. A group is a Map whose datasets and subgroups are read on first
// touch through `H5Group`, the map's source; a range subscript reads only its rows.
//
//   open_hdf5, group_map   the map of a group: its members described, nothing large read
//   read_dataset           a whole dataset as a value
//   fiber_of, decode_site  datatypes to fibers, and stored bytes to floats
//   H5Group                the MapSource of one group's map
//
// Every map of a file shares the open file; it closes when the last of them goes.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/h5.h"
#include "value/map.h"
#include "value/value.h"

namespace glimmer::data {

// The source behind one group's map. Holds no mutable state: reads run on whichever thread
// asks, and the HDF5 layer serialises them.
class H5Group final : public MapSource {
public:
    H5Group(std::string at, std::vector<std::string> subgroups, std::shared_ptr<const h5::File> file,
            uint64_t depth)
        : at(std::move(at)), subgroups(std::move(subgroups)), file(std::move(file)), depth(depth) {}

    // H5Group { file: H5File("a.h5"), at: "/g", depth: 1, subgroups: ["h"] }
    std::string debug_text() const override;
    MapRead read(const std::string& key) const override;
    MapRead read_rows(const std::string& key, uint64_t first, uint64_t count) const override;

    std::string at;                      // "" for the root, else "/a/b"
    std::vector<std::string> subgroups;  // member names that are groups, sorted
    std::shared_ptr<const h5::File> file;
    uint64_t depth;                      // 0 for the root

private:
    MapRead read_member(const std::string& key) const;
    MapRead read_member_rows(const std::string& key, uint64_t first, uint64_t count) const;
};

Result<Value, Msg> open_hdf5(const std::string& path);
Result<Value, Msg> group_map(const std::shared_ptr<const h5::File>& file, const std::string& at, uint64_t depth);
// `path` names the dataset in messages.
Result<Value, Msg> read_dataset(const h5::Dataset& dataset, const std::string& path);

std::optional<Elem> fiber_of(const h5::Type& type);
// Appends one site's floats; false (nothing appended) when the bytes run out.
bool decode_site(const h5::Type& type, std::span<const uint8_t> bytes, Components& out);

} // namespace glimmer::data
