/*
 * Turns the words after the program's name into either a filled `Cli` or an `Exit` holding the
 * text and status to end with. `parse` looks at the first word to choose between the help texts,
 * the `render` command line and the window's command line. Both command lines go through `scan`,
 * which checks words against a table of `Opt` and keeps the values as text; `parse_render` then
 * converts them to numbers and sizes. The same tables feed the help texts and the error messages,
 * so an option's spelling is stated once for matching and display.
 */
#include "app/cli.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <map>

#include "base/utf8.h"

// Sections: the declaration of the arguments; help texts; scanning words against a
// declaration; reading values; the two command lines.

namespace glimmer::glimmerview {
namespace {

// ---- The declaration ------------------------------------------------------------------

struct Opt {
    // Includes the dashes, because `scan` compares it with the whole word up to any "=". The match
    // is exact, so `--fp` does not stand for `--fps`.
    std::string_view name;  // "--fps"
    // Also decides the syntax: when it is empty, `scan` refuses a value; otherwise it demands one.
    std::string_view value; // "N"; empty for a flag
    // When false, a second use is refused, for flags too, so such an option never holds more than
    // one value.
    bool repeat = false;
    std::string_view help;
    // Only `options_section` reads this. Changing it alters the help text and not the value a run
    // uses when the option is absent.
    std::string_view fallback = {}; // the default the help shows
};

constexpr std::string_view ABOUT = "declarative DAG-based data visualization";
constexpr std::string_view SET_HELP = "Write a port before the first frame, as `name=value`; the value is a "
                                      "quarle expression, and the document text is untouched";
constexpr std::string_view RENDER_ABOUT = "Write the document's frames as PNG files or raw RGBA, with no "
                                          "window: frame k is `main` at simulated time k / fps";

// Adding an entry makes `scan` accept it and the help list it, in table order, but `parse` must
// still copy its value into `Cli`.
const Opt TOP[] = {
    {"--eager-write", "", false,
     "Flush every durable gesture write to the file as it happens; the deferred default realizes pending "
     "rewrites on `s` and at exit (R:deferred-flush)"},
    {"--time", "", false,
     "Print a frame-cost summary to the log every 120 frames, split into evaluate / materialize / upload / "
     "draw (`timing`)"},
    {"--set", "K=V", true, SET_HELP},
};

// Separate from `TOP`, so `--until` is unknown without the verb and `--time` is unknown after it.
// `parse_render` and `bad_value` look entries up by name, so a renamed option must change there as
// well.
const Opt RENDER[] = {
    {"--until", "T", false,
     "Stop at this simulated time: the last frame is the largest k with k / fps at or below T"},
    {"--fps", "N", false, "Frames per second of simulated time — frame k is the document at t = k / fps",
     "30"},
    {"--frames", "K", false, "Stop after this many frames, k running from 0"},
    {"--size", "WxH", false, "Frame size in physical pixels", "1280x800"},
    {"--scale", "S", false,
     "Layout scale: the document lays out in W/S by H/S logical pixels and draws at the physical size, so a "
     "scale of 2 doubles the resolution of the same figure",
     "1"},
    {"--out", "DIR", false,
     "Directory the PNG sequence is written to, created if it is not there. Each frame is "
     "`<stem>-NNNNNN.png`, numbered from 000000"},
    {"--stdout", "", false,
     "Write raw RGBA rows to standard output, which then holds nothing else, so the stream pipes straight "
     "into ffmpeg"},
    {"--set", "K=V", true, SET_HELP},
};

// Gives `--fps <N>` for an option with a value and plain `--time` for a flag.
std::string shown(const Opt& o) {
    return o.value.empty() ? std::string(o.name) : std::string(o.name) + " <" + std::string(o.value) + ">";
}

// ---- Help texts -------------------------------------------------------------------------

std::string item(std::string_view head, std::string_view text) {
    // `wrap` ends its last line with a newline, so items can be joined directly. The head is not
    // wrapped; the text gets 60 - 6 = 54 columns.
    return "  " + std::string(head) + "\n" + wrap(text, 6);
}

std::string options_section(std::span<const Opt> opts) {
    std::string s = "Options:\n";
    for (const Opt& o : opts) {
        std::string text(o.help);
        // The default joins the text before wrapping, so it breaks across lines like any other
        // words.
        if (!o.fallback.empty())
            text += " [default: " + std::string(o.fallback) + "]";
        s += item(shown(o), text);
    }
    // Added by hand because `scan` handles these two words itself and neither table lists them.
    s += item("-h, --help", "Print help");
    return s;
}

std::string top_usage(std::string_view prog) {
    return "Usage: " + std::string(prog) + " [OPTIONS] [FILE]\n       " + std::string(prog) + " <COMMAND>\n";
}
std::string render_usage(std::string_view prog) {
    return "Usage: " + std::string(prog) + " render [OPTIONS] <FILE>\n";
}

Exit refuse(std::string_view message, const std::string& usage) {
    // `usage` has to end with a newline for the blank line before the closing hint to appear.
    // `main` sends any text with a non-zero status to standard error.
    return Exit{2, "error: " + std::string(message) + "\n\n" + usage +
                       "\nFor more information, try '--help'.\n"};
}

// ---- Scanning words -------------------------------------------------------------------

struct Scanned {
    std::map<std::string_view, std::vector<std::string>> values; // by option name; flags hold ""
    std::vector<std::string> positional;
    // Set when `scan` stopped at a help word. The other fields then hold only what came before it,
    // so callers test this first.
    bool help = false;
};

// Reads the words against the options and up to `max_positional` positional words.
Result<Scanned, std::string> scan(std::span<const std::string> words, std::span<const Opt> opts,
                                  size_t max_positional) {
    Scanned out;
    bool rest_positional = false;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        // A lone "-" and an empty word count as positional, and so does every word after "--",
        // which lets a file name begin with a dash. The limit below applies to them all.
        if (rest_positional || w == "-" || w.empty() || w[0] != '-') {
            if (out.positional.size() >= max_positional)
                return "unexpected argument `" + w + "` found";
            out.positional.push_back(w);
            continue;
        }
        if (w == "--") {
            rest_positional = true;
            continue;
        }
        if (w == "-h" || w == "--help") {
            // Later words are not looked at, while earlier ones were already checked: `--help
            // --bogus` gives the help, `--bogus --help` an error.
            out.help = true;
            return out;
        }
        if (w.rfind("--", 0) != 0)
            return "unexpected argument `" + w + "` found";
        size_t eq = w.find('=');
        // Without "=", `eq` is npos and the name is the whole word. With several, the first one
        // splits: `--set=a=b` has the name `--set` and the value `a=b`.
        std::string_view name = std::string_view(w).substr(0, eq);
        auto o = std::find_if(std::begin(opts), std::end(opts), [&](const Opt& x) { return x.name == name; });
        if (o == std::end(opts))
            return "unexpected argument `" + std::string(name) + "` found";
        if (!o->repeat && out.values.count(o->name))
            return "the argument `" + shown(*o) + "` cannot be used multiple times";
        std::string value;
        if (o->value.empty()) {
            if (eq != std::string::npos)
                return "unexpected value `" + w.substr(eq + 1) + "` for `" + shown(*o) +
                       "` found: it takes none";
        } else if (eq != std::string::npos) {
            value = w.substr(eq + 1);
        } else if (i + 1 < words.size() && words[i + 1].rfind("--", 0) != 0) {
            // Advancing `i` consumes the value, so the loop does not read it again as an option or
            // a file. Even `-h` is taken as a value here.
            value = words[++i];
        } else {
            return "a value is required for `" + shown(*o) + "` but none was supplied";
        }
        if (o->name == "--set" && utf8::first_invalid(value))
            return "invalid value for `" + shown(*o) + "`: it is not UTF-8 text";
        // The key is the table's own name, which views a string literal, so it stays valid after
        // the scanned words are gone.
        out.values[o->name].push_back(std::move(value));
    }
    return out;
}

// ---- Reading values -------------------------------------------------------------------

bool iequals(std::string_view a, std::string_view b) {
    // The size test must come first, since `std::equal` reads as many characters from `b` as `a`
    // has. The casts keep negative `char` values away from `std::tolower`, where they are
    // undefined.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// A decimal number with optional sign, fraction and exponent, or inf, infinity or nan in
// any case with an optional sign.
std::optional<double> read_float(std::string_view s) {
    bool neg = false;
    // Only one sign is removed, so "+-1" fails below for want of a digit.
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    if (iequals(s, "inf") || iequals(s, "infinity"))
        return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (iequals(s, "nan"))
        return std::numeric_limits<double>::quiet_NaN();
    // Digits, an optional point and fraction (at least one digit in all), an optional exponent.
    size_t i = 0, digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])))
        ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])))
            ++i, ++digits;
    }
    // ".5" and "5." pass with one digit each; "." and the empty text do not.
    if (digits == 0)
        return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-'))
            ++i;
        size_t e = i;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])))
            ++i;
        if (i == e)
            return std::nullopt;
    }
    // Leftover characters refuse the text. This keeps out forms `strtod` would take by itself:
    // "0x10" stops at the "x" with i = 1 of 4.
    if (i != s.size())
        return std::nullopt;
    // The text is checked above; strtod rounds it, overflowing to infinity and underflowing
    // to zero. The program never sets a locale, so the point is ".".
    double x = std::strtod(std::string(s).c_str(), nullptr);
    return neg ? -x : x;
}

