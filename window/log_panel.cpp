/*
 * Lays out and paints the log panel above the footer: the standing problems on top, the log's
 * records below them and a thumb for the part in view. `paint_log` drives it: `log_geometry` gives
 * the rectangle and its rows, `standing_lines` takes up to half of them, and records gathered from
 * the newest backwards fill the rest. Both go through `entry_block`, which wraps texts into lines
 * of one height, so scrolling counts wrapped lines and not records. The scroll is the distance up
 * from the newest line; `LogScroll::scroll` does not know where the log ends, so the caller stores
 * back the clamped value `paint_log` answers.
 */
#include "window/log_panel.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/utf8.h"

namespace glimmer::window {

namespace {

constexpr double LINE = 14.85; // one 11-point line, logical pixels
constexpr double PAD = 10.0;
constexpr double QUOTE_INDENT = 14.0; // physical pixels, not scaled

// Unicode White_Space.
bool is_space(char32_t c) {
    // The no-break spaces 0xA0 and 0x202F count too, so `wrap_text` also breaks lines at them.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

LogLine blank() { return LogLine{}; }

} // namespace

// Moves by whole lines and carries the rest, so small wheel steps add up: a fraction of 0.5 and a
// step of 0.75 move one line and keep 0.25. A sum that is not finite is dropped with the state
// unchanged.
void LogScroll::scroll(double d) {
    double e = fraction + d;
    if (!std::isfinite(e))
        return;
    double whole = std::trunc(e);
    fraction = e - whole;
    constexpr uint64_t MAX = std::numeric_limits<uint64_t>::max();
    constexpr double TOP = 18446744073709551616.0; // 2^64
    double mag = std::fabs(whole);
    // Converting a double of 2^64 or more to `uint64_t` is undefined, so such a distance becomes
    // the maximum. The additions and subtractions below stop at the maximum and at 0 instead of
    // wrapping round.
    uint64_t w = mag >= TOP ? MAX : static_cast<uint64_t>(mag);
    if (whole >= 0.0)
        lines = lines > MAX - w ? MAX : lines + w;
    else
        lines = w >= lines ? 0 : lines - w;
}

// The panel takes 40% of the window's height, but at least 138.8 scaled pixels (8 × 14.85 + 2 ×
// 10, eight lines and both pads) and no more than the room above the footer. At height 1000 and
// scale 1 it spans 574 to 974, and its 380 pixels inside the pads hold 25 rows.
LogGeometry log_geometry(double width, double height, double s) {
    LogGeometry g;
    double f = height - 26.0 * s;
    double a = std::max(f, 0.0);
    double lo = std::min(138.8 * s, a);
    double hi = std::min(std::max(0.6 * height, 138.8 * s), a);
    double p = std::min(hi, std::max(lo, 0.4 * height));
    g.rect = paint::Rect{0.0, f - p, width, f};
    g.pad = PAD * s;
    g.line = LINE * s;
    // Too low for one line between the pads: the rectangle is still answered, but `fits` is not
    // set here and `paint_log` then draws nothing.
    if (g.line + 2.0 * g.pad > p)
        return g;
    g.fits = true;
    double rows = std::floor((p - 2.0 * g.pad) / g.line);
    // At least 1, because rounding in the division could bring a panel of just one line down to 0.
    g.rows = rows >= 18446744073709551615.0 ? std::numeric_limits<uint64_t>::max()
                                            : std::max<uint64_t>(static_cast<uint64_t>(rows), 1);
    return g;
}

// One less than the rows of the whole panel, and at least 1: height 1000 at scale 1 has 25 rows
// and gives a page of 24. The width passed is 0 because the panel's height does not depend on it.
uint64_t log_page(double height, double s) {
    double p = height > 0.0 ? log_geometry(0.0, height, s).rect.height() : 0.0;
    double rows = std::floor((p - 20.0 * s) / (LINE * s)) - 1.0;
    return rows >= 1.0 ? static_cast<uint64_t>(rows) : 1;
}

// Minutes and seconds below an hour, with hours in front from then on: 75 s gives "1:15" and 3675
// s gives "1:01:15". The leading part is not padded, and a negative time counts as 0.
std::string log_stamp(std::chrono::nanoseconds elapsed) {
    int64_t secs = std::max<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count(), 0);
    auto two = [](int64_t v) { return (v < 10 ? "0" : "") + std::to_string(v); };
    if (secs < 3600)
        return std::to_string(secs / 60) + ":" + two(secs % 60);
    return std::to_string(secs / 3600) + ":" + two(secs / 60 % 60) + ":" + two(secs % 60);
}

// Fills lines greedily with words. A text that fits whole comes back untouched, inner spacing
// included; once it has to be wrapped, a run of white space becomes one space or a line break.
std::vector<std::string> wrap_text(std::string_view text, double width,
                                   const std::function<double(std::string_view)>& measure) {
    if (measure(text) <= width)
        return {std::string(text)};
    std::vector<std::string> words;
    std::string word;
    for (size_t i = 0; i < text.size();) {
        auto d = utf8::decode(text, i);
        if (is_space(d.cp)) {
            if (!word.empty())
                words.push_back(std::move(word));
            word.clear();
        } else {
            word.append(text.substr(i, d.len));
        }
        i += d.len;
    }
    if (!word.empty())
        words.push_back(std::move(word));
    std::vector<std::string> pieces;
    std::string c;
    for (const std::string& w : words) {
        if (!c.empty()) {
            std::string joined = c + " " + w;
            if (measure(joined) <= width) {
                c = std::move(joined);
                continue;
            }
            pieces.push_back(std::move(c));
            c.clear();
        }
        if (measure(w) <= width) {
            c = w;
            continue;
        }
        // A word wider than a line is cut between characters: with room for three, "abcdefg" gives
        // "abc" and "def", and "g" stays in `c`, where the next word can still join it.
        size_t chars = 0;
        for (size_t i = 0; i < w.size();) {
            auto d = utf8::decode(w, i);
            std::string ch(w.substr(i, d.len));
            c += ch;
            ++chars;
            // A piece keeps at least one character even when that alone is too wide; otherwise
            // empty pieces would be pushed in narrow panels.
            if (chars >= 2 && measure(c) > width) {
                c.resize(c.size() - ch.size());
                pieces.push_back(std::move(c));
                c = ch;
                chars = 1;
            }
            i += d.len;
        }
    }
    if (!c.empty())
        pieces.push_back(std::move(c));
    // White space alone, too wide to fit, leaves no words; callers still get one empty line.
    if (pieces.empty())
        pieces.emplace_back();
    return pieces;
}

paint::PaintColor level_colour(log::Level level, const paint::Chrome& chrome) {
    switch (level) {
    case log::Level::Note:
        return chrome.accent;
    case log::Level::Info:
        return chrome.fg;
    case log::Level::Warn:
        return chrome.err_fg45;
    default:
        return chrome.err;
    }
}

// Without a source the block is just the wrapped text. With one, the text is split at its first "
// — " and the quoted source line goes between the halves, set off by blank lines.
std::vector<LogLine> entry_block(const std::string& text, paint::PaintColor colour, const std::optional<Src>& src,
                                 const std::string& gutter, uint64_t key, double wrap, const paint::Chrome& chrome,
                                 const LogMeasure& m) {
    std::string head = text;
    std::optional<std::string> tail;
    if (src) {
        size_t at = text.find(" — ");
        if (at != std::string::npos) {
            head = text.substr(0, at);
            tail = text.substr(at + std::string_view(" — ").size());
        }
    }
    std::vector<LogLine> out;
    bool first = true;
    for (std::string& piece : wrap_text(head, wrap, m.prop)) {
        LogLine l;
        l.gutter = first ? gutter : std::string();
        l.runs.push_back({std::move(piece), colour});
        l.key = key;
        out.push_back(std::move(l));
        first = false;
    }
    if (src) {
        // Blank lines carry the entry's key too, since `paint_log` reads the key of whichever
        // lines are first and last in view.
        auto keyed_blank = [&] {
            LogLine b = blank();
            b.key = key;
            return b;
        };
        out.push_back(keyed_blank());
        std::string g = std::to_string(src->line) + " │ ";
        double gw = m.mono(g);
        // The lower limit keeps the width positive when the indent and the line number use up a
        // narrow panel. Continued lines are indented by `gw` as well, so they align with the
        // quote's first line.
        auto quote = wrap_text(src->text, std::max(wrap - QUOTE_INDENT - gw, QUOTE_INDENT), m.mono);
        for (size_t i = 0; i < quote.size(); ++i) {
            LogLine l;
            if (i == 0)
                l.runs.push_back({g, chrome.fg61});
            l.runs.push_back({quote[i], chrome.fg});
            l.indent = i == 0 ? QUOTE_INDENT : QUOTE_INDENT + gw;
            l.mono = true;
            l.key = key;
            out.push_back(std::move(l));
        }
        if (tail) {
            out.push_back(keyed_blank());
            for (std::string& piece : wrap_text(*tail, std::max(wrap - QUOTE_INDENT, QUOTE_INDENT), m.prop)) {
                LogLine l;
                l.runs.push_back({std::move(piece), chrome.fg61});
                l.indent = QUOTE_INDENT;
                l.key = key;
                out.push_back(std::move(l));
            }
        }
        out.push_back(keyed_blank());
    }
    return out;
}

std::vector<LogLine> standing_lines(const std::vector<log::Standing>& problems, uint64_t budget,
                                    const paint::Chrome& chrome, double wrap, const LogMeasure& m) {
    std::vector<LogLine> out;
    if (budget == 0)
        return out;
    auto one = [&](std::string text) {
        LogLine l;
        l.runs.push_back({std::move(text), chrome.fg61});
        return l;
    };
    size_t n = problems.size();
    out.push_back(one(n == 0   ? std::string("nothing standing")
                      : n == 1 ? std::string("1 standing problem")
                               : std::to_string(n) + " standing problems"));
    size_t left_out = 0;
    for (size_t i = 0; i < n; ++i) {
        const log::Standing& p = problems[i];
        auto lines = entry_block("× " + p.text, level_colour(p.level, chrome), p.src, "", 0, wrap, chrome, m);
        // The 2 keeps room for the "more" line and the closing blank. With a budget of 12 and
        // entries of 4 lines, the heading and two entries make 9; a third would need 9 + 4 + 2 =
        // 15, so it is left out.
        if (out.size() + lines.size() + 2 > budget) {
            left_out = n - i;
            // A panel opened to show problems shows one: when the first does not fit whole,
            // as much of it as the room beside the heading and the closing line holds, its
            // text first and then its quote, without the blank lines between them.
            if (i == 0 && budget >= 3) {
                std::erase_if(lines, [](const LogLine& l) { return l.runs.empty(); });
                if (lines.size() > budget - 2)
                    lines.resize(budget - 2);
                out.insert(out.end(), lines.begin(), lines.end());
                left_out = n - 1;
            }
            break;
        }
        out.insert(out.end(), lines.begin(), lines.end());
    }
    if (left_out > 0)
        out.push_back(one("… and " + std::to_string(left_out) + " more"));
    if (!(out.back() == blank()))
        out.push_back(blank());
    // The closing lines are added without looking at the budget, so this cut keeps the promise: at
    // a budget of 1 the heading alone remains.
    if (out.size() > budget)
        out.resize(budget);
    return out;
}

std::pair<paint::Rect, uint64_t> paint_log(paint::Canvas& canvas, uint64_t scroll, const paint::Chrome& chrome,
                                           const std::vector<log::Standing>& problems, double width, double height) {
    using vector::Affine;
    using vector::FillRule;
    using vector::Path;
    double s = canvas.scale;
    LogGeometry g = log_geometry(width, height, s);
    if (!g.fits)
        return {g.rect, 0};
    double y0 = g.rect.y0, bottom = g.rect.y1, pad = g.pad, lh = g.line;
    LogMeasure m{[&](std::string_view t) { return canvas.layout(t, std::nullopt, 11.0f).width(); },
                 [&](std::string_view t) { return canvas.layout_mono(t, 11.0f).width(); }};
    double stamp_w = canvas.layout_mono("00:00", 11.0f).width();
    double xt = stamp_w + 2.0 * pad;
    // Text starting at `xt` ends one pad to the left of the thumb, which is 3 scaled pixels wide
    // and stands one pad from the right edge.
    double wrap = std::max(width - stamp_w - 4.0 * pad - 3.0 * s, lh);
    auto standing = standing_lines(problems, g.rows / 2, chrome, wrap, m);

    auto fill = [&](paint::PaintColor col, Path p) {
        canvas.scene.fill(FillRule::NonZero, Affine::identity(), col, std::move(p));
    };
    auto draw_line = [&](const LogLine& l, double y) {
        if (!l.gutter.empty()) {
            auto gl = canvas.layout_mono(l.gutter, 11.0f);
            paint::Canvas::encode(canvas.scene, gl, chrome.fg61, xt - pad - gl.width(), y);
        }
        double x = xt + l.indent;
        for (auto& [text, col] : l.runs) {
            auto layout = l.mono ? canvas.layout_mono(text, 11.0f) : canvas.layout(text, std::nullopt, 11.0f);
            paint::Canvas::encode(canvas.scene, layout, col, x, y);
            x += layout.width();
        }
    };

    fill(chrome.fg4, Path::rect(0, y0, width, bottom));
    fill(chrome.fg14, Path::rect(0, y0, width, y0 + s));
    double n = static_cast<double>(standing.size());
    if (!standing.empty()) {
        fill(chrome.fg9, Path::rect(0, y0, width, y0 + pad + n * lh));
        for (size_t i = 0; i < standing.size(); ++i)
            draw_line(standing[i], y0 + pad + static_cast<double>(i) * lh);
    }

    uint64_t r = g.rows - std::min<uint64_t>(g.rows, standing.size());
    // An unsigned sum that wraps comes out below `r`; it is then replaced by the maximum, which
    // gathers the whole log.
    uint64_t needed = r + scroll < r ? std::numeric_limits<uint64_t>::max() : r + scroll;
    // Held until the function returns, so the record indices used as keys still match the count
    // the thumb is computed from.
    auto log = log::lock();
    std::vector<LogLine> gathered; // newest block first while gathering; reversed below
    std::vector<std::vector<LogLine>> blocks;
    uint64_t count = 0;
    // Stops as soon as enough lines are there for the scroll, so older records are not laid out.
    // Blocks are taken whole, so the last one may bring more lines than needed.
    for (size_t i = log->records.size(); i > 0 && count < needed; --i) {
        const log::Record& rec = log->records[i - 1];
        auto lines = entry_block(rec.msg, level_colour(rec.level, chrome), rec.src,
                                 log_stamp(rec.elapsed), i - 1, wrap, chrome, m);
        count += lines.size();
        blocks.push_back(std::move(lines));
    }
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it)
        gathered.insert(gathered.end(), it->begin(), it->end());
    uint64_t t = gathered.size();
    uint64_t clamped = std::min(scroll, t > r ? t - r : 0);
    uint64_t end = t - clamped;
    uint64_t start = end > r ? end - r : 0;
    double y = y0 + pad + n * lh;
    for (uint64_t i = start; i < end; ++i, y += lh)
        draw_line(gathered[i], y);
    if (end > start && !log->records.empty()) {
        // The thumb is measured in records, not lines, as the lines of older records may not have
        // been computed. With records 20 to 29 of 100 in view it runs from 20% to 30% of the
        // track; with every record in view it is left out.
        double a = static_cast<double>(gathered[start].key), b = static_cast<double>(gathered[end - 1].key);
        double total = static_cast<double>(log->records.size());
        double y1 = y0 + pad + n * lh, y2 = bottom - pad;
        if ((b + 1.0 - a) / total < 1.0 && y2 - y1 > 0.0) {
            double x0 = width - pad - 3.0 * s, x1 = width - pad;
            double ya = y1 + (y2 - y1) * a / total, yb = y1 + (y2 - y1) * (b + 1.0) / total;
            double radius = std::min(1.5 * s, std::min(x1 - x0, yb - ya) / 2.0);
            fill(chrome.rule, Path::rounded_rect(x0, ya, x1, yb, radius));
        }
    }
    return {g.rect, clamped};
}

} // namespace glimmer::window
