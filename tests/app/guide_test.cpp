// The guide (docs/guide.md) cannot drift from the program: every ```quarle block in it is a
// document that the built program renders here without a problem, and every picture the guide
// shows under a block is that block's last frame (docs/guide/NAME.png).
//
// A block's fence may carry words after `quarle`: `file=NAME.qrl` writes the block under that
// name for the blocks after it to `use` (such a document has no `main` and is not rendered by
// itself), `size=WxH` the frame size (640x400 unless stated), `until=T` the simulated time a
// document with agents runs to. A block followed by `![…](guide/NAME.png)` is written as
// NAME.qrl and its last frame is compared with that picture; GLIMMER_REGEN_FRAMES=1 writes
// the pictures instead (look at every one before committing it).
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/png.h"
#include "tests/tools/image_diff.h"

namespace glimmer::guidetest {
namespace {

namespace fs = std::filesystem;

struct Snippet {
    int line = 0;        // of the opening fence in guide.md
    std::string text;    // the document
    std::string file;    // file=: written under this name, not rendered alone
    std::string size = "640x400";
    std::string until;   // until=: the simulated time to run to
    std::string picture; // the picture that follows the block, without folder and extension
};

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The ```quarle blocks of the guide, in order, with their fence words and pictures.
std::vector<Snippet> snippets_of(const std::string& guide) {
    std::vector<std::string> lines;
    std::istringstream in(guide);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    std::vector<Snippet> out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind("```quarle", 0) != 0)
            continue;
        Snippet s;
        s.line = static_cast<int>(i + 1);
        std::istringstream words(lines[i].substr(9));
        for (std::string w; words >> w;) {
            if (w.rfind("file=", 0) == 0)
                s.file = w.substr(5);
            else if (w.rfind("size=", 0) == 0)
                s.size = w.substr(5);
            else if (w.rfind("until=", 0) == 0)
                s.until = w.substr(6);
            else
                ADD_FAILURE() << "guide.md:" << s.line << ": unknown fence word " << w;
        }
        size_t j = i + 1;
        for (; j < lines.size() && lines[j].rfind("```", 0) != 0; ++j)
            s.text += lines[j] + "\n";
        i = j;
        size_t k = j + 1;
        while (k < lines.size() && lines[k].empty())
            ++k;
        const std::string mark = "](guide/";
        if (k < lines.size() && lines[k].rfind("![", 0) == 0) {
            size_t at = lines[k].find(mark);
            size_t end = lines[k].find(".png)", at);
            if (at != std::string::npos && end != std::string::npos)
                s.picture = lines[k].substr(at + mark.size(), end - at - mark.size());
        }
        out.push_back(std::move(s));
    }
    return out;
}

std::string sh_word(const std::string& s) {
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define GLIMMER_ASAN_BUILD 1
#endif
#endif

// Every block renders: status 0, and nothing on standard error but the load, the renderer's
// line and the closing tally — a failure shown in a frame ("frame 0: …") or a standing
// problem fails the block. Blocks with pictures match them.
TEST(Guide, EverySnippetRendersAndMatchesItsPicture) {
#if defined(__SANITIZE_ADDRESS__) || defined(GLIMMER_ASAN_BUILD)
    GTEST_SKIP() << "run in the normal build";
#endif
    const fs::path source(GLIMMER_SOURCE_DIR);
    const std::string guide = slurp(source / "docs" / "guide.md");
    ASSERT_FALSE(guide.empty()) << "docs/guide.md is missing";
    std::vector<Snippet> snippets = snippets_of(guide);
    ASSERT_GE(snippets.size(), 10u);

    std::random_device rd;
    fs::path root = fs::temp_directory_path() / ("glimmer-guide-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(root);
    fs::copy(source / "docs" / "guide" / "data", root / "data", fs::copy_options::recursive);
    const char* regen_env = std::getenv("GLIMMER_REGEN_FRAMES");
    const bool regen = regen_env && std::string(regen_env) == "1";

    std::set<std::string> pictures;
    for (size_t n = 0; n < snippets.size(); ++n) {
        const Snippet& s = snippets[n];
        SCOPED_TRACE("the block at guide.md:" + std::to_string(s.line));
        std::string name = !s.file.empty()      ? s.file
                           : !s.picture.empty() ? s.picture + ".qrl"
                                                : "snippet-" + std::to_string(n) + ".qrl";
        std::ofstream(root / name, std::ios::binary) << s.text;
        if (!s.file.empty())
            continue;
        fs::path out = root / ("out-" + std::to_string(n));
        fs::path err = root / ("err-" + std::to_string(n));
        std::string cmd = "cd " + sh_word(root.string()) + " && " + sh_word(GLIMMERVIEW_BIN) + " render " +
                          sh_word(name) + " --size " + sh_word(s.size) + " --fps 10" +
                          (s.until.empty() ? "" : " --until " + sh_word(s.until)) + " --out " +
                          sh_word(out.string()) + " 2>" + sh_word(err.string());
        int st = std::system(cmd.c_str());
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << name << " ended with " << st;
        for (const std::string& l : lines_of(slurp(err))) {
            bool expected = l.rfind("glimmerview: loaded ", 0) == 0 || l.rfind("glimmerview: gpu: ", 0) == 0 ||
                            l.rfind("glimmerview: rendered ", 0) == 0;
            EXPECT_TRUE(expected) << name << ": " << l;
        }
        if (s.picture.empty())
            continue;
        pictures.insert(s.picture + ".png");
        std::set<fs::path> frames;
        for (const auto& e : fs::directory_iterator(out))
            frames.insert(e.path());
        ASSERT_FALSE(frames.empty()) << name;
        fs::path last = *frames.rbegin();
        fs::path want = source / "docs" / "guide" / (s.picture + ".png");
        if (regen) {
            fs::copy_file(last, want, fs::copy_options::overwrite_existing);
            continue;
        }
        auto a = png::read_rgba(want);
        auto b = png::read_rgba(last);
        ASSERT_TRUE(a.ok()) << "missing picture " << want << " (GLIMMER_REGEN_FRAMES=1 writes it)";
        ASSERT_TRUE(b.ok());
        ASSERT_EQ(b->width, a->width) << want;
        ASSERT_EQ(b->height, a->height) << want;
        imgtest::ImageDiff d = imgtest::diff_rgba(a->rgba, b->rgba);
        EXPECT_TRUE(d.within(64, uint64_t{255} * a->width * a->height / 400))
            << want << ": largest " << d.largest[0] << "/" << d.largest[1] << "/" << d.largest[2];
    }

    // No picture stays behind that no block draws.
    for (const auto& e : fs::directory_iterator(source / "docs" / "guide")) {
        if (e.path().extension() == ".png") {
            EXPECT_TRUE(pictures.count(e.path().filename().string())) << "no block draws " << e.path();
        }
    }

    std::error_code ec;
    fs::remove_all(root, ec);
}

} // namespace
} // namespace glimmer::guidetest
