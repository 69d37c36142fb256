// The command line as the parser reads it (verb and top-level words, values, refusals), the
// help texts, and the render verb's readings of sizes, bounds, stems and numbers.
#include "app/cli.h"

#include <cmath>

#include <gtest/gtest.h>

namespace glimmer::glimmerview {
namespace {

// The program's name is passed apart from the words, so the first word here is already an
// argument.
std::variant<Cli, Exit> go(std::vector<std::string> words) {
    return parse(words, "glimmerview");
}

// A refusal is recorded as a failed expectation with its text, and a default `Cli` goes back in
// its place so that `std::get` does not throw.
Cli cli(const std::variant<Cli, Exit>& p) {
    EXPECT_TRUE(std::holds_alternative<Cli>(p))
        << (std::holds_alternative<Exit>(p) ? std::get<Exit>(p).text : "");
    return std::holds_alternative<Cli>(p) ? std::get<Cli>(p) : Cli{};
}

// -1 stands for words that parsed, so a comparison with 0 or 2 fails for them too.
int status(const std::variant<Cli, Exit>& p) {
    return std::holds_alternative<Exit>(p) ? std::get<Exit>(p).status : -1;
}

TEST(Cli, TopLevelWordsAndTheVerbExcludeEachOther) {
    // After a document path the word render is no verb, and a second positional word is refused.
    EXPECT_EQ(status(go({"doc.qrl", "render"})), 2);
    // After a flag it is the document's path.
    const Cli c = cli(go({"--time", "render"}));
    EXPECT_TRUE(c.time);
    EXPECT_EQ(c.file, std::filesystem::path("render"));
    EXPECT_FALSE(c.cmd);
    // With `render` taken as the path, `doc.qrl` is the second positional word and is refused as
    // such.
    EXPECT_EQ(status(go({"--time", "render", "doc.qrl"})), 2);
    // The verb has no `--time` and no `--eager-write`.
    EXPECT_EQ(status(go({"render", "doc.qrl", "--time"})), 2);
    EXPECT_EQ(status(go({"render", "--eager-write", "doc.qrl"})), 2);
    // Two `--set` before the path, in order; `--set` right before the path takes it as its value.
    const Cli s = cli(go({"--set", "a=1", "--set=b=2", "doc.qrl"}));
    EXPECT_EQ(s.set, (std::vector<std::string>{"a=1", "b=2"}));
    EXPECT_EQ(s.file, std::filesystem::path("doc.qrl"));
    const Cli t = cli(go({"--set", "doc.qrl"}));
    // `doc.qrl` has no `=`, yet it is stored as the value: the parser does not check the K=V form.
    EXPECT_EQ(t.set, std::vector<std::string>{"doc.qrl"});
    EXPECT_FALSE(t.file);
    // After "--" every word is positional, a verb's name too.
    EXPECT_EQ(cli(go({"--", "render"})).file, std::filesystem::path("render"));
}

// Status 0 goes with help that was asked for and 2 with a refusal; no words at all show the usage
// but count as a refusal. Among the numbers, 18446744073709551616 is 2^64, one more than a
// `uint64_t` holds, and `0x10` and `nan(1)` are forms `strtod` would take but the parser does not.
TEST(Cli, HelpAndRefusalsEndWithTheirStatus) {
    struct Case {
        std::vector<std::string> words;
        int status;
        std::string_view has;
    } cases[] = {
        {{}, 2, "Usage: glimmerview [OPTIONS] [FILE]"},
        {{"-h"}, 0, "declarative DAG-based data visualization"},
        {{"--help"}, 0, "Commands:"},
        {{"doc.qrl", "--help"}, 0, "Commands:"},
        {{"help"}, 0, "Commands:"},
        {{"help", "render"}, 0, "Usage: glimmerview render [OPTIONS] <FILE>"},
        {{"render", "-h"}, 0, "[default: 1280x800]"},
        {{"help", "draw"}, 2, "unrecognized subcommand `draw`"},
        {{"help", "render", "x"}, 2, "unexpected argument `x` found"},
        {{"-v"}, 2, "unexpected argument `-v` found"},
        {{"--version"}, 2, "unexpected argument `--version` found"},
        {{"--time", "--time"}, 2, "cannot be used multiple times"},
        {{"--time=yes"}, 2, "it takes none"},
        {{"--set"}, 2, "a value is required for `--set <K=V>`"},
        {{"--set", "\xff=1"}, 2, "not UTF-8"},
        {{"render"}, 2, "required argument was not provided: <FILE>"},
        {{"render", "a", "b"}, 2, "unexpected argument `b` found"},
        {{"render", "a", "--fps"}, 2, "a value is required for `--fps <N>`"},
        {{"render", "a", "--fps", "--stdout"}, 2, "a value is required"},
        {{"render", "a", "--fps", "thirty"}, 2, "invalid value `thirty` for `--fps <N>`"},
        {{"render", "a", "--fps", "0x10"}, 2, "invalid value"},
        {{"render", "a", "--fps", "nan(1)"}, 2, "invalid value"},
        {{"render", "a", "--frames", "-1"}, 2, "invalid value `-1` for `--frames <K>`"},
        {{"render", "a", "--frames", "18446744073709551616"}, 2, "invalid value"},
        {{"render", "a", "--size", "640"}, 2, "expected a size written WxH, got `640`"},
        {{"render", "a", "--fps", "1", "--fps", "2"}, 2, "cannot be used multiple times"},
    };
    for (const Case& c : cases) {
        std::variant<Cli, Exit> p = go(c.words);
        // Stops the test here, since `std::get` below would throw if the words had parsed.
        ASSERT_TRUE(std::holds_alternative<Exit>(p)) << testing::PrintToString(c.words);
        const Exit& e = std::get<Exit>(p);
        EXPECT_EQ(e.status, c.status) << testing::PrintToString(c.words);
        // A part of the text is enough, so the wording around it can change without breaking the
        // case.
        EXPECT_NE(e.text.find(c.has), std::string::npos) << testing::PrintToString(c.words) << "\n" << e.text;
    }
}

TEST(Cli, TheVerbsValuesAreReadWithTheirDefaults) {
    const Cli d = cli(go({"render", "doc.qrl"}));
    ASSERT_TRUE(d.cmd);
    EXPECT_EQ(d.cmd->fps, 30.0);
    EXPECT_EQ(d.cmd->scale, 1.0);
    EXPECT_EQ(d.cmd->size, (std::pair<uint32_t, uint32_t>{1280, 800}));
    // The four are or-ed, so a single one set by default fails the check.
    EXPECT_FALSE(d.cmd->until || d.cmd->frames || d.cmd->out || d.cmd->to_stdout);

    // Mixes the accepted spellings in one command line: `-1` after `--until` is a value and not a
    // flag, `+2.5e1` reads as 2.5 * 10 = 25, and the size may carry blanks and a capital X.
    // `--set` before and after the path fills one list in the order given.
    const Cli c =
        cli(go({"render", "--until", "-1", "--fps=+2.5e1", "--frames", "+7", "--size", " 640 X 480 ",
                "--scale", "2", "--out", "frames", "--stdout", "--set", "a=1", "doc.qrl", "--set", "b=-2"}));
    ASSERT_TRUE(c.cmd);
    EXPECT_EQ(c.cmd->until, -1.0);
    EXPECT_EQ(c.cmd->fps, 25.0);
    EXPECT_EQ(c.cmd->frames, 7u);
    EXPECT_EQ(c.cmd->size, (std::pair<uint32_t, uint32_t>{640, 480}));
    EXPECT_EQ(c.cmd->scale, 2.0);
    EXPECT_EQ(c.cmd->out, std::filesystem::path("frames"));
    EXPECT_TRUE(c.cmd->to_stdout);
    EXPECT_EQ(c.cmd->set, (std::vector<std::string>{"a=1", "b=-2"}));
    EXPECT_EQ(c.cmd->file, std::filesystem::path("doc.qrl"));

    // The words for infinity and NaN pass the parser, in any case and with a sign.
    for (std::string w : {"inf", "-Infinity", "+INF", "NaN", "-nan"}) {
        const Cli f = cli(go({"render", "d", "--fps", w}));
        ASSERT_TRUE(f.cmd) << w;
        // NaN equals nothing, itself included, so the value is tested by kind; its sign is not
        // checked.
        EXPECT_TRUE(std::isinf(f.cmd->fps) || std::isnan(f.cmd->fps)) << w;
    }
    // 1e400 is beyond the largest double, about 1.8e308, and is read as infinity instead of being
    // refused.
    EXPECT_EQ(cli(go({"render", "d", "--until", "1e400"})).cmd->until, HUGE_VAL);
    EXPECT_EQ(cli(go({"render", "d", "--until", ".5"})).cmd->until, 0.5);
    // Zero frames pass the parser, while `-1` is among the refusals above.
    EXPECT_EQ(cli(go({"render", "d", "--frames", "0"})).cmd->frames, 0u);
}

TEST(Cli, HelpIsWrappedAtSixtyColumns) {
    for (const std::string& text : {help("glimmerview"), render_help("glimmerview")}) {
        size_t start = 0;
        while (start < text.size()) {
            size_t nl = text.find('\n', start);
            std::string line = text.substr(start, nl - start);
            size_t chars = 0;
            // UTF-8 continuation bytes have the form 10xxxxxx; leaving them out counts characters,
            // so a three-byte character adds 1.
            for (unsigned char ch : line)
                chars += (ch & 0xC0) != 0x80;
            EXPECT_LE(chars, 60u) << line;
            // The walk counts on the text ending in a newline: the last step then puts `start` at
            // the text's size and the loop stops.
            start = nl + 1;
        }
    }
    // Every help text of the verb's table is there, whole once unwrapped.
    std::string flat = render_help("g");
    // Undoes the wrapping: newlines become blanks here and runs of blanks shrink to one below, so
    // a sentence broken over several lines can be found as one string.
    for (char& ch : flat)
        if (ch == '\n')
            ch = ' ';
    std::string squeezed;
    for (char ch : flat)
        if (!(ch == ' ' && !squeezed.empty() && squeezed.back() == ' '))
            squeezed += ch;
    EXPECT_NE(
        squeezed.find("Directory the PNG sequence is written to, created if it is not there. Each frame is "
                      "`<stem>-NNNNNN.png`, numbered from 000000"),
        std::string::npos)
        << squeezed;
    EXPECT_NE(squeezed.find("[default: 30]"), std::string::npos);
    // An empty text still gives a line, made of the indent alone.
    EXPECT_EQ(wrap("", 2), "  \n");
    // The text is 9 characters wide and the limit 6, so it breaks at the blank, which is dropped.
    EXPECT_EQ(wrap("aaaa bbbb", 0, 6), "aaaa\nbbbb\n");
}

// An empty `error` marks a size that must parse. `640x480x2` is cut at its first x, which leaves
// `480x2` as the height, and 4294967296 is 2^32, one more than a `uint32_t` holds. A zero side
// does read as a number and gets a message of its own.
TEST(RenderArgs, SizesAreReadAsTheirMessagesSay) {
    struct Case {
        std::string_view text;
        uint32_t w, h;
        std::string_view error;
    } cases[] = {
        {"640x480", 640, 480, ""},
        {"640X480", 640, 480, ""},
        {" 640 x 480 ", 640, 480, ""},
        {"+1x+1", 1, 1, ""},
        {"640", 0, 0, "expected a size written WxH, got `640`"},
        {"0x480", 0, 0, "a frame is at least one pixel each way, got `0x480`"},
        {"-1x480", 0, 0, "`-1` is not a width in pixels"},
        {"640x480x2", 0, 0, "`480x2` is not a height in pixels"},
        {"640x", 0, 0, "`` is not a height in pixels"},
        {"x480", 0, 0, "`` is not a width in pixels"},
        {"4294967296x1", 0, 0, "`4294967296` is not a width in pixels"},
        {"+x1", 0, 0, "`+` is not a width in pixels"},
    };
    for (const Case& c : cases) {
        auto r = render::parse_size(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok()) << c.text;
            EXPECT_EQ(*r, (std::pair<uint32_t, uint32_t>{c.w, c.h}));
        } else {
            ASSERT_FALSE(r.ok()) << c.text;
            // The whole message is compared, unlike the partial match for the command line's
            // refusals.
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

// Frames count from 0, so 3 frames end at 2, while 1.0 at 30 fps ends at 1.0 * 30 = 30, the 31st
// frame. With both bounds the earlier end wins: 5 frames end at 4, before 10.0 * 30 = 300. Times
// that are zero, negative or NaN still leave frame 0, and 1e300 * 1e300 overflows to infinity and
// is held at `UINT64_MAX`.
TEST(RenderArgs, BoundsGiveTheLastFrameAndTheReason) {
    const std::string F = "the frame count `--frames` states", U = "the simulated time `--until` states";
    struct Case {
        std::optional<double> until;
        std::optional<uint64_t> frames;
        double fps;
        uint64_t last;
        std::string reason;
    } cases[] = {
        {std::nullopt, 3, 30, 2, F},
        {1.0, std::nullopt, 30, 30, U},
        {1.0, 31, 30, 30, F},
        {1.0, 100, 30, 30, U},
        {10.0, 5, 30, 4, F},
        {-1.0, std::nullopt, 30, 0, U},
        {NAN, std::nullopt, 30, 0, U},
        {0.0, std::nullopt, 30, 0, U},
        {1e300, std::nullopt, 1e300, UINT64_MAX, U},
        {INFINITY, 1, 30, 0, F},
    };
    for (const Case& c : cases) {
        std::optional<render::Bound> b = render::last_frame(c.until, c.frames, c.fps);
        ASSERT_TRUE(b);
        EXPECT_EQ(b->last, c.last);
        // At a tie, as with 1.0 and 31 frames, both bounds give 30 and only the reason tells that
        // the frame count is the one named.
        EXPECT_EQ(b->reason, c.reason);
    }
    // With neither bound there is no last frame to give, so the result is empty.
    EXPECT_FALSE(render::last_frame(std::nullopt, std::nullopt, 30));
}

TEST(RenderArgs, StemsTalliesAndNumbers) {
    EXPECT_EQ(render::stem_of("doc.q"), "doc");
    EXPECT_EQ(render::stem_of("dir/plot.final.q"), "plot.final");
    // A leading dot starts the name, not an extension, as `std::filesystem::path::stem` has it
    // too.
    EXPECT_EQ(render::stem_of(".hidden"), ".hidden");
    EXPECT_EQ(render::stem_of("noext"), "noext");
    // `..` names no file to take a stem from, so a fixed word stands in.
    EXPECT_EQ(render::stem_of("a/.."), "frame");
    EXPECT_EQ(render::stem_of(".."), "frame");
    // The trailing slash is passed over, and the stem is that of the last named part.
    EXPECT_EQ(render::stem_of("a/b.q/"), "b");
    // The byte FF never occurs in UTF-8; it comes out as U+FFFD, whose three bytes are EF BF BD.
    EXPECT_EQ(render::stem_of("bad\xff.q"), "bad\xEF\xBF\xBD");
    EXPECT_EQ(render::tally(1), "rendered 1 frame");
    EXPECT_EQ(render::tally(0), "rendered 0 frames");
    EXPECT_EQ(render::tally(31), "rendered 31 frames");
    EXPECT_EQ(render::fmt_real(0), "0");
    EXPECT_EQ(render::fmt_real(-2.5), "-2.5");
    EXPECT_EQ(render::fmt_real(-30), "-30");
    EXPECT_EQ(render::fmt_real(NAN), "NaN");
    EXPECT_EQ(render::fmt_real(-INFINITY), "-inf");
    EXPECT_EQ(render::fmt_real(0.1), "0.1");
    // Large values are written out in full, without an exponent.
    EXPECT_EQ(render::fmt_real(1e21), "1000000000000000000000");
    // 2.0 / 30 is 0.0667 and 59.0 / 30 is 1.9667, so the last place is rounded, not cut.
    EXPECT_EQ(render::fmt_fixed(2.0 / 30, 2), "0.07");
    EXPECT_EQ(render::fmt_fixed(59.0 / 30, 2), "1.97");
    EXPECT_EQ(render::fmt_fixed(0.5, 3), "0.500");
}

// Takes one `Args` through three states: no sink, both sinks, then the directory alone, which is
// the one accepted here.
TEST(RenderArgs, NeitherOrBothSinksAreRefusedAlike) {
    render::Args a;
    a.file = "x/plot.final.q";
    EXPECT_EQ(render::sink_of(a).error().text(), "state where the frames go: `--out DIR` or `--stdout`");
    a.out = "o";
    a.to_stdout = true;
    EXPECT_EQ(render::sink_of(a).error().text(), "state where the frames go: `--out DIR` or `--stdout`");
    a.to_stdout = false;
    auto s = render::sink_of(a);
    ASSERT_TRUE(s.ok());
    // The stem comes from the document's path and loses only the last extension; `std::get` would
    // throw if the sink were not a directory.
    EXPECT_EQ(std::get<render::SinkDir>(*s).stem, "plot.final");
}

} // namespace
} // namespace glimmer::glimmerview
