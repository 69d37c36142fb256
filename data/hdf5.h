#pragma once
// HDF5 files as lazy maps. A group is a Map whose datasets and subgroups are read on first
// touch through `H5Group`, the map's source; a range subscript reads only its rows, or its box.
// Every read is made by the reader process (data/hdf5_proc.h) from the file's descriptor,
// opened once when the file is loaded: no byte of the file is parsed by the HDF5 library in
// this process.
//
//   H5File                 the loaded file: its descriptor and its reader, shared by every map of it
//   open_hdf5, group_map   the map of a group: its members described, nothing large read
//   H5Group                the MapSource of one group's map
//
// The descriptor closes when the last map of the file goes.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "data/hdf5_proc.h"
#include "value/map.h"
#include "value/value.h"

namespace glimmer::data {

// A loaded HDF5 file: the descriptor it was opened on, the reader's child that answers for
// it, and its path for display.
class H5File {
public:
    // Takes the descriptor over.
    H5File(std::string path, int fd) : path_(std::move(path)), reader_(fd) {}
    H5File(const H5File&) = delete;
    H5File& operator=(const H5File&) = delete;

    const std::string& path() const { return path_; }
    const FileReader& reader() const { return reader_; }

private:
    std::string path_;
    FileReader reader_;
};

// The source behind one group's map. Holds no mutable state: reads run on whichever thread
// asks, and the reader process answers them one at a time.
class H5Group final : public MapSource {
public:
    H5Group(std::string at, std::vector<std::string> subgroups, std::shared_ptr<const H5File> file, uint64_t depth)
        : at(std::move(at)), subgroups(std::move(subgroups)), file(std::move(file)), depth(depth) {}

    // H5Group { file: H5File("a.h5"), at: "/g", depth: 1, subgroups: ["h"] }
    std::string debug_text() const override;
    MapRead read(const std::string& key) const override;
    MapRead read_rows(const std::string& key, uint64_t first, uint64_t count) const override;
    std::optional<MapRead> read_box(const std::string& key, std::span<const uint64_t> first,
                                    std::span<const uint64_t> count) const override;

    std::string at;                     // "" for the root, else "/a/b"
    std::vector<std::string> subgroups; // member names that are groups, sorted
    std::shared_ptr<const H5File> file;
    uint64_t depth; // 0 for the root

private:
    MapRead read_member(const std::string& key) const;
    MapRead read_member_rows(const std::string& key, uint64_t first, uint64_t count) const;
    MapRead read_member_box(const std::string& key, std::span<const uint64_t> first,
                            std::span<const uint64_t> count) const;
};

// The root group's map of the HDF5 file open on `fd` (taken over), loaded from `path`. When
// `unsettled` is given, it is set when the failure is the file's writer's doing (it changed
// while it was read, or its writer holds it locked): a read once it has settled may pass.
Result<Value, Msg> open_hdf5(const std::string& path, int fd, bool* unsettled = nullptr);
Result<Value, Msg> group_map(const std::shared_ptr<const H5File>& file, const std::string& at, uint64_t depth,
                             bool* unsettled = nullptr);

} // namespace glimmer::data
