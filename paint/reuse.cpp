#include "paint/reuse.h"

// Sections: a frame as items; matching the items of two frames; the damage.

#include <algorithm>
#include <variant>

namespace glimmer::paint {

namespace {

// ---- a frame as items

// What draws in a frame, in paint order: each canvas as one item, every other drawing
// command as one; clip pushes and pops are no items but the clips each item is drawn under.
struct Item {
    size_t begin = 0, end = 0;        // its commands
    const CanvasMark* mark = nullptr; // the canvas, for a canvas
    size_t mark_index = 0;
    std::vector<size_t> clips; // the clip pushes open at it, outermost first
    vector::PixelBox reach;
};

std::vector<Item> items_of(const vector::Scene& scene, const std::vector<CanvasMark>& canvases) {
    std::span<const vector::Command> cmds = scene.commands();
    std::vector<Item> items;
    std::vector<size_t> clips;
    size_t next = 0; // the next canvas in paint order
    for (size_t k = 0; k < cmds.size();) {
        // Canvases that painted nothing, and those whose commands go one by one.
        while (next < canvases.size() && (canvases[next].end <= k || !canvases[next].keepable))
            ++next;
        if (next < canvases.size() && canvases[next].begin == k) {
            const CanvasMark& m = canvases[next];
            items.push_back(Item{m.begin, m.end, &m, next, clips, m.reach});
            k = m.end;
            ++next;
            continue;
        }
        if (std::holds_alternative<vector::PushClip>(cmds[k])) {
            clips.push_back(k);
        } else if (std::holds_alternative<vector::PopClip>(cmds[k])) {
            if (!clips.empty())
                clips.pop_back();
        } else {
            items.push_back(Item{k, k + 1, nullptr, 0, clips, vector::reach(cmds[k])});
        }
        ++k;
    }
    return items;
}

// ---- matching the items of two frames

struct Frames {
    const vector::Scene& old_scene;
    const vector::Scene& new_scene;

    bool same_clips(const Item& a, const Item& b) const {
        if (a.clips.size() != b.clips.size())
            return false;
        for (size_t i = 0; i < a.clips.size(); ++i)
            if (!vector::same(old_scene.commands()[a.clips[i]], new_scene.commands()[b.clips[i]]))
                return false;
        return true;
    }

    // Whether the new item draws what the old one drew: the same command, or the same
    // canvas moved over, under the same clips.
    bool match(const Item& a, const Item& b) const {
        if (!same_clips(a, b))
            return false;
        if (a.mark || b.mark)
            return a.mark && b.mark && b.mark->kept && *b.mark->kept == a.mark_index;
        return vector::same(old_scene.commands()[a.begin], new_scene.commands()[b.begin]);
    }
};

// ---- the damage

// Boxes cut to the frame, with overlapping ones joined until none overlap.
std::vector<vector::PixelBox> disjoint(std::vector<vector::PixelBox> boxes, uint32_t width, uint32_t height) {
    const vector::PixelBox frame{0, 0, static_cast<int32_t>(width), static_cast<int32_t>(height)};
    std::vector<vector::PixelBox> out;
    for (vector::PixelBox b : boxes) {
        b = {std::max(b.x0, frame.x0), std::max(b.y0, frame.y0), std::min(b.x1, frame.x1),
             std::min(b.y1, frame.y1)};
        if (b.empty())
            continue;
        // Joined with every box it meets; the join may meet boxes met before, so look again.
        for (bool joined = true; joined;) {
            joined = false;
            for (size_t i = 0; i < out.size(); ++i)
                if (out[i].meets(b)) {
                    b = b.hull(out[i]);
                    out.erase(out.begin() + static_cast<std::ptrdiff_t>(i));
                    joined = true;
                    break;
                }
        }
        out.push_back(b);
    }
    return out;
}

} // namespace

Damage damage(const KeptFrame& before, const vector::Scene& scene, const std::vector<CanvasMark>& canvases,
              uint32_t width, uint32_t height) {
    std::vector<Item> olds = items_of(before.scene, before.canvases);
    std::vector<Item> news = items_of(scene, canvases);
    Frames f{before.scene, scene};

    // The items that match at the start and at the end; between them, items at the same
    // place match when the two frames have as many there (one canvas changed, a footer
    // line rewritten). Any order-keeping pairing will do: a pixel that no unpaired item
    // reaches is touched by paired items alone, the same in the same order.
    const size_t n = olds.size(), m = news.size();
    std::vector<uint8_t> old_paired(n, 0), new_paired(m, 0);
    size_t head = 0;
    while (head < n && head < m && f.match(olds[head], news[head])) {
        old_paired[head] = new_paired[head] = 1;
        ++head;
    }
    size_t tail = 0;
    while (head + tail < n && head + tail < m && f.match(olds[n - 1 - tail], news[m - 1 - tail])) {
        old_paired[n - 1 - tail] = new_paired[m - 1 - tail] = 1;
        ++tail;
    }
    if (n == m)
        for (size_t i = head; i + tail < n; ++i)
            if (f.match(olds[i], news[i]))
                old_paired[i] = new_paired[i] = 1;

    std::vector<vector::PixelBox> boxes;
    for (size_t i = 0; i < n; ++i)
        if (!old_paired[i])
            boxes.push_back(olds[i].reach);
    for (size_t i = 0; i < m; ++i)
        if (!new_paired[i])
            boxes.push_back(news[i].reach);

    Damage d;
    d.boxes = disjoint(std::move(boxes), width, height);
    d.drawn.assign(scene.commands().size(), 1);
    for (const Item& it : news) {
        bool reaches = std::any_of(d.boxes.begin(), d.boxes.end(),
                                   [&](const vector::PixelBox& b) { return b.meets(it.reach); });
        if (!reaches)
            std::fill(d.drawn.begin() + static_cast<std::ptrdiff_t>(it.begin),
                      d.drawn.begin() + static_cast<std::ptrdiff_t>(it.end), 0);
    }
    return d;
}

} // namespace glimmer::paint
