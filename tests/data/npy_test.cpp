/*
 * Checks the .npy reader against files built in memory: a header dictionary and raw element bytes
 * are joined into one byte string, passed through a single reading helper, and the result is
 * compared with a hand-built value or an exact error message. Tables of good and broken files
 * drive the two large tests, one row per case. Smaller tests cover the clamp on integer scalars
 * and the lookups that pull a field or the shape out of header text. No state passes from one test
 * to another.
 */
#include "data/npy.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/data/fixtures.h"
#include "value/typename.h"

namespace glimmer {
namespace {

using testing::npy_bytes;
using testing::npy_dict;
using testing::raw;

// The view borrows the string's storage, so the bytes must outlive the call. The length travels
// with the pointer, which keeps zero bytes in the header or data from ending the input early.
Result<Value, Msg> read(const std::string& bytes) {
    return data::read_npy(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// The result of make is dereferenced without a check, so shape and components have to agree: {2,
// 3} comes with six numbers and {2, 0} with none.
Value npy_array(std::vector<uint64_t> shape, Elem elem, Components data) {
    return Value::array(*ArrayData::make(std::move(shape), std::move(elem), std::move(data)));
}

struct Good {
    const char* name;
    std::string bytes;
    Value want;
};

TEST(Npy, ReadsEveryDtypeAndShape) {
    // The raw type in a row has to match the width in its dtype: `<i2` with shape (2, 3) takes six
    // int16_t, 12 bytes. The b1 row gives its string an explicit length because a literal starting
    // with a zero byte would otherwise make an empty string. The u8 row uses 2^60, a power of two
    // that a double holds exactly. Shape () gives a plain scalar, while (1,) stays an array of
    // one.
    const Good cases[] = {
        {"f8 series", npy_bytes(npy_dict("<f8", "(3,)"), raw<double>({1.5, -2, 3})),
         npy_array({3}, Elem::real(), {1.5, -2, 3})},
        {"f8 scalar is a Real", npy_bytes(npy_dict("<f8", "()"), raw<double>({2.5})), Value::real(2.5)},
        {"i4 scalar is an Int", npy_bytes(npy_dict("<i4", "()"), raw<int32_t>({-7})), Value::integer(-7)},
        {"b1 is Real, other bytes kept", npy_bytes(npy_dict("|b1", "(3,)"), std::string("\x00\x01\x02", 3)),
         npy_array({3}, Elem::real(), {0, 1, 2})},
        {"u2 is Int", npy_bytes(npy_dict("<u2", "(2,)"), raw<uint16_t>({65535, 3})),
         npy_array({2}, Elem::integer(), {65535, 3})},
        {"no byte order is little-endian", npy_bytes(npy_dict("f8", "(1,)"), raw<double>({4})),
         npy_array({1}, Elem::real(), {4})},
        {"native order", npy_bytes(npy_dict("=i8", "(1,)"), raw<int64_t>({-5})), npy_array({1}, Elem::integer(), {-5})},
        {"f4 widened", npy_bytes(npy_dict("<f4", "(2,)"), raw<float>({0.5f, -1})), npy_array({2}, Elem::real(), {0.5, -1})},
        {"i1 signed", npy_bytes(npy_dict("|i1", "(2,)"), raw<int8_t>({-128, 127})),
         npy_array({2}, Elem::integer(), {-128, 127})},
        {"u8", npy_bytes(npy_dict("<u8", "(1,)"), raw<uint64_t>({1ull << 60})),
         npy_array({1}, Elem::integer(), {std::ldexp(1.0, 60)})},
        {"2-D row-major", npy_bytes(npy_dict("<i2", "(2, 3)"), raw<int16_t>({1, 2, 3, 4, 5, 6})),
         npy_array({2, 3}, Elem::integer(), {1, 2, 3, 4, 5, 6})},
        {"an empty axis needs no data", npy_bytes(npy_dict("<f8", "(2, 0)"), ""), npy_array({2, 0}, Elem::real(), {})},
        {"extra bytes ignored", npy_bytes(npy_dict("<f8", "(1,)"), raw<double>({1, 2, 3})),
         npy_array({1}, Elem::real(), {1})},
        {"version 2 header", npy_bytes(npy_dict("<f8", "(1,)"), raw<double>({9}), 2), npy_array({1}, Elem::real(), {9})},
        {"version 3 header", npy_bytes(npy_dict("<f8", "(1,)"), raw<double>({8}), 3), npy_array({1}, Elem::real(), {8})},
        {"a width with a plus sign", npy_bytes(npy_dict("<f+8", "(1,)"), raw<double>({7})),
         npy_array({1}, Elem::real(), {7})},
        {"keys in any order", npy_bytes("{'shape': (1,), 'fortran_order': False, 'descr': '<f8'}", raw<double>({6})),
         npy_array({1}, Elem::real(), {6})},
    };
    for (const auto& c : cases) {
        auto got = read(c.bytes);
        // ASSERT leaves the whole test at the first file that fails to read, since the dereference
        // below needs a value; later rows then do not run.
        ASSERT_TRUE(got) << c.name << ": " << got.error();
        // Comparing text forms makes a mismatch readable, but it sees a difference only where
        // debug_text writes one.
        EXPECT_EQ(debug_text(*got), debug_text(c.want)) << c.name;
    }
}

// UINT64_MAX is 2^64 - 1, which rounds to 2^64 as a double. Casting a double that large to int64_t
// is undefined in C++, so the limit has to be applied before any such cast.
TEST(Npy, ScalarIntsSaturate) {
    // An integer scalar goes through a float: beyond the Int range it holds the largest Int.
    auto got = read(npy_bytes(npy_dict("<u8", "()"), raw<uint64_t>({UINT64_MAX})));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, Value::integer(INT64_MAX));
}

// The message is compared whole, so rewording an error in the reader means changing its row too.
struct Bad {
    const char* name;
    std::string bytes;
    std::string message;
};

TEST(Npy, RefusesBrokenFilesInWords) {
    // A version 1 file opens with ten bytes: six of magic, two of version, two of header length.
    // Nine bytes therefore fall one short. Version 2 has four length bytes, twelve in all, so its
    // row stops at eleven.
    std::string v1_head = npy_bytes(npy_dict("<f8", "(1,)"), "");
    // The byte 0xff never occurs in UTF-8. It sits in the value of an extra key, so the fields the
    // reader needs are intact and only the encoding is at fault.
    std::string bad_utf8 = npy_bytes("{'descr': '<f8', 'x': '\xff', 'fortran_order': False, 'shape': (1,)}",
                                     raw<double>({1}));
    // Forty bytes keep the opening and part of the dictionary, while the stored length still
    // promises the whole header.
    std::string runs_past = v1_head.substr(0, 40);
    // The size rows work out as follows: (3,) of f8 asks for 24 bytes and gets 16; 1099511627776
    // is 2^40, times 8 bytes is 8796093022208; 2^32 by 2^32 is 2^64 elements, already past 64
    // bits, so the product must be checked for overflow before it is compared with the file. The
    // structured row shows an unquoted value ending at its first comma.
    const Bad cases[] = {
        {"nine bytes", v1_head.substr(0, 9), "a .npy file shorter than its own header"},
        {"version 2 of eleven bytes", npy_bytes("{}", "", 2).substr(0, 11), "a .npy file shorter than its own header"},
        {"version 4", npy_bytes("{}", "", 4), ".npy version 4 is not one this reads"},
        {"header past the end", runs_past, "the .npy header runs past the end of the file"},
        {"header not UTF-8", bad_utf8, "the .npy header is not UTF-8"},
        {"no descr", npy_bytes("{'fortran_order': False, 'shape': (1,)}", ""), "the .npy header states no `descr`"},
        {"descr without a value", npy_bytes("{'title': 'descr', 'descr': '<f8'}", ""),
         "the .npy header's `descr` carries no value"},
        {"empty dtype", npy_bytes(npy_dict("", "(1,)"), ""), "the .npy header states an empty dtype"},
        {"order without kind", npy_bytes(npy_dict("<", "(1,)"), ""), "the .npy dtype names no kind"},
        {"big-endian", npy_bytes(npy_dict(">i4", "(1,)"), raw<int32_t>({1})), "a big-endian .npy dtype `>i4`"},
        {"float16", npy_bytes(npy_dict("<f2", "(1,)"), ""),
         "a .npy dtype `<f2` this does not read — f4 f8 i1…i8 u1…u8 b1 do"},
        {"complex128", npy_bytes(npy_dict("<c16", "(1,)"), ""),
         "a .npy dtype `<c16` this does not read — f4 f8 i1…i8 u1…u8 b1 do"},
        {"sign alone", npy_bytes(npy_dict("<f+", "(1,)"), ""),
         "a .npy dtype `<f+` this does not read — f4 f8 i1…i8 u1…u8 b1 do"},
        {"width overflows", npy_bytes(npy_dict("<f99999999999999999999", "(1,)"), ""),
         "a .npy dtype `<f99999999999999999999` this does not read — f4 f8 i1…i8 u1…u8 b1 do"},
        {"structured dtype", npy_bytes("{'descr': [('a', '<f8')], 'fortran_order': False, 'shape': (1,)}", ""),
         "a .npy dtype `[('a'` this does not read — f4 f8 i1…i8 u1…u8 b1 do"},
        {"no fortran_order", npy_bytes("{'descr': '<f8', 'shape': (1,)}", ""),
         "the .npy header states no `fortran_order`"},
        {"Fortran order", npy_bytes(npy_dict("<f8", "(2, 2)", "True"), raw<double>({1, 2, 3, 4})),
         "a Fortran-ordered .npy — write one this reads with `np.ascontiguousarray`"},
        {"no shape", npy_bytes("{'descr': '<f8', 'fortran_order': False}", ""), "the .npy header states no shape"},
        {"shape not a tuple", npy_bytes(npy_dict("<f8", "[3]"), ""), "the .npy shape is not a tuple"},
        {"shape unclosed", npy_bytes("{'descr': '<f8', 'fortran_order': False, 'shape': (3,", ""),
         "the .npy shape is not a tuple"},
        {"negative extent", npy_bytes(npy_dict("<f8", "(-3,)"), ""), "the .npy shape holds `-3`"},
        {"word extent", npy_bytes(npy_dict("<f8", "(3, x)"), ""), "the .npy shape holds `x`"},
        {"short data", npy_bytes(npy_dict("<f8", "(3,)"), raw<double>({1, 2})),
         "the file holds 16 byte(s) of data where the shape asks for 24"},
        // Claims are checked against the file before anything is allocated.
        {"huge claim", npy_bytes(npy_dict("<f8", "(1099511627776,)"), ""),
         "the file holds 0 byte(s) of data where the shape asks for 8796093022208"},
        {"byte count beyond 64 bits", npy_bytes(npy_dict("<f8", "(4294967296, 4294967296)"), ""),
         "the .npy shape asks for more bytes than a file can hold"},
    };
    for (const auto& c : cases) {
        auto got = read(c.bytes);
        // A row that reads without error stops the test here, because error() below needs a failed
        // result.
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error(), c.message) << c.name;
    }
}

TEST(Npy, FieldAndShapeLookups) {
    // The unclosed value stands last, so its missing quote cannot swallow another field.
    std::string h = "{'descr': '<f8', 'fortran_order': False, 'shape': (3, 4), 'open': 'abc}";
    EXPECT_EQ(*data::field(h, "descr"), "<f8");
    EXPECT_EQ(*data::field(h, "fortran_order"), "False");
    // An unclosed quoted value is empty.
    EXPECT_EQ(*data::field(h, "open"), "");
    // The extra parentheses keep the preprocessor from splitting the macro's arguments at the
    // comma inside the braces.
    EXPECT_EQ(*data::shape(h), (std::vector<uint64_t>{3, 4}));
    // A bare fragment without the dictionary's braces is enough for the shape lookup, and () means
    // no axes.
    EXPECT_EQ(*data::shape("'shape': ()"), std::vector<uint64_t>{});
    EXPECT_EQ(*data::shape("'shape': ( 5 , )"), std::vector<uint64_t>{5});
}

} // namespace
} // namespace glimmer
