#include "data/read.h"
#include "data/table.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/budget.h"
#include "tests/data/fixtures.h"
#include "value/map.h"

namespace glimmer {
namespace {

using testing::npy_bytes;
using testing::npy_dict;
using testing::raw;

class Read : public ::testing::Test {
protected:
    testing::Scratch scratch;
};

TEST_F(Read, ContentChoosesTheReader) {
    auto npy = data::read(scratch.write("a.dat", npy_bytes(npy_dict("<f8", "(2,)"), raw<double>({1, 2}))));
    ASSERT_TRUE(npy) << npy.error();
    EXPECT_EQ(npy->if_array()->data, (Components{1, 2}));

    // A name says nothing: a table called .npy is still a table.
    auto table = data::read(scratch.write("t.npy", "a,b\n1,2\n"));
    ASSERT_TRUE(table) << table.error();
    EXPECT_EQ(table->if_map()->keys(), (std::vector<std::string>{"a", "b"}));

    std::string binary = scratch.write("b.bin", std::string("\xff\xfe\x00\x01", 4));
    EXPECT_EQ(data::read(binary).error(), binary + ": not UTF-8 text, and not a .npy array or an HDF5 file — no "
                                                   "HDF5 signature was found within the first 8 KiB");
}

TEST_F(Read, FailuresBeginWithThePath) {
    std::string missing = scratch.path("missing.csv");
    EXPECT_EQ(data::read(missing).error(), missing + ": No such file or directory");
    std::string short_npy = scratch.write("s.npy", npy_bytes(npy_dict("<f8", "(3,)"), raw<double>({1})));
    EXPECT_EQ(data::read(short_npy).error(), short_npy + ": the file holds 8 byte(s) of data where the shape asks for 24");
    std::string empty = scratch.write("e.csv", "");
    EXPECT_EQ(data::read(empty).error(), empty + ": the file holds no lines — a table names its columns on the first");

    // Only regular files are read, and anything else is refused before a byte is asked
    // for: a FIFO with no writer would block the reader for ever, a device never ends.
    std::string fifo = scratch.path("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {fifo, std::string("/dev/zero"), std::string("/dev/urandom"), scratch.path("")})
        EXPECT_EQ(data::read(path).error(), path + ": not a regular file — `load` reads files, not pipes, devices or "
                                                   "folders");
}

TEST_F(Read, AFileOfUnstatedSizeIsReadWithinTheMemoryBudget) {
    // The files of /proc state no size and may run far past any budget (a process's page
    // map is as long as its address space): read through a link, one is refused in words
    // once its text would pass the budget, not read on for ever.
    std::string link = scratch.path("pages.csv");
    ASSERT_EQ(::symlink("/proc/self/pagemap", link.c_str()), 0);
    budget::Scope within(std::uint64_t(32) << 20);
    auto got = data::read(link);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with(link + ": the file's text (still growing past ")) << got.error();
    EXPECT_NE(got.error().find("may hold 32 MB in all"), std::string::npos) << got.error();
    EXPECT_LT(budget::held(), std::uint64_t(32) << 20);

    // Under a budget of many gigabytes (a window's is half of the machine's memory) it ends
    // at a fixed distance past the size stated, not after gigabytes and seconds.
    budget::Scope roomy(std::uint64_t(64) << 30);
    auto far = data::read(link);
    ASSERT_FALSE(far);
    EXPECT_NE(far.error().find("more than 16 MB past the size the system states for it"), std::string::npos) << far.error();
}

TEST_F(Read, NpyFilesLargerThanTheSniffReadWhole) {
    // Data past the first 8192 bytes and past one decoding slice; a header longer than the sniff.
    std::vector<int16_t> xs(700'000);
    for (size_t i = 0; i < xs.size(); ++i)
        xs[i] = static_cast<int16_t>(i % 30000 - 15000);
    std::string data(reinterpret_cast<const char*>(xs.data()), xs.size() * 2);
    std::string dict = npy_dict("<i2", "(700000,)") + std::string(10000, ' ');
    auto got = data::read(scratch.write("big.npy", npy_bytes(dict, data, 2)));
    ASSERT_TRUE(got) << got.error();
    const ArrayData* a = got->if_array();
    ASSERT_TRUE(a);
    ASSERT_EQ(a->data.size(), xs.size());
    for (size_t i = 0; i < xs.size(); i += 9973)
        EXPECT_EQ(a->data[i], xs[i]);
    EXPECT_EQ(a->data.back(), xs.back());

    // Float64 data read straight into the array in parts on several threads, the last part
    // longer than the others, copied exactly.
    Components fs(1'300'007);
    for (size_t i = 0; i < fs.size(); ++i)
        fs[i] = 0.5 * double(i) - 1e-3;
    auto f8 = data::read(scratch.write(
        "f.npy", npy_bytes(npy_dict("<f8", "(1300007,)"), std::string(reinterpret_cast<const char*>(fs.data()),
                                                                     fs.size() * sizeof(double)))));
    ASSERT_TRUE(f8);
    EXPECT_EQ(f8->if_array()->data, fs);
    EXPECT_EQ(f8->if_array()->shape, (std::vector<uint64_t>{1'300'007}));
}

TEST_F(Read, LargeTextFilesReadInPartsAsOne) {
    // Large enough for the file to be read on several threads, and not a multiple of them.
    std::string text = "i, x\n";
    for (int i = 0; i < 900'001; ++i)
        text += std::to_string(i) + ", " + std::to_string(i % 977) + ".25\n";
    ASSERT_GT(text.size(), size_t(8) << 20);
    auto got = data::read(scratch.write("big.csv", text));
    ASSERT_TRUE(got) << got.error();
    auto want = data::read_table(text);
    ASSERT_TRUE(want);
    EXPECT_EQ(*got, *want);
    EXPECT_EQ(got->if_map()->at(0).value().if_array()->data.back(), 900'000);
}

} // namespace
} // namespace glimmer