// `option` must be a name in `RENDER`, because the search result is used without a test for the
// end.
std::string bad_value(const std::string& v, std::string_view option, std::string_view why) {
    const Opt* o =
        std::find_if(std::begin(RENDER), std::end(RENDER), [&](const Opt& x) { return x.name == option; });
    return "invalid value `" + v + "` for `" + shown(*o) + "`: " + std::string(why);
}

std::variant<Cli, Exit> parse_render(std::span<const std::string> words, std::string_view prog) {
    const std::string usage = render_usage(prog);
    Result<Scanned, std::string> s = scan(words, RENDER, 1);
    if (!s.ok())
        return refuse(s.error(), usage);
    // Help is answered before the file is required, so `render --help` works alone.
    if (s->help)
        return Exit{0, render_help(prog)};
    if (s->positional.empty())
        return refuse("the following required argument was not provided: <FILE>", usage);
    render::Args a;
    a.file = s->positional[0];
    auto& v = s->values;
    for (std::string_view name : {"--until", "--fps", "--scale"}) {
        // The test comes before `v[name]`, which would insert an empty list for an absent option
        // and leave no element 0 to read.
        if (!v.count(name))
            continue;
        const std::string& text = v[name][0];
        // Only the form is checked here: a negative, infinite or NaN number is stored as it
        // stands. These three options are read in this fixed order, so with several bad values the
        // error names the first in it.
        std::optional<double> x = read_float(text);
        if (!x)
            return refuse(bad_value(text, name, "invalid float literal"), usage);
        if (name == "--until")
            a.until = *x;
        else if (name == "--fps")
            a.fps = *x;
        else
            a.scale = *x;
    }
    if (v.count("--frames")) {
        const std::string& text = v["--frames"][0];
        std::optional<uint64_t> k = render::read_unsigned(text);
        if (!k)
            return refuse(bad_value(text, "--frames", "not an unsigned whole number"), usage);
        a.frames = *k;
    }
    if (v.count("--size")) {
        const std::string& text = v["--size"][0];
        auto size = render::parse_size(text);
        if (!size.ok())
            return refuse(bad_value(text, "--size", size.error()), usage);
        a.size = *size;
    }
    if (v.count("--out"))
        a.out = std::filesystem::path(v["--out"][0]);
    // `--out` and `--stdout` are recorded independently; giving both is not refused here.
    a.to_stdout = v.count("--stdout") > 0;
    if (v.count("--set"))
        a.set = v["--set"];
    Cli cli;
    // A filled `cmd` is what makes `start` run the renderer instead of opening a window.
    cli.cmd = std::move(a);
    return cli;
}

} // namespace

