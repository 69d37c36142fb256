/*
 * Turns the bytes of a numpy array file into a Value, in steps a caller can run whole or
 * piecemeal. `npy_layout` parses the header and checks it against the file's size, `npy_decode`
 * widens the elements to doubles, and `npy_value` wraps them with their shape. `read_npy` chains
 * the three over one buffer; a caller that holds only the file's start can ask `npy_data_at` how
 * much more to read, then decode the data in pieces. Decoding relies on a layout that passed
 * `npy_layout`, which limits kind and width to the pairs it handles.
 */
#include "data/npy.h"

#include <bit>
#include <cstring>

#include "base/checked.h"
#include "base/utf8.h"
#include "data/chars.h"

namespace glimmer::data {

// Elements are copied into native types byte for byte, with no swapping, so a big-endian host
// would get wrong numbers.
static_assert(std::endian::native == std::endian::little, "the .npy reader decodes on a little-endian host");

namespace {

constexpr uint8_t MAGIC[6] = {0x93, 'N', 'U', 'M', 'P', 'Y'};
constexpr const char* SHORT = "a .npy file shorter than its own header";

// Folds from the last byte to the first, whatever the host's order: 0x76 0x00 gives 118. `n` is at
// most 8.
uint64_t read_le(const uint8_t* p, size_t n) {
    uint64_t v = 0;
    for (size_t i = n; i-- > 0;)
        v = (v << 8) | p[i];
    return v;
}

// An unsigned decimal with an optional leading "+"; none when empty, a sign alone, or
// beyond 64 bits.
std::optional<uint64_t> parse_unsigned(std::string_view s) {
    if (!s.empty() && s[0] == '+')
        s.remove_prefix(1);
    if (s.empty())
        return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return std::nullopt;
        // Both steps are checked: 18446744073709551615 passes, while a final 6 in place of the 5
        // overflows in the addition.
        auto next = checked::mul<uint64_t>(v, 10);
        if (!next || !(next = checked::add<uint64_t>(*next, static_cast<uint64_t>(c - '0'))))
            return std::nullopt;
        v = *next;
    }
    return v;
}

// Must match the cases of `npy_decode`, which divides by the width and takes whatever it does not
// name as its default.
bool supported(char kind, uint64_t width) {
    switch (kind) {
    case 'f':
        return width == 4 || width == 8;
    case 'i':
    case 'u':
        return width == 1 || width == 2 || width == 4 || width == 8;
    case 'b':
        return width == 1;
    default:
        return false;
    }
}

template <typename T> void decode_as(std::span<const uint8_t> data, uint64_t n, double* out) {
    for (uint64_t i = 0; i < n; ++i) {
        T x;
        // Copied rather than cast, as the bytes need not be aligned for T.
        std::memcpy(&x, data.data() + i * sizeof(T), sizeof(T));
        // 64-bit integers beyond 2^53 are rounded to a double: 9007199254740993 becomes
        // 9007199254740992.
        out[i] = static_cast<double>(x);
    }
}

} // namespace

bool is_npy(std::span<const uint8_t> head) {
    return head.size() >= sizeof MAGIC && std::memcmp(head.data(), MAGIC, sizeof MAGIC) == 0;
}

// From `{'descr': '<f8', 'fortran_order': False, }`, `descr` gives `<f8` and `fortran_order` gives
// `False`.
Result<std::string, Fail> field(std::string_view header, std::string_view key) {
    std::string quoted = "'" + std::string(key) + "'";
    size_t at = header.find(quoted);
    if (at == std::string_view::npos)
        return Fail{"the .npy header states no `" + std::string(key) + "`"};
    std::string_view rest = trim_start(header.substr(at + quoted.size()));
    if (rest.empty() || rest[0] != ':')
        return Fail{"the .npy header's `" + std::string(key) + "` carries no value"};
    rest = trim_start(rest.substr(1));
    if (!rest.empty() && rest[0] == '\'') {
        size_t close = rest.find('\'', 1);
        if (close == std::string_view::npos)
            return std::string();
        return std::string(rest.substr(1, close - 1));
    }
    // The first comma ends an unquoted value, which would cut the tuple `(3, 4)` to `(3`; hence
    // `shape` has its own lookup. With no comma, the rest of the header is taken.
    return std::string(trim(rest.substr(0, rest.find(','))));
}

Result<std::vector<uint64_t>, Msg> shape(std::string_view header) {
    size_t at = header.find("'shape'");
    if (at == std::string_view::npos)
        return Msg("the .npy header states no shape");
    size_t open = header.find('(', at);
    // A missing "(" is carried on as npos, so one test covers both parentheses.
    size_t close = open == std::string_view::npos ? open : header.find(')', open);
    if (close == std::string_view::npos)
        return Msg("the .npy shape is not a tuple");
    std::string_view inside = header.substr(open + 1, close - open - 1);
    std::vector<uint64_t> extents;
    while (true) {
        size_t comma = inside.find(',');
        std::string_view piece = trim(inside.substr(0, comma));
        // Empty pieces are skipped, so `(3,)` gives one extent and `()` gives none.
        if (!piece.empty()) {
            auto extent = parse_unsigned(piece);
            if (!extent)
                return Msg("the .npy shape holds `" + std::string(piece) + "`");
            extents.push_back(*extent);
        }
        if (comma == std::string_view::npos)
            break;
        inside.remove_prefix(comma + 1);
    }
    return extents;
}

