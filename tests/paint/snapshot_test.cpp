/*
 * Exercises next_path, release and write_png on a real directory, so that numbering, reservation
 * and replacement are judged by what ends up on disk. The fixture gives each test an empty
 * directory of its own. A test asks next_path for a name, which also creates a file there as the
 * reservation; write_png then puts a picture at a path, and release takes back a reservation that
 * was not written. Results are read back as raw bytes, file modes, entry counts or decoded pixels.
 */
#include "paint/snapshot.h"

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace glimmer::snapshot {
namespace {

namespace fs = std::filesystem;

class SnapshotTest : public ::testing::Test {
protected:
    fs::path dir;

    void SetUp() override {
        // The process id and the test's name keep test processes that run at the same time out of
        // each other's directories.
        dir = fs::temp_directory_path() / ("glimmer-snap-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Files left under a reused process id would count as taken numbers, so the directory
        // starts out empty.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    // The mode is put back first, because entries cannot be removed from a directory that lacks
    // write permission.
    void TearDown() override {
        ::chmod(dir.c_str(), 0755);
        fs::remove_all(dir);
    }
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the next call looks.
    void touch(const std::string& name, const std::string& content = "x") {
        std::ofstream(dir / name) << content;
    }
    std::string contents(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
};

// The number is the highest present for the stem plus one, padded to at least four digits: 3 and
// 12 give 0013, 12344 gives 12345. A sign with digits counts ("+5" gives 6), a sign alone does
// not.
TEST_F(SnapshotTest, NumbersOneAboveTheHighest) {
    struct Case {
        std::vector<std::string> present;
        std::string stem;
        std::string want;
    } cases[] = {
        {{}, "doc", "doc-0001.png"},
        {{"other-0001.png"}, "doc", "doc-0001.png"},
        {{"doc-0003.png", "doc-12.png"}, "doc", "doc-0013.png"},
        {{"doc-.png", "doc--1.png", "doc-1.PNG", "doc-1.png.bak", "doc-12a.png", "doc-+.png"},
         "doc",
         "doc-0001.png"},
        {{"doc-+5.png"}, "doc", "doc-0006.png"},
        {{"doc-0007.png"}, "doc", "doc-0008.png"},
        {{"doc-99999999999.png", "doc-4.png"}, "doc", "doc-0005.png"},     // beyond 32 bits: ignored
        {{"my-doc-0002.png", "my-0009.png"}, "my-doc", "my-doc-0003.png"}, // stems with "-"
        {{"doc-12344.png"}, "doc", "doc-12345.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        // The reservation made for the previous row is itself a numbered file and would raise this
        // row's number.
        fs::remove_all(dir);
        fs::create_directories(dir);
        for (const auto& p : c.present)
            touch(p);
        Next n = next_path(dir, c.stem);
        EXPECT_EQ(n.path, dir / c.want);
        EXPECT_TRUE(n.reserved);
        EXPECT_TRUE(fs::exists(n.path));
    }
    fs::remove_all(dir);
    fs::create_directories(dir / "doc-0050.png"); // a directory entry counts by its name
    EXPECT_EQ(next_path(dir, "doc").number, 51u);
}

TEST_F(SnapshotTest, NamesAreReservedSoTwoSnapshotsNeverShareOne) {
    // The first call leaves a file for number 1, which is why the second, with nothing written in
    // between, gets 2.
    Next a = next_path(dir, "doc");
    Next b = next_path(dir, "doc");
    EXPECT_EQ(a.number, 1u);
    EXPECT_EQ(b.number, 2u);
    EXPECT_NE(a.path, b.path);

    // An unwritten reservation is given back; a written file is kept.
    release(a);
    EXPECT_FALSE(fs::exists(a.path));
    std::vector<uint8_t> px(4, 255);
    ASSERT_TRUE(write_png(b.path, 1, 1, px).ok());
    release(b);
    EXPECT_TRUE(fs::exists(b.path));
}

TEST_F(SnapshotTest, TheLastNumberDoesNotOverwrite) {
    // One past 4294967295 wraps to 0 in 32 bits, and 0 is taken here too, so the answer has to be
    // the free number 1 with both files untouched.
    touch("doc-4294967295.png", "keep");
    touch("doc-0000.png", "keep too");
    Next n = next_path(dir, "doc");
    EXPECT_TRUE(n.reserved);
    EXPECT_EQ(n.number, 1u);
    EXPECT_EQ(contents(dir / "doc-4294967295.png"), "keep");
    EXPECT_EQ(contents(dir / "doc-0000.png"), "keep too");
}

TEST_F(SnapshotTest, UnreadableDirectoriesGiveNumberOne) {
    // With no directory there is nothing to count and nowhere to reserve; the path is still filled
    // in, and `reserved` tells the caller that no file holds it.
    Next n = next_path(dir / "missing", "doc");
    EXPECT_EQ(n.number, 1u);
    EXPECT_EQ(n.path, dir / "missing" / "doc-0001.png");
    EXPECT_FALSE(n.reserved);
    EXPECT_FALSE(write_png(n.path, 1, 1, std::vector<uint8_t>(4, 0)).ok());
}

TEST_F(SnapshotTest, WrittenFilesDecodeToTheirPixels) {
    std::vector<uint8_t> px;
    // 3 × 2 pixels of 4 bytes. The largest value is 23 · 10 = 230, so none wraps and a swapped row
    // or channel would show.
    for (int i = 0; i < 6 * 4; ++i)
        px.push_back(static_cast<uint8_t>(i * 10));
    for (size_t i = 3; i < px.size(); i += 4)
        px[i] = 255; // opaque
    fs::path p = dir / "doc-0001.png";
    ASSERT_TRUE(write_png(p, 3, 2, px).ok());
    auto img = png::read_rgba(p);
    ASSERT_TRUE(img.ok());
    EXPECT_EQ(img->rgba, px);

    // Created read-write for all, less the umask; no temporary file left behind.
    mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // With a umask of 022, for example, this expects 0666 & ~022 = 0644.
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(SnapshotTest, AFailedWriteLeavesTheOldFileWhole) {
    fs::path p = dir / "frame-000000.png";
    std::vector<uint8_t> px(4 * 4, 200);
    ASSERT_TRUE(write_png(p, 2, 2, px).ok());
    std::string before = contents(p);
    // Wrong pixel count: the encoder refuses, and the existing file stays as it was.
    Status<> st = write_png(p, 3, 3, px);
    ASSERT_FALSE(st.ok());
    // The error text has to name the file that could not be written.
    EXPECT_NE(st.error().text().find(p.string()), std::string::npos);
    EXPECT_EQ(contents(p), before);
    // A temporary file left by the refused write would make this 2.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    // Replacing a file on purpose (numbered frames of a new run) works.
    std::vector<uint8_t> other(4 * 4, 10);
    ASSERT_TRUE(write_png(p, 2, 2, other).ok());
    EXPECT_EQ(png::read_rgba(p)->rgba, other);
}

} // namespace
} // namespace glimmer::snapshot
