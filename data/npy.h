#pragma once
// The `.npy` reader: numpy's array files, little-endian, of the dtypes f4 f8 i1…i8 u1…u8 b1.
//
//   read_npy      a whole file's bytes to a value (the tests' and the fuzzer's entry)
//   field, shape  the two lookups in the header's dictionary text
//   NpyLayout     what a header says, checked against the file's size; `data::read` uses it
//                 to read the data straight into the array's storage
//
// Nothing is allocated for the data before the file is known to hold it, so a header that
// claims more than the file has costs nothing.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "value/value.h"

namespace glimmer::data {

// Whether the bytes begin with the `.npy` magic: byte 0x93, then NUMPY.
bool is_npy(std::span<const uint8_t> head);

Result<Value, Msg> read_npy(std::span<const uint8_t> bytes);

// The text of a key's value in the header dictionary: a quoted value without its quotes,
// otherwise the text up to the next comma, trimmed.
Result<std::string, Fail> field(std::string_view header, std::string_view key);
// The extents of the header's shape tuple; none for ().
Result<std::vector<uint64_t>, Msg> shape(std::string_view header);

struct NpyLayout {
    uint64_t data_at = 0; // byte offset of the element data
    char kind = 'f';      // f, i, u or b
    uint64_t width = 8;   // bytes per element
    std::vector<uint64_t> shape;
    uint64_t count = 0; // elements
    uint64_t bytes = 0; // data bytes the shape asks for

    bool raw_f64() const { return kind == 'f' && width == 8; }
};

// Where the element data begins, read from the version and the header length; none when
// the bytes are too few to tell or the version is not one this reads.
std::optional<uint64_t> npy_data_at(std::span<const uint8_t> head);
// The header's layout. `head` holds the file's first bytes, at least up to the data offset
// when the file is that long; `total` is the file's size.
Result<NpyLayout, Msg> npy_layout(std::span<const uint8_t> head, uint64_t total);
// Decodes `data.size() / layout.width` elements into `out`.
void npy_decode(const NpyLayout& layout, std::span<const uint8_t> data, double* out);
// The value of decoded elements: an array of the shape, or a scalar for the empty shape.
Value npy_value(const NpyLayout& layout, Components values);

} // namespace glimmer::data