// The header length sits at byte 8, in two bytes for version 1 and four for 2 and 3, so the text
// starts at 10 or 12. A version 1 length of 118 puts the data at 128. The answer may lie beyond
// `head`.
std::optional<uint64_t> npy_data_at(std::span<const uint8_t> head) {
    if (head.size() < 10)
        return std::nullopt;
    uint8_t version = head[6];
    if (version == 1)
        return 10 + read_le(head.data() + 8, 2);
    if ((version == 2 || version == 3) && head.size() >= 12)
        return 12 + read_le(head.data() + 8, 4);
    return std::nullopt;
}

Result<NpyLayout, Msg> npy_layout(std::span<const uint8_t> head, uint64_t total) {
    if (head.size() < 10)
        return Msg(SHORT);
    uint8_t version = head[6];
    uint64_t header_at = 0;
    if (version == 1) {
        header_at = 10;
    } else if (version == 2 || version == 3) {
        if (head.size() < 12)
            return Msg(SHORT);
        header_at = 12;
    } else {
        return Msg(".npy version " + std::to_string(version) + " is not one this reads");
    }
    NpyLayout layout;
    // Never none here: the size and version checks above are the ones `npy_data_at` makes.
    layout.data_at = *npy_data_at(head);
    // The text is viewed inside `head`, so `head` must reach the data too; the test on `total`
    // keeps the subtraction for `present` from wrapping.
    if (total < layout.data_at || head.size() < layout.data_at)
        return Msg("the .npy header runs past the end of the file");
    std::string_view header(reinterpret_cast<const char*>(head.data()) + header_at, layout.data_at - header_at);
    if (!utf8::valid(header))
        return Msg("the .npy header is not UTF-8");

    auto descr = field(header, "descr");
    if (!descr)
        return descr.error().message;
    std::string_view d = *descr;
    if (d.empty())
        return Msg("the .npy header states an empty dtype");
    char order = 0;
    // The byte-order mark is optional: `<f8` and `f8` both leave kind f and width 8.
    if (d[0] == '<' || d[0] == '=' || d[0] == '>' || d[0] == '|') {
        order = d[0];
        d.remove_prefix(1);
        if (d.empty())
            return Msg("the .npy dtype names no kind");
    }
    layout.kind = d[0];
    if (order == '>')
        return Msg("a big-endian .npy dtype `" + *descr + "`");
    auto width = parse_unsigned(d.substr(1));
    if (!width || !supported(layout.kind, *width))
        return Msg("a .npy dtype `" + *descr + "` this does not read — f4 f8 i1…i8 u1…u8 b1 do");
    layout.width = *width;

    auto fortran = field(header, "fortran_order");
    if (!fortran)
        return fortran.error().message;
    // Elements are kept in file order, so column-major data would land at the wrong sites.
    if (!fortran->empty() && (*fortran)[0] == 'T')
        return Msg("a Fortran-ordered .npy — write one this reads with `np.ascontiguousarray`");

    auto extents = shape(header);
    if (!extents)
        return std::move(extents).error();
    layout.shape = std::move(*extents);
    auto count = ArrayData::site_count(layout.shape);
    // The multiplication is checked, as a wrapped product could pass the size test below. Shape
    // (3, 4) of f4 gives 12 elements and 48 bytes.
    auto bytes = count ? checked::mul<uint64_t>(*count, layout.width) : std::nullopt;
    if (!bytes)
        return Msg("the .npy shape asks for more bytes than a file can hold");
    layout.count = *count;
    layout.bytes = *bytes;
    uint64_t present = total - layout.data_at;
    // Only a shortage is refused; bytes after the data are ignored.
    if (present < layout.bytes)
        return Msg("the file holds " + std::to_string(present) + " byte(s) of data where the shape asks for " +
                   std::to_string(layout.bytes));
    return layout;
}

void npy_decode(const NpyLayout& layout, std::span<const uint8_t> data, double* out) {
    // A trailing partial element is dropped: 10 bytes of width 4 decode as 2. `out` must have room
    // for `n` doubles.
    uint64_t n = data.size() / layout.width;
    if (n == 0)
        return;
    switch (layout.kind) {
    case 'f':
        if (layout.width == 8)
            std::memcpy(out, data.data(), n * 8);
        else
            decode_as<float>(data, n, out);
        return;
    case 'i':
        switch (layout.width) {
        case 1: return decode_as<int8_t>(data, n, out);
        case 2: return decode_as<int16_t>(data, n, out);
        case 4: return decode_as<int32_t>(data, n, out);
        // Width 8, the only one left that `supported` admits.
        default: return decode_as<int64_t>(data, n, out);
        }
    case 'u':
        switch (layout.width) {
        case 1: return decode_as<uint8_t>(data, n, out);
        case 2: return decode_as<uint16_t>(data, n, out);
        case 4: return decode_as<uint32_t>(data, n, out);
        default: return decode_as<uint64_t>(data, n, out);
        }
    default: // b1: the byte as it stands
        return decode_as<uint8_t>(data, n, out);
    }
}

Value npy_value(const NpyLayout& layout, Components values) {
    // Integer kinds keep an integer element type though their values are stored as doubles; b1
    // becomes real.
    Elem elem = layout.kind == 'i' || layout.kind == 'u' ? Elem::integer() : Elem::real();
    // A scalar for the empty shape: Value::array folds a rank-0 Int or Real array.
    return Value::array(ArrayData{layout.shape, std::move(elem), std::move(values), {}});
}

Result<Value, Msg> read_npy(std::span<const uint8_t> bytes) {
    auto layout = npy_layout(bytes, bytes.size());
    if (!layout)
        return std::move(layout).error();
    Components values(layout->count);
    // The subspan is in range because the layout was checked against this same buffer's size.
    npy_decode(*layout, bytes.subspan(layout->data_at, layout->bytes), values.data());
    return npy_value(*layout, std::move(values));
}

} // namespace glimmer::data
