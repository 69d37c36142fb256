/*
 * Turns the render verb's command-line text into checked values, and values back into message
 * text. Sizes pass through `parse_size`, which reads each side with the strict `read_unsigned`, so
 * signs, stray characters and overflow are refused rather than half read. `sink_of` picks the
 * destination and uses `stem_of` to derive a clean file name stem from the document's path.
 * `last_frame` folds the two optional limits into one inclusive frame number with its reason. The
 * functions share no state, and bad input comes back as an empty optional, an error or a fallback
 * text.
 */
#include "app/render.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <unistd.h>

#include "data/chars.h"

// Sections: reading sizes and writing numbers; stems, sinks and bounds.

namespace glimmer::render {

// ---- Sizes and numbers --------------------------------------------------------------------

namespace {

// A side of a size: a decimal that fits 32 bits, white space around it allowed.
std::optional<uint32_t> read_side(std::string_view s) {
    std::optional<uint64_t> x = read_unsigned(data::trim(s));
    // Checked before the cast, which would otherwise wrap 4294967296 to 0.
    if (!x || *x > std::numeric_limits<uint32_t>::max())
        return std::nullopt;
    return static_cast<uint32_t>(*x);
}

} // namespace

std::optional<uint64_t> read_unsigned(std::string_view s) {
    // `from_chars` takes no leading plus, so it is removed first. Just one goes: "+7" reads as 7,
    // while "+" and "++7" are refused.
    if (!s.empty() && s[0] == '+')
        s.remove_prefix(1);
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    uint64_t x = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), x);
    // With only digits left, the failure to expect is overflow, as for 18446744073709551616.
    if (ec != std::errc() || end != s.data() + s.size())
        return std::nullopt;
    return x;
}

Result<std::pair<uint32_t, uint32_t>, std::string> parse_size(std::string_view text) {
    // The split is at the first x, so "640x480x2" leaves "480x2" as the height, which is refused.
    size_t x = text.find_first_of("xX");
    if (x == std::string_view::npos)
        return "expected a size written WxH, got `" + std::string(text) + "`";
    std::string_view wt = text.substr(0, x), ht = text.substr(x + 1);
    std::optional<uint32_t> w = read_side(wt);
    if (!w)
        return "`" + std::string(wt) + "` is not a width in pixels";
    std::optional<uint32_t> h = read_side(ht);
    if (!h)
        return "`" + std::string(ht) + "` is not a height in pixels";
    if (*w == 0 || *h == 0)
        return "a frame is at least one pixel each way, got `" + std::string(text) + "`";
    return std::pair{*w, *h};
}

std::string tally(uint64_t n) {
    return n == 1 ? std::string("rendered 1 frame") : "rendered " + std::to_string(n) + " frames";
}

std::string fmt_real(double x) {
    if (std::isnan(x))
        return "NaN";
    if (std::isinf(x))
        return x < 0 ? "-inf" : "inf";
    // Fixed notation without a precision is the shortest text that reads back to x.
    char buf[400];
    // Even the tiniest doubles need fewer than 350 characters in this form, so the buffer holds
    // them all.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
    return ec == std::errc() ? std::string(buf, end) : std::string("?");
}

std::string fmt_fixed(double x, int decimals) {
    if (std::isnan(x))
        return "NaN";
    if (std::isinf(x))
        return x < 0 ? "-inf" : "inf";
    char buf[400];
    int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
    // `snprintf` returns the length it wanted, so text too long for the buffer gives "?" and not a
    // cut-off number.
    return n > 0 && static_cast<size_t>(n) < sizeof buf ? std::string(buf, static_cast<size_t>(n)) : "?";
}

// ---- Stems, sinks and bounds --------------------------------------------------------------

std::string stem_of(const std::filesystem::path& file) {
    const std::string& s = file.native();
    // The last component, as a path written "a/b.q" or "a/b.q/" names it; ".", ".." and
    // an empty path have none to take a stem from.
    size_t end = s.size();
    // Trailing slashes are dropped, though a lone "/" stays. For "a/b.q/" `end` becomes 5, the
    // search back finds the slash at 1, and `last` is "b.q".
    while (end > 1 && s[end - 1] == '/')
        --end;
    size_t start = s.rfind('/', end == 0 ? 0 : end - 1);
    start = start == std::string::npos ? 0 : start + 1;
    std::string last = s.substr(start, end - start);
    if (last.empty() || last == "." || last == ".." || last == "/")
        return "frame";
    // A dot in first place starts a hidden name and not an extension, so ".q" is kept whole.
    size_t dot = last.rfind('.');
    if (dot != std::string::npos && dot > 0)
        last.resize(dot);
    // Invalid UTF-8 is replaced, so the name of every frame file is text.
    std::string out;
    size_t i = 0;
    while (i < last.size()) {
        unsigned char c = static_cast<unsigned char>(last[i]);
        // The lead byte's high bits give the sequence length; 0 marks a byte that cannot start
        // one.
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = n > 0 && i + n <= last.size();
        for (size_t k = 1; ok && k < n; ++k)
            ok = (static_cast<unsigned char>(last[i + k]) & 0xC0) == 0x80;
        if (ok && n > 1) {
            // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8 either.
            uint32_t cp = c & (0x7F >> n);
            for (size_t k = 1; k < n; ++k)
                cp = (cp << 6) | (static_cast<unsigned char>(last[i + k]) & 0x3F);
            static constexpr uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
            ok = cp >= least[n] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
        }
        if (ok) {
            out.append(last, i, n);
            i += n;
        } else {
            // Only one byte is skipped, so valid text right after a broken lead byte is still read
            // and kept.
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

Result<Sink> sink_of(const Args& args) {
    // The two are equal when both sinks are stated or neither is.
    if (args.out.has_value() == args.to_stdout)
        return Error("state where the frames go: `--out DIR` or `--stdout`");
    if (args.to_stdout)
        return Sink{SinkStdout{}};
    return Sink{SinkDir{*args.out, stem_of(args.file)}};
}

std::optional<Bound> last_frame(std::optional<double> until, std::optional<uint64_t> frames, double fps) {
    if (!until && !frames)
        return std::nullopt;
    std::optional<uint64_t> by_frames, by_until;
    // Frames count from 0. A count of 0 would wrap to the largest number, so `run` refuses it
    // beforehand.
    if (frames)
        by_frames = *frames - 1;
    if (until) {
        // The frame at the end time is included: 2.5 seconds at 30 fps give 75, so 76 frames are
        // drawn.
        double p = std::floor(*until * fps);
        // The range is settled before the cast, since converting a NaN or out-of-range double to
        // an integer is undefined. The upper limit is 2^64.
        if (std::isnan(p) || p <= 0)
            by_until = 0;
        else if (p >= 18446744073709551616.0)
            by_until = std::numeric_limits<uint64_t>::max();
        else
            by_until = static_cast<uint64_t>(p);
    }
    // The earlier bound wins, and a tie is credited to `--frames`. Past this test `by_until` is
    // certain to be set.
    if (by_frames && (!by_until || *by_frames <= *by_until))
        return Bound{*by_frames, "the frame count `--frames` states"};
    return Bound{*by_until, "the simulated time `--until` states"};
}

} // namespace glimmer::render
