#include "data/hdf5.h"

#include <gtest/gtest.h>
#include <hdf5.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "base/budget.h"
#include "data/hdf5_proc.h"
#include "data/live.h"
#include "data/read.h"
#include "h5read/reader.h"
#include "platform/spawn.h"
#include "tests/data/fixtures.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/words.h"
#include "value/display.h"
#include "value/map.h"

namespace glimmer {
namespace {

// The reader built for the tests, which reads the switches they set in its environment.
constexpr const char* TEST_READER = "glimmer-h5read-test";

// Writes HDF5 files with the library's own API. The tests run these on one thread before
// any read, so they need not take the reader's lock.
class Writer {
public:
    explicit Writer(const std::string& path) : file_(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT)) {}
    ~Writer() { H5Fclose(file_); }
    hid_t root() const { return file_; }

    hid_t group(hid_t at, const char* name) { return keep(H5Gcreate2(at, name, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT)); }

    // A dataset of `type` and `dims` (a scalar for no dims) holding `data` when given.
    void dataset(hid_t at, const char* name, hid_t type, std::vector<hsize_t> dims, const void* data,
                 hid_t mem_type = -1, hid_t dcpl = H5P_DEFAULT) {
        hid_t space = dims.empty() ? H5Screate(H5S_SCALAR) : H5Screate_simple(int(dims.size()), dims.data(), nullptr);
        hid_t d = H5Dcreate2(at, name, type, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
        if (data)
            H5Dwrite(d, mem_type < 0 ? type : mem_type, H5S_ALL, H5S_ALL, H5P_DEFAULT, data);
        H5Dclose(d);
        H5Sclose(space);
    }
    void with_space(hid_t at, const char* name, hid_t type, hid_t space) {
        H5Dclose(H5Dcreate2(at, name, type, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
        H5Sclose(space);
    }

    void close_groups() {
        for (hid_t g : groups_)
            H5Gclose(g);
        groups_.clear();
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

private:
    hid_t keep(hid_t g) {
        groups_.push_back(g);
        return g;
    }
    hid_t file_;
    std::vector<hid_t> groups_;
};

const MapVal& map_of(const Value& v) {
    const MapVal* m = v.if_map();
    EXPECT_TRUE(m) << debug_text(v);
    static const MapVal empty;
    return m ? *m : empty;
}

const MapRead& entry(const MapVal& m, const std::string& key) {
    const MapRead* r = m.get(key);
    EXPECT_TRUE(r) << key;
    static const MapRead none(Msg("no entry"));
    return r ? *r : none;
}

std::string outcome(const MapRead& r) { return r ? debug_text(r.value()) : "Err: " + r.error(); }

Value array(std::vector<uint64_t> shape, Elem elem, Components data, std::vector<int64_t> start = {}) {
    return Value::array(*ArrayData::make(std::move(shape), std::move(elem), std::move(data), std::move(start)));
}

Components iota(size_t n, double from = 0) {
    Components v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = from + double(i);
    return v;
}

class Hdf5 : public ::testing::Test {
protected:
    testing::Scratch scratch;
};

TEST_F(Hdf5, RootMapListsMembersSortedAndReadsThemOnTouch) {
    std::string path = scratch.path("a.h5");
    {
        Writer w(path);
        auto x = iota(12);
        w.dataset(w.root(), "x", H5T_IEEE_F64LE, {4, 3}, x.data());
        hid_t g = w.group(w.root(), "g");
        int32_t y[2] = {7, -8};
        w.dataset(g, "y", H5T_STD_I32LE, {2}, y);
        w.group(g, "inner");
        w.close_groups();
    }
    auto value = data::read(path);
    ASSERT_TRUE(value) << value.error();
    const MapVal& root = map_of(*value);
    EXPECT_EQ(root.keys(), (std::vector<std::string>{"g", "x"}));
    // Nothing is read yet: the field is described, the group listed by its members.
    EXPECT_EQ(debug_text(root.entries[1].what()), "Field { elem: " + debug_text(Elem::real()) + ", space: " +
                                                    debug_text(IndexSpace::with_shape({4, 3})) + " }");
    EXPECT_EQ(debug_text(root.entries[0].what()), "Group([\"inner\", \"y\"])");
    EXPECT_FALSE(root.entries[0].held.get());
    EXPECT_FALSE(root.entries[1].held.get());
    EXPECT_EQ(root.source->debug_text(),
              "H5Group { file: H5File(\"" + path + "\"), at: \"\", depth: 0, subgroups: [\"g\"] }");

    EXPECT_EQ(outcome(entry(root, "x")), debug_text(array({4, 3}, Elem::real(), iota(12))));
    const MapVal& g = map_of(entry(root, "g").value());
    EXPECT_EQ(g.keys(), (std::vector<std::string>{"inner", "y"}));
    EXPECT_EQ(outcome(entry(g, "y")), debug_text(array({2}, Elem::integer(), {7, -8})));
    EXPECT_EQ(g.source->debug_text(),
              "H5Group { file: H5File(\"" + path + "\"), at: \"/g\", depth: 1, subgroups: [\"inner\"] }");
    EXPECT_EQ(map_of(entry(g, "inner").value()).size(), 0u);
}

TEST_F(Hdf5, ScalarsAndStringsAreReadAtOnce) {
    std::string path = scratch.path("s.h5");
    {
        Writer w(path);
        double r = 2.5;
        w.dataset(w.root(), "r", H5T_IEEE_F64LE, {}, &r);
        int64_t n = -3;
        w.dataset(w.root(), "n", H5T_STD_I64BE, {}, &n, H5T_NATIVE_INT64);
        hid_t fixed = H5Tcopy(H5T_C_S1);
        H5Tset_size(fixed, 8);
        w.dataset(w.root(), "fixed", fixed, {}, "hello\0\0\0");
        w.dataset(w.root(), "names", fixed, {3}, "aaaaaaaabbbbbbbbcccccccc");
        hid_t vls = H5Tcopy(H5T_C_S1);
        H5Tset_size(vls, H5T_VARIABLE);
        const char* text = "grüße";
        w.dataset(w.root(), "vls", vls, {}, &text);
        w.with_space(w.root(), "nothing", vls, H5Screate(H5S_NULL));
        w.with_space(w.root(), "void", H5T_IEEE_F64LE, H5Screate(H5S_NULL));
        H5Tclose(fixed);
        H5Tclose(vls);
    }
    auto value = data::read(path);
    ASSERT_TRUE(value) << value.error();
    const MapVal& m = map_of(*value);
    for (size_t i = 0; i < m.size(); ++i)
        EXPECT_TRUE(m.entries[i].held.get()) << m.entries[i].key << " is read with the map";
    EXPECT_EQ(outcome(entry(m, "r")), "Real(2.5)");
    EXPECT_EQ(outcome(entry(m, "n")), "Int(-3)");
    EXPECT_EQ(outcome(entry(m, "fixed")), "Str(\"hello\")");
    EXPECT_EQ(outcome(entry(m, "vls")), debug_text(Value::str("grüße")));
    EXPECT_EQ(outcome(entry(m, "names")), "Err: dataset `/names`: an array of 3 strings, where a scalar string is "
                                          "what this reads — no fiber holds a string array");
    EXPECT_EQ(outcome(entry(m, "nothing")), "Err: dataset `/nothing`: a scalar string holding no string");
    // A null dataspace has rank 0, as a scalar has, and no element: the message says which.
    EXPECT_EQ(outcome(entry(m, "void")),
              "Err: dataset `/void`: 0 element(s) where the shape asks for 1 — the dataset holds no dataspace");
}

TEST_F(Hdf5, AUserBlockPastTheBytesLookedAtIsSaidSo) {
    // The signature is looked for in the first 8 KiB: a user block of 4 KiB puts it inside
    // them, one of 16 KiB past them, and the refusal says where it looked.
    for (hsize_t block : {hsize_t(4096), hsize_t(16384)}) {
        std::string path = scratch.path("u" + std::to_string(block) + ".h5");
        {
            hid_t fcpl = H5Pcreate(H5P_FILE_CREATE);
            H5Pset_userblock(fcpl, block);
            hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, fcpl, H5P_DEFAULT);
            hid_t space = H5Screate(H5S_SCALAR);
            H5Dclose(H5Dcreate2(file, "r", H5T_IEEE_F64LE, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
            H5Sclose(space);
            H5Fclose(file);
            H5Pclose(fcpl);
        }
        auto value = data::read(path);
        if (block < 8192) {
            EXPECT_TRUE(value) << value.error();
        } else {
            ASSERT_FALSE(value);
            EXPECT_EQ(value.error(), path + ": not UTF-8 text, and not a .npy array or an HDF5 file — no HDF5 "
                                            "signature was found within the first 8 KiB");
        }
    }
}

TEST_F(Hdf5, DatatypesBecomeFibers) {
    std::string path = scratch.path("t.h5");
    struct Rec {
        double a;
        int32_t b;
    };
    {
        Writer w(path);
        hid_t rec = H5Tcreate(H5T_COMPOUND, sizeof(Rec));
        H5Tinsert(rec, "a", HOFFSET(Rec, a), H5T_NATIVE_DOUBLE);
        H5Tinsert(rec, "b", HOFFSET(Rec, b), H5T_NATIVE_INT32);
        Rec recs[2] = {{1.5, -2}, {3.5, 4}};
        w.dataset(w.root(), "rec", rec, {2}, recs);

        hsize_t three = 3, nine = 9;
        hid_t v3 = H5Tarray_create2(H5T_NATIVE_DOUBLE, 1, &three);
        double vs[6] = {1, 2, 3, 4, 5, 6};
        w.dataset(w.root(), "vec", v3, {2}, vs);
        hid_t i3 = H5Tarray_create2(H5T_NATIVE_INT32, 1, &three);
        int32_t is[3] = {1, 2, 3};
        w.dataset(w.root(), "ivec", i3, {1}, is);
        hid_t v9 = H5Tarray_create2(H5T_NATIVE_DOUBLE, 1, &nine);
        double nines[9] = {};
        w.dataset(w.root(), "nine", v9, {1}, nines);

        hid_t e = H5Tenum_create(H5T_NATIVE_INT);
        int zero = 0, one = 1;
        H5Tenum_insert(e, "off", &zero);
        H5Tenum_insert(e, "on", &one);
        int states[2] = {0, 1};
        w.dataset(w.root(), "state", e, {2}, states);

        // Big-endian stores decode to the same values as little-endian ones.
        int32_t be[3] = {-1, 2, 300000};
        w.dataset(w.root(), "ibe", H5T_STD_I32BE, {3}, be, H5T_NATIVE_INT32);
        double fbe[3] = {0.25, -8, 1e300};
        w.dataset(w.root(), "fbe", H5T_IEEE_F64BE, {3}, fbe, H5T_NATIVE_DOUBLE);
        for (hid_t t : {rec, v3, i3, v9, e})
            H5Tclose(t);
    }
    auto value = data::read(path);
    ASSERT_TRUE(value) << value.error();
    const MapVal& m = map_of(*value);

    auto def = std::make_shared<ProductDef>();
    def->fields = {{"a", Elem::real()}, {"b", Elem::integer()}};
    Elem rec = Elem::product(def);
    // Rows of a big-endian dataset are converted on reading, those of a compound one go
    // through the byte decoder; the entries stay unread until the whole reads below.
    ASSERT_TRUE(m.rows("ibe", 1, 2));
    EXPECT_EQ(outcome(*m.rows("ibe", 1, 2)), debug_text(array({2}, Elem::integer(), {2, 300000}, {1})));
    ASSERT_TRUE(m.rows("rec", 1, 1));
    EXPECT_EQ(outcome(*m.rows("rec", 1, 1)), debug_text(array({1}, rec, {3.5, 4}, {1})));
    EXPECT_EQ(outcome(entry(m, "rec")), debug_text(array({2}, rec, {1.5, -2, 3.5, 4})));
    EXPECT_EQ(outcome(entry(m, "vec")), debug_text(array({2}, Elem::vec_of(Elem::real(), 3), {1, 2, 3, 4, 5, 6})));
    EXPECT_EQ(outcome(entry(m, "ibe")), debug_text(array({3}, Elem::integer(), {-1, 2, 300000})));
    EXPECT_EQ(outcome(entry(m, "fbe")), debug_text(array({3}, Elem::real(), {0.25, -8, 1e300})));

    const std::string no_fiber = "` datatype — the float widths are Real, the integer widths are Int, and a scalar "
                                 "string is a Str";
    EXPECT_EQ(outcome(entry(m, "ivec")), "Err: dataset `/ivec`: quarle states no fiber for a `array" + no_fiber);
    EXPECT_EQ(outcome(entry(m, "nine")), "Err: dataset `/nine`: quarle states no fiber for a `array" + no_fiber);
    EXPECT_EQ(outcome(entry(m, "state")), "Err: dataset `/state`: quarle states no fiber for a `enum" + no_fiber);
    EXPECT_EQ(outcome(m.source->read_rows("state", 0, 1)), "Err: dataset `/state`: quarle states no fiber for its datatype");
}

TEST_F(Hdf5, RangeSubscriptReadsOnlyItsRows) {
    std::string path = scratch.path("r.h5");
    {
        Writer w(path);
        auto x = iota(300);
        w.dataset(w.root(), "x", H5T_IEEE_F64LE, {100, 3}, x.data());
    }
    auto value = data::read(path);
    ASSERT_TRUE(value);
    const MapVal& m = map_of(*value);
    auto rows = m.rows("x", 10, 10);
    ASSERT_TRUE(rows);
    EXPECT_EQ(outcome(*rows), debug_text(array({10, 3}, Elem::real(), iota(30, 30), {10, 0})));
    // The entry itself stays unread.
    EXPECT_FALSE(m.entries[0].held.get());
    EXPECT_EQ(outcome(m.source->read_rows("x", 95, 10)),
              "Err: dataset `/x`: rows 95 to 104 are not all among its 100 rows");
    EXPECT_EQ(outcome(m.source->read_rows("x", 100, 0)), debug_text(array({0, 3}, Elem::real(), {}, {100, 0})));
}

// A read of a few numbers comes back within the reply, a larger one in a file of its own beside
// it: on either side of the line, a whole dataset and its rows read as they are stored, and
// each took the path its size gives it.
TEST_F(Hdf5, ReadsOnEitherSideOfTheirOwnFileReadTheSame) {
    const size_t line = budget::COUNTED_FROM / sizeof(double);
    std::string path = scratch.path("sizes.h5");
    {
        Writer w(path);
        for (size_t n : {line - 1, line, line + 1}) {
            auto x = iota(n, double(n));
            w.dataset(w.root(), ("x" + std::to_string(n)).c_str(), H5T_IEEE_F64LE, {n}, x.data());
        }
    }
    auto value = data::read(path);
    ASSERT_TRUE(value) << value.error();
    const MapVal& m = map_of(*value);
    for (size_t n : {line - 1, line, line + 1}) {
        const std::string key = "x" + std::to_string(n);
        const data::Hdf5Counts before = data::hdf5_counts();
        EXPECT_EQ(outcome(entry(m, key)), debug_text(array({n}, Elem::real(), iota(n, double(n))))) << key;
        const data::Hdf5Counts after = data::hdf5_counts();
        EXPECT_EQ(after.replies - before.replies, 1u) << key;
        EXPECT_EQ(after.apart - before.apart, n < line ? 0u : 1u) << key;
        EXPECT_EQ(after.numbers - before.numbers, n) << key;
        // Rows across the line and just short of it, each with where they start.
        for (uint64_t first : {uint64_t(1), uint64_t(n - 2)}) {
            const uint64_t count = n - first - 1;
            const uint64_t apart = data::hdf5_counts().apart;
            EXPECT_EQ(outcome(m.source->read_rows(key, first, count)),
                      debug_text(array({count}, Elem::real(), iota(count, double(n + first)), {int64_t(first)})))
                << key << " from " << first;
            EXPECT_EQ(data::hdf5_counts().apart - apart, count < line ? 0u : 1u) << key << " from " << first;
        }
    }
}

// A map's display shows a field it has not read by its shape and fiber, and a group by its
// keys, without reading either: a display of a field of 10^6 numbers reads none of them, and
// reads the same once the field has been read.
TEST_F(Hdf5, ADisplayOfAMapReadsNoFieldOrGroup) {
    std::string path = scratch.path("wide.h5");
    {
        Writer w(path);
        hsize_t dims = hsize_t(1) << 20, chunk = 1 << 14;
        hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
        H5Pset_chunk(dcpl, 1, &chunk);
        H5Pset_deflate(dcpl, 1);
        w.dataset(w.root(), "big", H5T_IEEE_F64LE, {dims}, nullptr, -1, dcpl);
        H5Pclose(dcpl);
        int32_t n[6] = {1, 2, 3, 4, 5, 6};
        w.dataset(w.root(), "grid", H5T_STD_I32LE, {2, 3}, n);
        w.dataset(w.root(), "none", H5T_IEEE_F64LE, {0}, nullptr);
        double rate = 0.5;
        w.dataset(w.root(), "rate", H5T_IEEE_F64LE, {}, &rate);
        hid_t g = w.group(w.root(), "g");
        w.dataset(g, "y", H5T_STD_I64LE, {3}, nullptr);
        w.group(g, "h");
        w.close_groups();
    }
    auto value = data::read(path);
    ASSERT_TRUE(value) << value.error();
    const MapVal& m = map_of(*value);
    const std::string shown = "{big: n=1048576 Real, g: h y, grid: 2x3 Int, none: 0 (empty), rate: 0.5}";
    const data::Hdf5Counts before = data::hdf5_counts();
    EXPECT_EQ(value::display(*value), shown);
    EXPECT_EQ(data::hdf5_counts().replies, before.replies);
    for (const MapEntry& e : m.entries)
        EXPECT_EQ(e.held.get() != nullptr, e.key == "rate") << e.key;
    // Read, they show as they did.
    for (const char* key : {"big", "g", "grid", "none"})
        ASSERT_TRUE(entry(m, key)) << key;
    EXPECT_EQ(data::hdf5_counts().numbers - before.numbers, (uint64_t(1) << 20) + 6);
    EXPECT_EQ(value::display(*value), shown);
}

// The numbers a read brings in are held once, in the array: the file they crossed in is given
// back as they are copied, and never mapped whole beside them.
TEST_F(Hdf5, AReadHoldsItsNumbersOnce) {
    constexpr hsize_t N = hsize_t(1) << 23; // 64 MiB of numbers, never written: a file of a few KiB
    std::string path = scratch.path("fill.h5");
    {
        Writer w(path);
        hsize_t chunk = hsize_t(1) << 18;
        hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
        H5Pset_chunk(dcpl, 1, &chunk);
        double fill = 2.5;
        H5Pset_fill_value(dcpl, H5T_NATIVE_DOUBLE, &fill);
        w.dataset(w.root(), "x", H5T_IEEE_F64LE, {N}, nullptr, -1, dcpl);
        H5Pclose(dcpl);
    }
    auto value = data::read(path);
    ASSERT_TRUE(value) << value.error();
    auto kib = [](const char* field) {
        std::ifstream in("/proc/self/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind(field, 0) == 0)
                return std::strtoull(line.c_str() + std::strlen(field), nullptr, 10);
        return 0ull;
    };
    // The peak resident size starts again from what is resident now.
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const auto base = kib("VmRSS:");
    MapRead read = map_of(*value).source->read("x");
    const auto peak = kib("VmHWM:");
    ASSERT_TRUE(read) << read.error();
    const Numbers& data = read.value().if_array()->data;
    ASSERT_EQ(data.size(), N);
    EXPECT_EQ(data.front(), 2.5);
    EXPECT_EQ(data.back(), 2.5);
    const uint64_t held = N * sizeof(double) / 1024;
    EXPECT_LT(peak - base, held + held / 4) << "KiB resident at the peak, for " << held << " KiB of numbers";
}

TEST_F(Hdf5, RowsOfEveryNumberTypeReadAsTheWholeDoes) {
    // Rows of plain numbers are converted to floats on reading, straight into the array: the
    // widths, signs and byte orders all come out as the whole dataset's read makes them, the
    // integers beyond 2^53 rounded alike.
    std::string path = scratch.path("n.h5");
    const int64_t i64[4] = {INT64_MIN, -(int64_t(1) << 53) - 1, 9007199254740993, INT64_MAX};
    const uint64_t u64[4] = {0, 9007199254740995, uint64_t(1) << 63, UINT64_MAX};
    const int8_t i8[4] = {-128, -1, 0, 127};
    const uint16_t u16[4] = {0, 1, 40000, 65535};
    const float f32[4] = {0.1f, -3.5f, 1e38f, 1e-45f};
    {
        Writer w(path);
        w.dataset(w.root(), "i64", H5T_STD_I64LE, {4}, i64, H5T_NATIVE_INT64);
        w.dataset(w.root(), "i64be", H5T_STD_I64BE, {4}, i64, H5T_NATIVE_INT64);
        w.dataset(w.root(), "u64", H5T_STD_U64LE, {4}, u64, H5T_NATIVE_UINT64);
        w.dataset(w.root(), "u64be", H5T_STD_U64BE, {4}, u64, H5T_NATIVE_UINT64);
        w.dataset(w.root(), "i8", H5T_STD_I8LE, {2, 2}, i8, H5T_NATIVE_INT8);
        w.dataset(w.root(), "u16be", H5T_STD_U16BE, {4}, u16, H5T_NATIVE_UINT16);
        w.dataset(w.root(), "f32be", H5T_IEEE_F32BE, {4}, f32, H5T_NATIVE_FLOAT);
    }
    auto value = data::read(path);
    ASSERT_TRUE(value) << value.error();
    const MapVal& m = map_of(*value);
    auto cast = [](const auto& xs) {
        std::vector<double> out;
        for (auto x : xs)
            out.push_back(static_cast<double>(x));
        return out;
    };
    const std::pair<const char*, std::vector<double>> want[] = {
        {"i64", cast(i64)}, {"i64be", cast(i64)}, {"u64", cast(u64)},   {"u64be", cast(u64)},
        {"i8", cast(i8)},   {"u16be", cast(u16)}, {"f32be", cast(f32)},
    };
    for (const auto& [key, xs] : want) {
        auto rows = m.rows(key, 1, 1);
        ASSERT_TRUE(rows && *rows) << key;
        const ArrayData& a = *(*rows)->if_array();
        std::vector<double> row(a.data.begin(), a.data.end());
        bool square = std::string(key) == "i8";
        std::vector<double> expect(xs.begin() + (square ? 2 : 1), xs.begin() + (square ? 4 : 2));
        EXPECT_EQ(std::memcmp(row.data(), expect.data(), row.size() * sizeof(double)), 0) << key;
        EXPECT_EQ(row.size(), expect.size()) << key;
        EXPECT_EQ(a.shape, square ? std::vector<uint64_t>({1, 2}) : std::vector<uint64_t>({1})) << key;
        auto whole = entry(m, key);
        ASSERT_TRUE(whole) << key;
        const auto& all = whole->if_array()->data;
        EXPECT_EQ(std::memcmp(all.data(), xs.data(), xs.size() * sizeof(double)), 0) << key;
    }
}

TEST_F(Hdf5, HugeClaimsAreRefusedWithoutAllocating) {
    std::string path = scratch.path("huge.h5");
    {
        Writer w(path);
        // 2^60 elements, none of them stored: chunks that were never written read as the fill value.
        hsize_t dims = hsize_t(1) << 60, chunk = 1024;
        hid_t space = H5Screate_simple(1, &dims, nullptr);
        hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
        H5Pset_chunk(dcpl, 1, &chunk);
        H5Dclose(H5Dcreate2(w.root(), "big", H5T_IEEE_F64LE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT));
        H5Sclose(space);
        // 2^26 elements (512 MB as floats) that a whole read would hold: within the read
        // limits, beyond the memory budget below.
        dims = hsize_t(1) << 26;
        space = H5Screate_simple(1, &dims, nullptr);
        H5Dclose(H5Dcreate2(w.root(), "sparse", H5T_IEEE_F64LE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT));
        H5Pclose(dcpl);
        H5Sclose(space);
    }
    auto value = data::read(path);
    ASSERT_TRUE(value) << value.error();
    const MapVal& m = map_of(*value);
    EXPECT_EQ(outcome(entry(m, "big")), "Err: dataset `/big`: 1152921504606846976 element(s), more than this reads "
                                        "at once — take a range of its rows");
    EXPECT_EQ(outcome(m.source->read_rows("big", 5, 2)), debug_text(array({2}, Elem::real(), {0, 0}, {5})));
    // The map's own rows, after the whole read failed, are what they were before it.
    auto rows = m.rows("big", 5, 2);
    ASSERT_TRUE(rows);
    EXPECT_EQ(outcome(*rows), debug_text(array({2}, Elem::real(), {0, 0}, {5})));

    // Under a memory budget (as an evaluation runs) a whole read past it is refused before
    // anything is allocated; its rows still read.
    {
        budget::Scope within(std::uint64_t(64) << 20);
        EXPECT_TRUE(testing::has_text(outcome(entry(m, "sparse")),
                                      "dataset `/sparse`: this value would take 512 MB, and the document's values "
                                      "may hold 64 MB in all"));
        auto sparse_rows = m.rows("sparse", 7, 1);
        ASSERT_TRUE(sparse_rows);
        EXPECT_EQ(outcome(*sparse_rows), debug_text(array({1}, Elem::real(), {0}, {7})));

        // A request made straight to the file's reader keeps to the budget too: the child
        // refuses the read rather than filling 512 MB that this process would then map.
        data::FileReader reader(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        data::h5wire::Request whole;
        whole.op = data::h5wire::Op::Read;
        whole.path = "/sparse";
        auto reply = reader.ask(whole);
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(reply->kind, data::h5wire::Reply::Kind::OverBudget);
    }
}

// A checked-in fixture of tests/golden/eval/data (written by tests/tools/make-data-fixtures).
std::string data_fixture(const std::string& name) {
    const char* root = std::getenv("GLIMMER_TEST_DATA");
    return std::string(root ? root : "tests") + "/golden/eval/data/" + name;
}

// Datasets whose fill time is "never", with chunks never written: the library reports success
// and leaves those parts of a read as it found them, so they read as the dataset's fill value
// (zero when the writer set none), whole or by rows, through the library's conversion and
// through the byte decoder alike, and never as what the reader's memory held.
TEST(Hdf5Fixture, ChunksNeverWrittenReadAsTheFillValue) {
    auto value = data::read(data_fixture("unwritten.h5"));
    ASSERT_TRUE(value) << value.error();
    const MapVal& m = map_of(*value);
    Components never(32, 0.0), filled(32, -1.5);
    for (int i = 0; i < 8; ++i) {
        never[i] = filled[i] = i + 1;
        never[16 + i] = i + 9;
    }
    EXPECT_EQ(outcome(entry(m, "never")), debug_text(array({8, 4}, Elem::real(), never)));
    EXPECT_EQ(outcome(entry(m, "filled")), debug_text(array({8, 4}, Elem::real(), filled)));
    EXPECT_EQ(outcome(m.source->read_rows("never", 3, 2)),
              debug_text(array({2, 4}, Elem::real(), {0, 0, 0, 0, 9, 10, 11, 12}, {3, 0})));
    EXPECT_EQ(outcome(m.source->read_rows("filled", 1, 2)),
              debug_text(array({2, 4}, Elem::real(), {5, 6, 7, 8, -1.5, -1.5, -1.5, -1.5}, {1, 0})));

    Components ints(16, -3.0);
    for (int i = 0; i < 4; ++i)
        ints[4 + i] = i + 1;
    EXPECT_EQ(outcome(entry(m, "ints")), debug_text(array({16}, Elem::integer(), ints)));
    EXPECT_EQ(outcome(m.source->read_rows("ints", 2, 4)), debug_text(array({4}, Elem::integer(), {-3, -3, 1, 2}, {2})));

    auto def = std::make_shared<ProductDef>();
    def->fields = {{"a", Elem::real()}, {"b", Elem::integer()}};
    Elem rec = Elem::product(def);
    EXPECT_EQ(outcome(entry(m, "pts")), debug_text(array({4}, rec, {1, 1, 2, 2, 0.5, 7, 0.5, 7})));
    EXPECT_EQ(outcome(m.source->read_rows("pts", 1, 2)), debug_text(array({2}, rec, {2, 2, 0.5, 7}, {1})));
}

TEST_F(Hdf5, GroupsNestSixtyFourDeep) {
    std::string path = scratch.path("deep.h5");
    {
        Writer w(path);
        hid_t at = w.root();
        for (int i = 0; i < 65; ++i)
            at = w.group(at, "g");
        w.close_groups();
    }
    auto value = data::read(path);
    ASSERT_TRUE(value);
    Value v = *value;
    for (int depth = 1; depth <= 64; ++depth) {
        const MapRead& r = entry(map_of(v), "g");
        ASSERT_TRUE(r) << depth << ": " << r.error();
        v = r.value();
    }
    std::string at;
    for (int i = 0; i < 65; ++i)
        at += "/g";
    EXPECT_EQ(outcome(entry(map_of(v), "g")),
              "Err: group `" + at + "`: 64 groups deep, which is deeper than this reads —              a hard link "
                                    "back to an ancestor is one way a file gets there");
}

// A filter that stores bytes as they are, registered only while the file is written, so
// that the reader meets a dataset whose filter it does not have.
constexpr H5Z_filter_t PASS_FILTER = 300;
size_t pass(unsigned, size_t, const unsigned[], size_t nbytes, size_t*, void**) { return nbytes; }

TEST_F(Hdf5, FailuresAreWorded) {
    std::string junk = scratch.write("junk.h5", std::string("\x89HDF\r\n\x1a\n", 8) + std::string(100, 'x'));
    EXPECT_EQ(data::read(junk).error(),
              junk + ": an HDF5 file this does not read: unable to open file: bad superblock version number");

    std::string path = scratch.path("f.h5");
    {
        H5Z_class2_t cls{H5Z_CLASS_T_VERS, PASS_FILTER, 1, 1, "pass", nullptr, nullptr, pass};
        H5Zregister(&cls);
        Writer w(path);
        hsize_t chunk = 4;
        hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
        H5Pset_chunk(dcpl, 1, &chunk);
        H5Pset_filter(dcpl, PASS_FILTER, 0, 0, nullptr);
        auto x = iota(8);
        w.dataset(w.root(), "filtered", H5T_IEEE_F64LE, {8}, x.data(), -1, dcpl);
        H5Pclose(dcpl);
        H5Zunregister(PASS_FILTER);
    }
    auto root = data::read(path);
    ASSERT_TRUE(root);
    const MapVal& m = map_of(*root);
    // The reader's own account of a failure follows the dataset's name.
    EXPECT_EQ(outcome(entry(m, "filtered")),
              "Err: dataset `/filtered`: can't read data: required filter 'pass' is not registered");
    EXPECT_EQ(outcome(m.source->read("missing")),
              "Err: dataset `/missing`: unable to open dataset: object 'missing' doesn't exist");
    auto file = std::make_shared<const data::H5File>(path, ::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    auto missing = data::group_map(file, "/nowhere", 1);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "group `/nowhere`: unable to open group: object 'nowhere' doesn't exist");
}

TEST_F(Hdf5, ADatasetWhoseRecordIsDamagedIsRefusedAlone) {
    std::string path = scratch.path("damaged.h5");
    {
        Writer w(path);
        hid_t rec = H5Tcreate(H5T_COMPOUND, 8);
        H5Tinsert(rec, "ZZZZMEMBER", 0, H5T_NATIVE_DOUBLE);
        double one = 1;
        w.dataset(w.root(), "bad", rec, {1}, &one);
        w.dataset(w.root(), "good", H5T_IEEE_F64LE, {1}, &one);
        H5Tclose(rec);
    }
    // The datatype record begins eight bytes before its first member's name: its version and
    // class byte is made one that no reader knows.
    std::string bytes;
    {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    size_t name = bytes.find("ZZZZMEMBER");
    ASSERT_NE(name, std::string::npos);
    ASSERT_GE(name, 8u);
    bytes[name - 8] = '\xff';
    scratch.write("damaged.h5", bytes);

    auto value = data::read(path);
    ASSERT_TRUE(value) << value.error();
    const MapVal& m = map_of(*value);
    EXPECT_EQ(outcome(entry(m, "bad")), "Err: dataset `/bad`: its own record does not read");
    EXPECT_EQ(outcome(entry(m, "good")), debug_text(array({1}, Elem::real(), {1})));
}

// Reads every member of every group, by rows and whole, as documents may; the outcomes, in
// order, as texts.
void touch_all(const Value& v, int depth, std::vector<std::string>& out) {
    const MapVal* m = v.if_map();
    if (!m || depth > 8)
        return;
    for (size_t i = 0; i < m->size(); ++i) {
        if (auto rows = m->rows(m->entries[i].key, 0, 2))
            out.push_back(*rows ? std::string("rows") : rows->error());
        const MapRead& r = m->at(i);
        out.push_back(r ? "read" : r.error());
        if (r)
            touch_all(r.value(), depth + 1, out);
    }
}

std::string fixture(const std::string& name) {
    const char* root = std::getenv("GLIMMER_TEST_DATA");
    return std::string(root ? root : "tests") + "/data/" + name;
}

// Damaged files, each read to its last member: whatever the library does with them ends in
// the reader process, and every failure comes back in words. Also run under a bounded
// address space (the test below), where the sanitizer's allocator cannot run.
TEST_F(Hdf5, DamagedFilesAreReadInTheReaderAndRefusedInWords) {
    // A file of groups with many links, a few of its bytes changed: the library frees memory
    // twice while it lists and reads them.
    std::string links = scratch.path("damaged.h5");
    std::filesystem::copy_file(fixture("damaged-links.h5"), links);
    // The same file cut short, and one whose every group record has a bit flipped.
    std::string bytes;
    {
        std::ifstream in(links, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::string cut = scratch.write("cut.h5", bytes.substr(0, bytes.size() / 2));
    std::string flipped_bytes = bytes;
    for (size_t at = 0; (at = flipped_bytes.find("TREE", at)) != std::string::npos; at += 4)
        flipped_bytes[at + 6] = char(flipped_bytes[at + 6] ^ 0x10);
    std::string flipped = scratch.write("flipped.h5", flipped_bytes);
    // A sound file loaded before them, and read while the damaged ones bring its reader down.
    std::string sound = scratch.path("sound.h5");
    {
        Writer w(sound);
        auto x = iota(10);
        w.dataset(w.root(), "x", H5T_IEEE_F64LE, {10}, x.data());
    }
    auto before = data::read(sound);
    ASSERT_TRUE(before) << before.error();
    const MapVal& held = map_of(*before);

    for (const std::string& path : {links, cut, flipped}) {
        for (int again = 0; again < 3; ++again) { // each load reads the file afresh
            auto value = data::read(path);
            std::vector<std::string> outcomes;
            if (value)
                touch_all(*value, 0, outcomes);
            else
                outcomes.push_back(value.error());
            for (const auto& o : outcomes)
                EXPECT_FALSE(o.empty()) << path << ": a failure without words";
            if (path == links) {
                ASSERT_FALSE(value);
                EXPECT_EQ(value.error(), path + ": an HDF5 file this does not read: reading it brought the HDF5 "
                                                "library down — the file is damaged");
            }
            EXPECT_EQ(outcome(held.source->read_rows("x", again, 1)),
                      debug_text(array({1}, Elem::real(), {double(again)}, {again})))
                << path;
        }
    }
    // The sound file reads, whole, and a load of it afresh.
    EXPECT_EQ(outcome(entry(held, "x")), debug_text(array({10}, Elem::real(), iota(10))));
    auto value = data::read(sound);
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ(outcome(entry(map_of(*value), "x")), debug_text(array({10}, Elem::real(), iota(10))));
}

TEST_F(Hdf5, DamagedFilesUnderABoundedAddressSpace) {
    // `ulimit -v`, as shared compute nodes set it: the reader inherits the bound and reads on
    // the C library's allocator. The test above runs again in a process of its own under it.
#ifdef GLIMMER_SANITIZED
    GTEST_SKIP() << "the sanitizers cannot start under an address-space bound";
#endif
    auto ended = spawn::run("/bin/sh",
                            {"-c", "ulimit -v 4000000 && exec \"$0\" --gtest_filter=Hdf5.DamagedFilesAreRead*",
                             "/proc/" + std::to_string(::getpid()) + "/exe"},
                            std::chrono::seconds(120));
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_EQ(ended->how, spawn::Ended::How::Exited);
    EXPECT_EQ(ended->code, 0);
}

// A long-lived session loads one file many times: each load sees the file as it is now, also
// when it was rewritten in place (same inode, same size) and when it is named by two paths,
// and a map of an earlier load reads what its file holds.
TEST_F(Hdf5, EveryLoadSeesTheFileAsItIsNow) {
    std::string path = scratch.path("d.h5");
    auto write = [&](double x0) {
        std::string tmp = scratch.path("d-next.h5");
        {
            Writer w(tmp);
            Components x = iota(64, x0);
            w.dataset(w.root(), "x", H5T_IEEE_F64LE, {64}, x.data());
        }
        // Rewritten in place: the same file, its bytes replaced.
        std::ifstream in(tmp, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        std::ofstream out(path, std::ios::binary | std::ios::in | std::ios::out);
        if (!out)
            out.open(path, std::ios::binary);
        out.write(bytes.data(), std::streamsize(bytes.size()));
    };
    auto sum = [](const Value& v) {
        const MapRead* r = map_of(v).get("x");
        double s = 0;
        if (r && *r)
            for (double x : r->value().if_array()->data)
                s += x;
        return s;
    };
    write(0);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    auto first = data::read(path);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(sum(*first), 2016);
    for (int round = 1; round <= 4; ++round) {
        write(round * 1000);
        struct stat now {};
        ASSERT_EQ(::stat(path.c_str(), &now), 0);
        ASSERT_EQ(now.st_ino, before.st_ino);
        std::string dotted = std::filesystem::path(path).parent_path().string() + "/./d.h5";
        for (const std::string& name : {path, dotted}) {
            auto again = data::read(name);
            ASSERT_TRUE(again) << again.error();
            EXPECT_EQ(sum(*again), 2016 + 64 * round * 1000) << name << " in round " << round;
            MapRead rows = map_of(*again).source->read_rows("x", 10, 1);
            ASSERT_TRUE(rows) << rows.error();
            EXPECT_EQ(rows.value().if_array()->data[0], round * 1000 + 10);
        }
    }
    // The first load's map, held all along, reads its file as it is now.
    MapRead rows = map_of(*first).source->read_rows("x", 3, 1);
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(rows.value().if_array()->data[0], 4003);
}

// The reader process ends: in the middle of a request (that request's worded failure), while
// it waits (started again unseen), or does not answer (its request's failure after the wait).
// The next load works in each case.
TEST_F(Hdf5, AReaderThatDiesOrHangsFailsOneLoadInWords) {
    std::string sound = scratch.path("sound.h5");
    {
        Writer w(sound);
        double one = 1;
        w.dataset(w.root(), "x", H5T_IEEE_F64LE, {1}, &one);
    }
    const std::string real = spawn::beside_self(data::HDF5_READER);
    auto script = [&](const std::string& name, const std::string& body) {
        std::string p = scratch.write(name, "#!/bin/sh\n" + body + "\n");
        ::chmod(p.c_str(), 0755);
        return p;
    };
    ASSERT_TRUE(data::read(sound));

    // Killed outside any request: the next request starts a new reader.
    auto pid = data::hdf5_reader_pid();
    ASSERT_TRUE(pid);
    ::kill(*pid, SIGKILL);
    // Until it has ended, as a wait for it would see, without reaping it: that is the
    // reader's to do. (Its first thread shows as a zombie before its other threads have
    // ended, which on a busy machine can be a while.)
    EXPECT_TRUE(testing::eventually([&] {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(*pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
               info.si_pid == *pid;
    }));
    auto value = data::read(sound);
    ASSERT_TRUE(value) << value.error();
    EXPECT_NE(data::hdf5_reader_pid(), pid);

    data::set_hdf5_reader(script("dies", "head -c 1 >/dev/null\nkill -KILL $$"));
    EXPECT_EQ(data::read(sound).error(),
              sound + ": an HDF5 file this does not read: its reader ended on signal 9 (Killed) while reading it");
    data::set_hdf5_reader(script("hangs", "exec sleep 30"), std::chrono::milliseconds(1000));
    EXPECT_EQ(data::read(sound).error(), sound + ": an HDF5 file this does not read: reading it did not end within 1 s "
                                                 "— the file is damaged, or cannot be read as fast as it is asked for");
    data::set_hdf5_reader(scratch.path("no-such-reader"));
    EXPECT_EQ(data::read(sound).error(), sound + ": an HDF5 file this does not read: its reader `" +
                                             scratch.path("no-such-reader") +
                                             "` does not start: No such file or directory");
    data::set_hdf5_reader(real);
    value = data::read(sound);
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ(outcome(entry(map_of(*value), "x")), debug_text(array({1}, Elem::real(), {1})));
}

// The reader's replies are outside input: a reply that says more than it holds is refused
// in words, whatever count or size in it is wrong.
TEST(Hdf5Wire, RepliesAreCheckedBeforeUse) {
    namespace wire = data::h5wire;
    wire::Reply reply;
    reply.kind = wire::Reply::Kind::Members;
    auto def = std::make_shared<ProductDef>();
    def->fields = {{"a", Elem::real()}, {"b", Elem::vec_of(Elem::integer(), 3)}};
    reply.members.emplace_back("f", Member{Member::Field{Elem::product(def), IndexSpace::with_shape({5, 2})}});
    reply.members.emplace_back("g", Member{Member::Group{{"p", "q"}}});
    reply.members.emplace_back("s", Member{Member::Small{array({2}, Elem::real(), {1.5, 2.5}, {4})}});
    reply.members.emplace_back("t", Member{Member::Small{Value::str("text")}});
    reply.members.emplace_back("r", Member{Member::Refused{"dataset `/r`: no"}});
    wire::BytesSink sink;
    wire::write_reply(reply, sink);
    {
        wire::BytesSource source(sink.bytes);
        auto back = wire::read_reply(source);
        ASSERT_TRUE(back) << back.error();
        ASSERT_EQ(back->members.size(), 5u);
        for (size_t i = 0; i < 5; ++i) {
            EXPECT_EQ(back->members[i].first, reply.members[i].first);
            EXPECT_EQ(debug_text(back->members[i].second), debug_text(reply.members[i].second));
        }
    }
    // Every byte cut off, and every count made huge, is refused in words.
    for (size_t n = 0; n < sink.bytes.size(); ++n) {
        wire::BytesSource source(std::span(sink.bytes.data(), n));
        auto back = wire::read_reply(source);
        ASSERT_FALSE(back) << n;
        EXPECT_TRUE(testing::begins_with(back.error(), "its reader's reply is malformed: "));
    }
    for (size_t at = 9; at + 8 <= sink.bytes.size(); ++at) {
        std::vector<uint8_t> bad = sink.bytes;
        uint64_t huge = UINT64_MAX - 3;
        std::memcpy(bad.data() + at, &huge, 8);
        wire::BytesSource source(bad);
        auto back = wire::read_reply(source);
        if (!back) {
            EXPECT_TRUE(testing::begins_with(back.error(), "its reader's reply is malformed: "));
        }
    }
}

TEST_F(Hdf5, MembersReadFromManyThreads) {
    std::string path = scratch.path("threads.h5");
    constexpr int N = 16;
    {
        Writer w(path);
        for (int i = 0; i < N; ++i) {
            auto x = iota(1000, i);
            w.dataset(w.root(), ("d" + std::to_string(100 + i)).c_str(), H5T_IEEE_F64LE, {1000}, x.data());
        }
    }
    for (int round = 0; round < 3; ++round) {
        auto value = data::read(path);
        ASSERT_TRUE(value);
        auto shared = value->map_ptr();
        std::vector<std::thread> threads;
        std::atomic<int> wrong{0};
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                for (int k = 0; k < N; ++k) {
                    int i = (k + t * 5) % N;
                    auto key = "d" + std::to_string(100 + i);
                    auto rows = shared->rows(key, 10, 5);
                    const MapRead* whole = shared->get(key);
                    if (!whole || !*whole || whole->value().if_array()->data[999] != 999 + i)
                        ++wrong;
                    if (rows && (!*rows || rows->value().if_array()->data[0] != 10 + i))
                        ++wrong;
                }
            });
        for (auto& th : threads)
            th.join();
        EXPECT_EQ(wrong, 0);
    }
}

TEST(Hdf5Decode, SitesRunOutOfBytes) {
    h5::Type i4{h5::Type::Class::Integer, 4, false, true, "int32", {}, {}, nullptr};
    auto i4p = std::make_shared<const h5::Type>(i4);
    h5::Type rec{h5::Type::Class::Compound, 8, false, false, "compound", {{"a", 0, i4p}, {"b", 6, i4p}}, {}, nullptr};
    Components out{9};
    const uint8_t bytes[8] = {1, 0, 0, 0, 2, 0, 0, 0};
    EXPECT_FALSE(h5read::decode_site(rec, bytes, out));
    EXPECT_EQ(out, Components{9}) << "nothing appended on failure";
    h5::Type be{h5::Type::Class::Integer, 2, true, true, "int16", {}, {}, nullptr};
    const uint8_t two[2] = {0xff, 0xfe};
    EXPECT_TRUE(h5read::decode_site(be, two, out));
    EXPECT_EQ(out.back(), -2);
    EXPECT_FALSE(h5read::decode_site(be, std::span(two, 1), out));
}

} // namespace
} // namespace glimmer

namespace glimmer {
namespace {

// The processes the reader has forked and not yet reaped: one per loaded file.
std::vector<pid_t> reader_children() {
    std::vector<pid_t> out;
    auto reader = data::hdf5_reader_pid();
    if (!reader)
        return out;
    std::ifstream in("/proc/" + std::to_string(*reader) + "/task/" + std::to_string(*reader) + "/children");
    pid_t pid;
    while (in >> pid) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        size_t close = line.rfind(')');
        if (close != std::string::npos && line.substr(close + 2, 1) != "Z")
            out.push_back(pid);
    }
    return out;
}

// A reader started afresh, with no children: those that earlier tests started (a request made
// while another waited starts one more) are gone.
void fresh_reader(std::chrono::milliseconds wait = data::HDF5_READ_WAIT) {
    data::set_hdf5_reader(spawn::beside_self(data::HDF5_READER), wait);
}

using testing::eventually;

// Whether thread `tid` of this process waits in `poll`: the sign that a request it made was
// sent and its reply is awaited (a thread that runs has no system call to show).
bool awaits_reply(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long call = -1;
    in >> call;
#ifdef SYS_poll
    if (call == SYS_poll)
        return true;
#endif
    return call == SYS_ppoll;
}

void write_numbers(const std::string& path, int datasets, double from) {
    Writer w(path);
    for (int i = 0; i < datasets; ++i) {
        auto x = iota(100, from + i);
        w.dataset(w.root(), ("d" + std::to_string(i)).c_str(), H5T_IEEE_F64LE, {100}, x.data());
    }
}

// The descriptors a process holds open.
size_t open_descriptors(pid_t pid) {
    std::error_code ec;
    auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
    return ec ? 0 : static_cast<size_t>(std::distance(it, std::filesystem::directory_iterator()));
}

// Every request of every load is answered by one process of the reader's: a second file goes
// to the same process, which lets the file go when the load's maps go; a process that ends is
// replaced, and the next request of a file it held is answered by the new one.
TEST_F(Hdf5, OneProcessAnswersEveryRequestOfEveryLoad) {
    fresh_reader();
    std::string a = scratch.path("a.h5"), b = scratch.path("b.h5");
    write_numbers(a, 4, 0);
    write_numbers(b, 1, 100);
    auto first = data::read(a);
    ASSERT_TRUE(first) << first.error();
    auto children = reader_children();
    ASSERT_EQ(children.size(), 1u);
    const pid_t serving = children[0];
    const MapVal& m = map_of(*first);
    for (int i = 0; i < 4; ++i) {
        std::string key = "d" + std::to_string(i);
        EXPECT_EQ(outcome(entry(m, key)), debug_text(array({100}, Elem::real(), iota(100, i)))) << key;
        EXPECT_EQ(outcome(m.source->read_rows(key, 5, 1)), debug_text(array({1}, Elem::real(), {5.0 + i}, {5})));
    }
    EXPECT_EQ(reader_children(), std::vector<pid_t>{serving});

    // The reply files of the last request may still be open a moment: at most one more.
    const size_t holding_a = open_descriptors(serving);
    {
        auto second = data::read(b);
        ASSERT_TRUE(second) << second.error();
        EXPECT_EQ(outcome(entry(map_of(*second), "d0")), debug_text(array({100}, Elem::real(), iota(100, 100))));
        EXPECT_EQ(reader_children(), std::vector<pid_t>{serving});
        EXPECT_GT(open_descriptors(serving), holding_a);
    }
    // The second load's maps are gone, and with them the process's hold on its file.
    // (A file holds two descriptors there: the one handed over, and the library's own.)
    EXPECT_TRUE(eventually([&] { return open_descriptors(serving) <= holding_a; }));

    // The process ends between two requests (killed from outside): the next request is
    // answered by a new one, unseen.
    ::kill(serving, SIGKILL);
    EXPECT_TRUE(eventually([&] { return reader_children().empty(); }));
    EXPECT_EQ(outcome(m.source->read_rows("d1", 0, 1)), debug_text(array({1}, Elem::real(), {1})));
    children = reader_children();
    ASSERT_EQ(children.size(), 1u);
    EXPECT_NE(children[0], serving);
}

// The process keeps only the files asked about lately open in the library: one asked about
// again after a score of others is opened again, and reads as it did.
TEST_F(Hdf5, FilesAskedAboutLongAgoAreOpenedAgain) {
    fresh_reader();
    constexpr int FILES = 20;
    std::vector<Value> loads;
    for (int i = 0; i < FILES; ++i) {
        std::string path = scratch.path("f" + std::to_string(i) + ".h5");
        write_numbers(path, 1, 100 * i);
        auto value = data::read(path);
        ASSERT_TRUE(value) << value.error();
        loads.push_back(*value);
    }
    auto children = reader_children();
    ASSERT_EQ(children.size(), 1u);
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < FILES; ++i)
            EXPECT_EQ(outcome(map_of(loads[i]).source->read_rows("d0", 3, 1)),
                      debug_text(array({1}, Elem::real(), {100.0 * i + 3}, {3})))
                << i << " in round " << round;
    // Every file's descriptor, and the library's own of no more than a few of them.
    EXPECT_LT(open_descriptors(children[0]), size_t(2 * FILES));
}

// A request that ends its file's process fails in words; the file's next request is answered
// by a new process, which reads the rest of the file.
TEST_F(Hdf5, ARequestThatEndsItsProcessFailsAloneInWords) {
    fresh_reader();
    std::string path = scratch.path("two.h5");
    {
        Writer w(path);
        auto x = iota(100);
        w.dataset(w.root(), "x", H5T_IEEE_F64LE, {100}, x.data());
    }
    auto value = data::read(path);
    ASSERT_TRUE(value) << value.error();
    const MapVal& m = map_of(*value);
    auto children = reader_children();
    ASSERT_EQ(children.size(), 1u);
    // The process is stopped while it answers: the request fails, and only it.
    const pid_t asking = ::gettid();
    std::thread killer([&] {
        EXPECT_TRUE(eventually([&] { return awaits_reply(asking); }));
        ::kill(children[0], SIGKILL);
    });
    ::kill(children[0], SIGSTOP);
    MapRead rows = m.source->read_rows("x", 0, 2);
    killer.join();
    EXPECT_EQ(outcome(rows), "Err: dataset `/x`: reading it brought the HDF5 library down — the file is damaged");
    EXPECT_EQ(outcome(m.source->read_rows("x", 5, 1)), debug_text(array({1}, Elem::real(), {5}, {5})));
}

// A process stopped (not ended) while a request waits is said to have stopped, not called a
// damaged file, after the wait and not the longer one a read may be given; a request made
// meanwhile goes to another process, and the next request is answered by a new one.
TEST_F(Hdf5, AStoppedProcessIsSaidToHaveStopped) {
    std::string path = scratch.path("halt.h5");
    write_numbers(path, 1, 0);
    fresh_reader(std::chrono::milliseconds(1000));
    auto value = data::read(path);
    ASSERT_TRUE(value) << value.error();
    const MapVal& m = map_of(*value);
    auto children = reader_children();
    ASSERT_EQ(children.size(), 1u);
    ::kill(children[0], SIGSTOP);
    // A request made meanwhile on another thread is answered by another process, at once.
    std::optional<std::chrono::steady_clock::duration> beside_took;
    std::string beside;
    const pid_t asking = ::gettid();
    std::thread other([&] {
        EXPECT_TRUE(eventually([&] { return awaits_reply(asking); }));
        auto at = std::chrono::steady_clock::now();
        beside = outcome(m.source->read_rows("d0", 7, 1));
        beside_took = std::chrono::steady_clock::now() - at;
    });
    auto start = std::chrono::steady_clock::now();
    MapRead rows = m.source->read_rows("d0", 0, 2);
    auto took = std::chrono::steady_clock::now() - start;
    other.join();
    EXPECT_EQ(beside, debug_text(array({1}, Elem::real(), {7}, {7})));
    ASSERT_TRUE(beside_took);
    EXPECT_LT(*beside_took, took);
    EXPECT_EQ(outcome(rows), "Err: dataset `/d0`: its reader stopped answering: the process reading it was "
                             "stopped (not ended) and did not go on within 1 s");
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_EQ(outcome(m.source->read_rows("d0", 5, 1)), debug_text(array({1}, Elem::real(), {5}, {5})));
    fresh_reader();
}

// A file renamed over, or removed, after its load is said to have changed while it was read,
// in the reader's words for a file that moved under a read, not the library's.
TEST_F(Hdf5, AFileReplacedAfterItsLoadHasChanged) {
    const std::string changed = "the file changed while it was read (another file was put in its place, or it "
                                "was removed) — it is read again once it has settled";
    for (bool removed : {false, true}) {
        std::string path = scratch.path("swapped.h5"), other = scratch.path("other.h5");
        write_numbers(path, 1, 0);
        write_numbers(other, 1, 100);
        auto value = data::read(path);
        ASSERT_TRUE(value) << value.error();
        const MapVal& m = map_of(*value);
        EXPECT_EQ(outcome(m.source->read_rows("d0", 1, 1)), debug_text(array({1}, Elem::real(), {1}, {1})));
        ASSERT_EQ(removed ? ::unlink(path.c_str()) : ::rename(other.c_str(), path.c_str()), 0);
        EXPECT_EQ(outcome(m.source->read_rows("d0", 1, 1)), "Err: dataset `/d0`: " + changed) << removed;
        ::unlink(other.c_str());
    }
}

// A box of a field, on every axis, is read alone: the rest of the dataset is never read, also
// when it is larger than one read takes; its axes keep their coordinates.
TEST_F(Hdf5, ABoxOfAFieldReadsOnlyTheBox) {
    std::string path = scratch.path("box.h5");
    {
        Writer w(path);
        auto x = iota(60);
        w.dataset(w.root(), "x", H5T_IEEE_F64LE, {5, 4, 3}, x.data());
        int16_t small[6] = {1, -2, 3, -4, 5, -6};
        w.dataset(w.root(), "i", H5T_STD_I16BE, {2, 3}, small, H5T_NATIVE_INT16);
        // 2^40 sites, none stored.
        hsize_t dims[2] = {hsize_t(1) << 20, hsize_t(1) << 20}, chunk[2] = {64, 64};
        hid_t space = H5Screate_simple(2, dims, nullptr);
        hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
        H5Pset_chunk(dcpl, 2, chunk);
        H5Dclose(H5Dcreate2(w.root(), "huge", H5T_IEEE_F64LE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT));
        H5Pclose(dcpl);
        H5Sclose(space);
    }
    auto value = data::read(path);
    ASSERT_TRUE(value) << value.error();
    const MapVal& m = map_of(*value);
    auto box = [&](const std::string& key, std::vector<uint64_t> first, std::vector<uint64_t> count) {
        auto read = m.box(key, first, count);
        return read ? outcome(*read) : std::string("declined");
    };
    // Rows 1-2, columns 2-3, both layers of x.
    EXPECT_EQ(box("x", {1, 2, 0}, {2, 2, 3}),
              debug_text(array({2, 2, 3}, Elem::real(), {18, 19, 20, 21, 22, 23, 30, 31, 32, 33, 34, 35}, {1, 2, 0})));
    EXPECT_EQ(box("i", {0, 1}, {2, 2}), debug_text(array({2, 2}, Elem::integer(), {-2, 3, 5, -6}, {0, 1})));
    EXPECT_EQ(box("x", {4, 0, 0}, {0, 4, 3}), debug_text(array({0, 4, 3}, Elem::real(), {}, {4, 0, 0})));
    EXPECT_EQ(box("huge", {1000, 999999}, {2, 2}), debug_text(array({2, 2}, Elem::real(), {0, 0, 0, 0}, {1000, 999999})));
    EXPECT_EQ(outcome(entry(m, "huge")), "Err: dataset `/huge`: 1099511627776 element(s), more than this reads at "
                                         "once — take a range of its rows");
    EXPECT_EQ(box("x", {1, 3, 0}, {2, 2, 3}), "Err: dataset `/x`: sites 3 to 4 of axis 1 are not all among its 4");
    EXPECT_EQ(box("x", {1, 0}, {2, 2}), "Err: dataset `/x`: it has 3 axes where the read names 2");
    EXPECT_FALSE(m.entries[2].held.get()); // x, unread
    // A field read whole gives its boxes itself.
    ASSERT_TRUE(entry(m, "x"));
    EXPECT_EQ(box("x", {0, 0, 0}, {1, 1, 1}), "declined");
}

// A link to what is not a regular file (a FIFO here, which would hold the read until a writer
// came) is refused at once, in words naming it.
TEST_F(Hdf5, ALinkToAFifoIsRefusedAtOnce) {
    std::string fifo = scratch.path("pipe.h5");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string path = scratch.path("links.h5");
    {
        Writer w(path);
        double one = 1;
        w.dataset(w.root(), "x", H5T_IEEE_F64LE, {1}, &one);
        H5Lcreate_external(fifo.c_str(), "/x", w.root(), "far", H5P_DEFAULT, H5P_DEFAULT);
    }
    data::set_hdf5_reader(spawn::beside_self(data::HDF5_READER), std::chrono::milliseconds(10000));
    auto start = std::chrono::steady_clock::now();
    auto value = data::read(path);
    ASSERT_TRUE(value) << value.error();
    const MapVal& m = map_of(*value);
    EXPECT_EQ(m.keys(), (std::vector<std::string>{"far", "x"}));
    EXPECT_EQ(outcome(entry(m, "far")),
              "Err: link `/far`: it leads to `" + fifo + "`, which is a FIFO — only regular files are read");
    EXPECT_EQ(outcome(m.source->read("far")),
              "Err: dataset `/far`: it leads to `" + fifo + "`, which is a FIFO — only regular files are read");
    EXPECT_EQ(outcome(entry(m, "x")), debug_text(array({1}, Elem::real(), {1})));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    data::set_hdf5_reader(spawn::beside_self(data::HDF5_READER));
}

// A reader that cannot start a process for a file says so. Only the reader built for the
// tests can be told to fail so: the program's reads the file whatever its environment says.
TEST_F(Hdf5, AReaderThatCannotForkSaysSo) {
    std::string path = scratch.path("one.h5");
    write_numbers(path, 1, 0);
    ::setenv("GLIMMER_H5READ_FORK_FAILS", "1", 1);
    data::set_hdf5_reader(spawn::beside_self(TEST_READER));
    auto value = data::read(path);
    data::set_hdf5_reader(spawn::beside_self(data::HDF5_READER));
    auto shipped = data::read(path);
    ::unsetenv("GLIMMER_H5READ_FORK_FAILS");
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error(), path + ": an HDF5 file this does not read: its reader could not start a process to "
                                    "read it: Resource temporarily unavailable");
    EXPECT_TRUE(shipped) << shipped.error();
}

// A file rewritten in place, cut short or filled with zeros while its members are read never
// hands on what it held meanwhile: every read gives the dataset's own numbers or fails in words.
TEST_F(Hdf5, AFileChangedWhileItIsReadIsNeverReadHalfWritten) {
    std::string path = scratch.path("moving.h5");
    constexpr size_t N = 1 << 19;
    {
        Writer w(path);
        hsize_t chunk = 1 << 14;
        hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
        H5Pset_chunk(dcpl, 1, &chunk);
        H5Pset_deflate(dcpl, 9);
        auto x = iota(N, 1);
        w.dataset(w.root(), "x", H5T_IEEE_F64LE, {N}, x.data(), -1, dcpl);
        H5Pclose(dcpl);
    }
    std::string bytes;
    {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    auto value = data::read(path);
    ASSERT_TRUE(value) << value.error();
    auto map = value->map_ptr();
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int round = 0; !stop; ++round) {
            int fd = ::open(path.c_str(), O_WRONLY);
            if (round % 3 == 0) {
                (void)!::ftruncate(fd, static_cast<off_t>(bytes.size() / 2));
            } else {
                std::string zeros(bytes.size() / 2, '\0');
                (void)!::pwrite(fd, zeros.data(), zeros.size(), static_cast<off_t>(bytes.size() / 4));
            }
            ::usleep(2000);
            (void)!::pwrite(fd, bytes.data(), bytes.size(), 0);
            ::close(fd);
            ::usleep(3000);
        }
    });
    int right = 0, worded = 0, wrong = 0;
    for (int i = 0; i < 40; ++i) {
        MapRead read = map->source->read("x");
        if (!read) {
            ++worded;
            EXPECT_FALSE(read.error().empty());
            continue;
        }
        const Numbers& data = read.value().if_array()->data;
        bool same = data.size() == N;
        for (size_t k = 0; same && k < N; ++k)
            same = data[k] == double(k + 1);
        ++(same ? right : wrong);
    }
    stop = true;
    writer.join();
    EXPECT_EQ(wrong, 0) << right << " read right, " << worded << " refused in words";
    // Settled again, the file reads.
    MapRead read = map->source->read_rows("x", N - 1, 1);
    EXPECT_EQ(outcome(read), debug_text(array({1}, Elem::real(), {double(N)}, {int64_t(N - 1)})));
}

// Puts the bytes of `from` into the file at `path` in place: the same file (device and
// inode), its bytes replaced, as a program that rewrites its file does.
void rewrite_in_place(const std::string& from, const std::string& path) {
    std::ifstream in(from, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    ::close(fd);
}

// A load of a file rewritten in place, made while a map of an earlier load of it stays open,
// lists the file as it is now: the earlier open, whose records describe the file as it was,
// is not what the new load is answered from.
TEST_F(Hdf5, ALoadAfterAnInPlaceRewriteListsTheFileAsItIsNow) {
    std::string path = scratch.path("run.h5"), next = scratch.path("next.h5");
    {
        Writer w(path);
        auto x = iota(8);
        w.dataset(w.root(), "x", H5T_IEEE_F64LE, {8}, x.data());
    }
    auto first = data::read(path);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(map_of(*first).get("x") && *map_of(*first).get("x"));
    for (int round = 1; round <= 3; ++round) {
        {
            Writer w(next);
            auto x = iota(8, round);
            auto y = iota(4, round / 10.0);
            int64_t k = round;
            w.dataset(w.root(), "x", H5T_IEEE_F64LE, {8}, x.data());
            w.dataset(w.root(), "y", H5T_IEEE_F64LE, {4}, y.data());
            w.dataset(w.root(), "k", H5T_STD_I64LE, {}, &k);
        }
        rewrite_in_place(next, path);
        auto again = data::read(path);
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(map_of(*again).keys(), (std::vector<std::string>{"k", "x", "y"})) << "round " << round;
        EXPECT_EQ(outcome(entry(map_of(*again), "k")), "Int(" + std::to_string(round) + ")");
        EXPECT_EQ(outcome(entry(map_of(*again), "y")), debug_text(array({4}, Elem::real(), iota(4, round / 10.0))));
    }
}

// A live load reads the root's small fields with its map, in the same look at the file, so
// that a rewrite in place cannot come between the map and their reads; large fields, and the
// plain read's, are read when touched.
TEST_F(Hdf5, ALiveLoadReadsTheSmallFieldsWithItsMap) {
    std::string path = scratch.path("small.h5");
    {
        Writer w(path);
        auto x = iota(8), y = iota(4), big = iota(10000);
        w.dataset(w.root(), "x", H5T_IEEE_F64LE, {8}, x.data());
        w.dataset(w.root(), "y", H5T_IEEE_F64LE, {2, 2}, y.data());
        w.dataset(w.root(), "big", H5T_IEEE_F64LE, {10000}, big.data());
    }
    auto replies = [] { return data::hdf5_counts().replies; };
    uint64_t before = replies();
    auto plain = data::read(path);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(replies() - before, 1u) << "the map alone";
    before = replies();
    data::LiveFiles files;
    auto live = files.read(path);
    ASSERT_TRUE(live) << live.error();
    EXPECT_EQ(replies() - before, 3u) << "the map, x and y";
    // What they read is what a touch reads.
    for (const char* key : {"x", "y", "big"})
        EXPECT_EQ(outcome(entry(map_of(*live), key)), outcome(entry(map_of(*plain), key))) << key;
}

// Dates the file's last change `ago` back, or to now: how long its writer has left it alone.
void modified_ago(const std::string& path, std::chrono::seconds ago) {
    struct timespec t[2];
    ::clock_gettime(CLOCK_REALTIME, &t[0]);
    t[0].tv_sec -= ago.count();
    t[1] = t[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
}

// A file whose writer holds its write lock (the HDF5 library takes one for as long as it has a
// file open for writing) and wrote to it a moment ago is not read: the read fails in words and
// is marked unsettled, and the load's read shows the last whole value meanwhile. Once the
// writer has left it alone for the quiet period (flushed, and waiting to write again) it is
// read though still held; let go of, it reads too.
TEST_F(Hdf5, AFileItsWriterHoldsLockedIsReadOnceItHasGoneQuiet) {
    std::string path = scratch.path("locked.h5");
    write_numbers(path, 1, 0);
    data::LiveFiles files;
    auto whole = files.read(path);
    ASSERT_TRUE(whole) << whole.error();
    for (bool record_lock : {false, true}) {
        int holder = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(holder, 0);
        struct flock range {};
        range.l_type = F_WRLCK;
        range.l_whence = SEEK_SET;
        // A record lock of the open file (one of the process would go when this process
        // closes any descriptor of the file, as the reads here do).
        ASSERT_EQ(record_lock ? ::fcntl(holder, F_OFD_SETLK, &range) : ::flock(holder, LOCK_EX), 0);
        modified_ago(path, std::chrono::seconds(0));
        data::Reading locked = data::read_as_written(path, data::LIVE_QUIET_FOR);
        ASSERT_FALSE(locked.value);
        EXPECT_EQ(locked.value.error(), path + ": an HDF5 file this does not read: the file is being written (its "
                                               "writer holds it locked and wrote to it a moment ago) — it is read "
                                               "again once it has settled");
        EXPECT_EQ(locked.awaits, data::Awaits::Quiet) << "held, it is read once it has gone quiet";
        auto shown = files.read(path);
        ASSERT_TRUE(shown) << shown.error();
        EXPECT_EQ(shown->if_map(), whole->if_map()) << "the last whole value stands";
        EXPECT_TRUE(files.awaits_settle(path));
        EXPECT_FALSE(files.read_again_due(path));

        modified_ago(path, std::chrono::seconds(10));
        EXPECT_TRUE(files.read_again_due(path)) << "quiet, though its writer still holds it";
        data::Reading quiet = data::read_as_written(path, data::LIVE_QUIET_FOR);
        ASSERT_TRUE(quiet.value) << quiet.value.error();
        EXPECT_EQ(quiet.awaits, data::Awaits::Nothing);
        ::close(holder);
        data::Reading free = data::read_as_written(path, data::LIVE_QUIET_FOR);
        ASSERT_TRUE(free.value) << free.value.error();
        EXPECT_FALSE(free.unsettled());
    }
}

// A map read from a file as it stood reads its members from that file as long as its bytes
// stand so: a writer that takes the lock afterwards, and has written nothing yet, keeps no
// member from being read, however lately the file was last written.
TEST_F(Hdf5, ALockTakenAfterTheMapWasReadKeepsNoMemberFromIt) {
    std::string path = scratch.path("later.h5");
    write_numbers(path, 2, 0);
    modified_ago(path, std::chrono::seconds(0));
    auto map = data::read(path);
    ASSERT_TRUE(map) << map.error();
    int holder = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    EXPECT_EQ(outcome(entry(map_of(*map), "d1")), debug_text(array({100}, Elem::real(), iota(100, 1))));
    ::close(holder);
}

// An HDF5 logger that keeps its file open and flushes after each sample, as h5py's `flush()`
// does: each flushed sample is read once the logger has left the file alone for the quiet
// period, while the logger still holds it; a sample written a moment ago is not, and the last
// whole one stands meanwhile, the file and the reason said.
TEST_F(Hdf5, ALoggerHoldingItsFileIsReadBetweenItsFlushes) {
    std::string path = scratch.path("logger.h5");
    hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    ASSERT_GE(file, 0);
    hid_t space = H5Screate(H5S_SCALAR);
    hid_t k = H5Dcreate2(file, "k", H5T_NATIVE_INT64, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    auto sample = [&](int64_t v) {
        ASSERT_GE(H5Dwrite(k, H5T_NATIVE_INT64, H5S_ALL, H5S_ALL, H5P_DEFAULT, &v), 0);
        ASSERT_GE(H5Fflush(file, H5F_SCOPE_GLOBAL), 0);
    };
    auto k_of = [](const Result<Value, Msg>& v) {
        return v ? outcome(entry(map_of(*v), "k")) : "Err: " + v.error();
    };
    data::LiveFiles files;
    sample(1);
    modified_ago(path, std::chrono::seconds(10));
    EXPECT_EQ(k_of(files.read(path)), "Int(1)");
    EXPECT_FALSE(files.awaits_settle(path));

    sample(2);
    modified_ago(path, std::chrono::seconds(0));
    EXPECT_EQ(k_of(files.read(path)), "Int(1)") << "written a moment ago";
    EXPECT_TRUE(files.awaits_settle(path));
    auto held = files.held_up(std::chrono::steady_clock::now(), std::chrono::nanoseconds(0));
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].path, path);
    EXPECT_NE(held[0].why.find("its writer holds it locked"), std::string::npos) << held[0].why;
    EXPECT_TRUE(files.held_up(std::chrono::steady_clock::now()).empty()) << "said only after a while";

    modified_ago(path, std::chrono::seconds(10));
    EXPECT_TRUE(files.read_again_due(path));
    EXPECT_EQ(k_of(files.read(path)), "Int(2)");
    EXPECT_TRUE(files.held_up(std::chrono::steady_clock::now(), std::chrono::nanoseconds(0)).empty());
    H5Dclose(k);
    H5Sclose(space);
    H5Fclose(file);
}

// The processor time a read is given grows with what it reads: a row logger's file of one-row
// chunks, slow to read for its chunks alone, is read whole; a read past its bound (set small
// here) ends in words that name the bound met and do not call the file damaged. The bound's
// least step is a second of processor time, so the member read past it holds enough chunks to
// take several seconds on a fast machine.
TEST_F(Hdf5, AReadIsGivenTimeForWhatItDeclares) {
    std::string path = scratch.path("log.h5");
    constexpr hsize_t ROWS = 100000;
    constexpr hsize_t LONG_ROWS = 1000000;
    {
        Writer w(path);
        hsize_t chunk[2] = {1, 3};
        hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
        H5Pset_chunk(dcpl, 2, chunk);
        auto x = iota(ROWS * 3);
        w.dataset(w.root(), "log", H5T_IEEE_F64LE, {ROWS, 3}, x.data(), -1, dcpl);
        auto y = iota(LONG_ROWS * 3);
        w.dataset(w.root(), "long", H5T_IEEE_F64LE, {LONG_ROWS, 3}, y.data(), -1, dcpl);
        H5Pclose(dcpl);
    }
    auto read_with = [&](const char* pace, const char* member) {
        ::setenv("GLIMMER_H5READ_PACE", pace, 1);
        data::set_hdf5_reader(spawn::beside_self(TEST_READER));
        auto value = data::read(path);
        std::string out = value ? outcome(map_of(*value).source->read(member)) : "Err: " + value.error();
        ::unsetenv("GLIMMER_H5READ_PACE");
        data::set_hdf5_reader(spawn::beside_self(data::HDF5_READER));
        return out;
    };
    // A second to start with, and one more for every 10,000 chunks.
    EXPECT_EQ(read_with("1 10000000 10000", "log"), debug_text(array({ROWS, 3}, Elem::real(), iota(ROWS * 3))));
    EXPECT_EQ(read_with("1 1000000000000 1000000000000", "long"),
              "Err: dataset `/long`: reading it took more than 1 s of processor time, the limit for a read of "
              "3000000 element(s) in 1000000 stored chunk(s)");
}

} // namespace
} // namespace glimmer
