#pragma once
// What this program itself knows of the HDF5 format: how a file of it begins. Everything else
// about such a file is read by the HDF5 library in a reader process of its own (h5read/, see
// data/hdf5_proc.h), and that library is linked there alone.

#include <cstdint>
#include <span>

namespace glimmer::h5 {

// Whether the HDF5 signature stands at one of the offsets a file may carry it (0, 512, 1024,
// 2048, … within the bytes given).
bool has_signature(std::span<const uint8_t> head);

} // namespace glimmer::h5