std::string wrap(std::string_view text, size_t indent, size_t width) {
    // Keeps the unsigned subtraction from wrapping round when the indent reaches the width; the
    // room is then one column and each word gets its own line.
    const size_t room = width > indent + 1 ? width - indent : 1;
    std::string out, line;
    size_t line_chars = 0;
    // An em dash is three bytes, of which the last two are continuation bytes, so it counts as
    // one.
    auto chars = [](std::string_view w) {
        // Characters, not bytes: continuation bytes of UTF-8 do not count.
        return static_cast<size_t>(std::count_if(
            w.begin(), w.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
    };
    auto flush = [&] {
        out += std::string(indent, ' ') + line + "\n";
        line.clear();
        line_chars = 0;
    };
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ')
            ++i;
        size_t j = text.find(' ', i);
        if (j == std::string_view::npos)
            j = text.size();
        // Reached only when trailing spaces, or nothing, remained.
        if (j == i)
            break;
        std::string_view word = text.substr(i, j - i);
        size_t n = chars(word);
        // The 1 is the joining space. With a room of 54 and 50 characters on the line, a word of 3
        // still fits and one of 4 starts a new line. An empty line is never flushed here, so an
        // overlong word is placed whole.
        if (line_chars > 0 && line_chars + 1 + n > room)
            flush();
        if (line_chars > 0) {
            line += ' ';
            ++line_chars;
        }
        line += word;
        line_chars += n;
        i = j;
    }
    // Empty text still yields one line, holding just the indent.
    if (line_chars > 0 || out.empty())
        flush();
    return out;
}

std::string help(std::string_view prog) {
    std::string s = wrap(ABOUT, 0) + "\n" + top_usage(prog) + "\nCommands:\n";
    s += item("render", RENDER_ABOUT);
    s += item("help", "Print this message or the help of the given command");
    s += "\nArguments:\n" +
         item("[FILE]", "Document to display: opens the native window rendering its `main`");
    s += "\n" + options_section(TOP);
    return s;
}

std::string render_help(std::string_view prog) {
    std::string s = wrap(RENDER_ABOUT, 0) + "\n" + render_usage(prog);
    s += "\nArguments:\n" + item("<FILE>", "Document to render");
    s += "\n" + options_section(RENDER);
    return s;
}

std::variant<Cli, Exit> parse(std::span<const std::string> words, std::string_view prog) {
    // This must precede any use of `words[0]`.
    if (words.empty()) {
        Exit e{2, help(prog)};
        return e;
    }
    // Only an exact first word counts, so a document named `render` can be opened with `-- render`
    // or `./render`.
    if (words[0] == "render")
        return parse_render(words.subspan(1), prog);
    if (words[0] == "help") {
        if (words.size() == 1)
            return Exit{0, help(prog)};
        if (words.size() > 2)
            return refuse("unexpected argument `" + words[2] + "` found", top_usage(prog));
        if (words[1] == "render")
            return Exit{0, render_help(prog)};
        if (words[1] == "help")
            return Exit{0, help(prog)};
        return refuse("unrecognized subcommand `" + words[1] + "`", top_usage(prog));
    }
    Result<Scanned, std::string> s = scan(words, TOP, 1);
    if (!s.ok())
        return refuse(s.error(), top_usage(prog));
    if (s->help)
        return Exit{0, help(prog)};
    Cli cli;
    // A missing file is not refused here: `--time` alone parses, and `start` then reports the lack
    // of a document, ending with status 1 rather than 2.
    if (!s->positional.empty())
        cli.file = std::filesystem::path(s->positional[0]);
    cli.eager_write = s->values.count("--eager-write") > 0;
    cli.time = s->values.count("--time") > 0;
    if (s->values.count("--set"))
        cli.set = s->values["--set"];
    return cli;
}

} // namespace glimmer::glimmerview
