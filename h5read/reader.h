#pragma once
// The reading side of HDF5 files, run in the reader process (glimmer-h5read) and nowhere in the
// program itself: a damaged file can make the HDF5 library free memory twice or read far
// outside what it holds, and that must end only a process that can be started again.
//
//   answer            one request about an open file, its reply written out (h5wire)
//   describe_group    a group's members described, nothing large read
//   read_dataset      a whole dataset as a value
//   read_rows         rows of a dataset along its leading axis
//   fiber_of, decode_site   datatypes to fibers, and stored bytes to floats
//
// Every message is whole and names its group or dataset, as the program passes it on.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "data/hdf5_wire.h"
#include "h5read/h5.h"
#include "value/map.h"
#include "value/value.h"

namespace glimmer::h5read {

// Answers `request` about the file open on the descriptor `fd`, which is opened afresh through
// the descriptor (never by a path) and closed again before this returns.
void answer(int fd, const data::h5wire::Request& request, data::h5wire::Sink& out);

using Members = std::vector<std::pair<std::string, Member>>;

// The members of the group at `at` ("" for the root) at nesting depth `depth`, sorted by name.
Result<Members, Msg> describe_group(const h5::File& file, const std::string& at, uint64_t depth);
// `path` names the dataset in messages.
Result<Value, Msg> read_dataset(const h5::Dataset& dataset, const std::string& path);
Result<Value, Msg> read_rows(const h5::File& file, const std::string& path, uint64_t first, uint64_t count);

std::optional<Elem> fiber_of(const h5::Type& type);
// Appends one site's floats; false (nothing appended) when the bytes run out.
bool decode_site(const h5::Type& type, std::span<const uint8_t> bytes, Components& out);

} // namespace glimmer::h5read
