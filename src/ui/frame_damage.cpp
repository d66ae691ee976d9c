#include "ui/frame_damage.hpp"

#include <algorithm>
#include <cmath>

#include "ui/utf8.hpp"

namespace quarn::ui {
namespace {

// Anti-aliased edges, strokes centred on their path and glyph hinting stay within this many points.
constexpr std::int32_t kMargin = 2;

Rect inflate(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1, std::int64_t by) {
    x0 -= by, y0 -= by, x1 += by, y1 += by;
    constexpr std::int64_t lo = INT32_MIN / 2, hi = INT32_MAX / 2;
    x0 = std::clamp(x0, lo, hi), y0 = std::clamp(y0, lo, hi);
    x1 = std::clamp(x1, x0, hi), y1 = std::clamp(y1, y0, hi);
    return Rect{static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0),
                static_cast<std::int32_t>(x1 - x0), static_cast<std::int32_t>(y1 - y0)};
}

Rect around(const Rect& r, std::int64_t by = kMargin) {
    return inflate(r.x, r.y, std::int64_t{r.x} + std::max(r.w, 0), std::int64_t{r.y} + std::max(r.h, 0), by);
}

std::optional<Rect> around_points(const std::vector<PointF>& points, float extra) {
    if (points.empty()) return Rect{};
    float x0 = points[0].x, y0 = points[0].y, x1 = x0, y1 = y0;
    for (const auto& p : points) {
        if (!std::isfinite(p.x) || !std::isfinite(p.y)) return std::nullopt;
        x0 = std::min(x0, p.x), y0 = std::min(y0, p.y);
        x1 = std::max(x1, p.x), y1 = std::max(y1, p.y);
    }
    if (!std::isfinite(extra) || extra > 1e6f) return std::nullopt;
    const auto by = static_cast<std::int64_t>(std::ceil(extra)) + kMargin;
    return inflate(static_cast<std::int64_t>(std::floor(x0)), static_cast<std::int64_t>(std::floor(y0)),
                   static_cast<std::int64_t>(std::ceil(x1)), static_cast<std::int64_t>(std::ceil(y1)), by);
}

Rect unite(const Rect& a, const Rect& b) {
    if (a.w <= 0 || a.h <= 0) return b;
    if (b.w <= 0 || b.h <= 0) return a;
    const std::int64_t x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
    const std::int64_t x1 = std::max(std::int64_t{a.x} + a.w, std::int64_t{b.x} + b.w);
    const std::int64_t y1 = std::max(std::int64_t{a.y} + a.h, std::int64_t{b.y} + b.h);
    return inflate(x0, y0, x1, y1, 0);
}

// Edges that touch count as overlapping: their union covers no more than both.
bool overlaps(const Rect& a, const Rect& b) {
    return std::int64_t{a.x} <= std::int64_t{b.x} + b.w && std::int64_t{b.x} <= std::int64_t{a.x} + a.w &&
           std::int64_t{a.y} <= std::int64_t{b.y} + b.h && std::int64_t{b.y} <= std::int64_t{a.y} + a.h;
}

std::int64_t area(const Rect& r) {
    return std::int64_t{std::max(r.w, 0)} * std::max(r.h, 0);
}

// Adds `r` to a list of rectangles that overlap none other, uniting it with those it overlaps.
void add_disjoint(std::vector<Rect>& list, Rect r) {
    for (bool grown = true; grown;) {
        grown = false;
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (!overlaps(*it, r)) continue;
            r = unite(r, *it);
            list.erase(it);
            grown = true;
            break;
        }
    }
    list.push_back(r);
}

// State commands paint nothing themselves; they change how the draws after them paint.
bool is_state(const DrawCommand& c) {
    return std::holds_alternative<cmd::SetFont>(c) || std::holds_alternative<cmd::SetTextColor>(c) ||
           std::holds_alternative<cmd::SetTextFlag>(c) || std::holds_alternative<cmd::PushClip>(c) ||
           std::holds_alternative<cmd::PushClipRoundRect>(c) || std::holds_alternative<cmd::PopClip>(c) ||
           std::holds_alternative<cmd::Unused20>(c) || std::holds_alternative<cmd::Unused21>(c) ||
           std::holds_alternative<cmd::RegionStart>(c) || std::holds_alternative<cmd::RegionEnd>(c);
}

// Draws that take the font (and, unless they carry their own, the colour) from the text state.
bool uses_text_state(const DrawCommand& c) {
    return std::holds_alternative<cmd::DrawTextAt>(c) || std::holds_alternative<cmd::DrawText>(c) ||
           std::holds_alternative<cmd::DrawTextEx>(c) || std::holds_alternative<cmd::DrawChar>(c) ||
           std::holds_alternative<cmd::DrawTextRun>(c) || std::holds_alternative<cmd::DrawCellRun>(c);
}

struct TextState {
    FontFamily family;
    float size = 12.0f;
    bool bold = false;
    bool italic = false;
    Color color{0xff000000};
    std::uint8_t flag = 0;
    friend bool operator==(const TextState&, const TextState&) = default;
};

struct ClipNode {
    std::int32_t parent = -1;
    bool rounded = false;
    std::int32_t radius = 0;
    Rect rect;
};

// Each command of a list with the state it is drawn in: the clip stack (a node of a tree of pushes,
// -1 for none) and the text state.
struct Annotated {
    std::vector<ClipNode> clips;
    std::vector<TextState> texts;
    std::vector<std::int32_t> clip_of;
    std::vector<std::uint32_t> text_of;

    explicit Annotated(const std::vector<DrawCommand>& list) {
        clip_of.reserve(list.size());
        text_of.reserve(list.size());
        texts.emplace_back();
        std::int32_t clip = -1;
        for (const auto& c : list) {
            if (const auto* p = std::get_if<cmd::PushClip>(&c)) {
                clips.push_back(ClipNode{clip, false, 0, p->rect});
                clip = static_cast<std::int32_t>(clips.size() - 1);
            } else if (const auto* r = std::get_if<cmd::PushClipRoundRect>(&c)) {
                clips.push_back(ClipNode{clip, true, r->radius, r->rect});
                clip = static_cast<std::int32_t>(clips.size() - 1);
            } else if (std::holds_alternative<cmd::PopClip>(c)) {
                if (clip >= 0) clip = clips[static_cast<std::size_t>(clip)].parent;
            } else if (const auto* f = std::get_if<cmd::SetFont>(&c)) {
                TextState t = texts.back();
                t.family = f->family, t.size = f->size, t.bold = f->bold, t.italic = f->italic;
                texts.push_back(t);
            } else if (const auto* k = std::get_if<cmd::SetTextColor>(&c)) {
                TextState t = texts.back();
                t.color = k->color;
                texts.push_back(t);
            } else if (const auto* g = std::get_if<cmd::SetTextFlag>(&c)) {
                TextState t = texts.back();
                t.flag = g->flag;
                texts.push_back(t);
            }
            clip_of.push_back(clip);
            text_of.push_back(static_cast<std::uint32_t>(texts.size() - 1));
        }
    }
};

bool same_clips(const Annotated& a, std::int32_t i, const Annotated& b, std::int32_t j) {
    for (;;) {
        if (i < 0 || j < 0) return i < 0 && j < 0;
        const ClipNode& x = a.clips[static_cast<std::size_t>(i)];
        const ClipNode& y = b.clips[static_cast<std::size_t>(j)];
        if (x.rounded != y.rounded || x.radius != y.radius || x.rect != y.rect) return false;
        i = x.parent, j = y.parent;
    }
}

template <class T>
bool same_shared(const std::shared_ptr<const T>& a, const std::shared_ptr<const T>& b) {
    if (a == b) return true;
    if (!a || !b) return false;
    return *a == *b;
}

// The part of a row's cell run that an edit of its text changed: from the cell before the first changed
// one to the end of the longer run, since the glyphs after an edit may move by a fraction of a point.
// Nullopt where the two runs do not start in the same place, or where the character before the edit is
// not ASCII: shaping may join or reorder it with what follows, reaching further back.
std::optional<Rect> edited_cells(const cmd::DrawCellRun& a, const cmd::DrawCellRun& b) {
    if (a.rect.x != b.rect.x || a.rect.y != b.rect.y || a.rect.h != b.rect.h ||
        a.cell_width != b.cell_width || !(a.cell_width > 0.0f) || !a.text || !b.text || !a.cell_widths ||
        !b.cell_widths || !a.colors || !b.colors)
        return std::nullopt;
    const std::u32string x = decode_utf8(*a.text), y = decode_utf8(*b.text);
    if (x.size() != a.cell_widths->size() || x.size() != a.colors->size() ||
        y.size() != b.cell_widths->size() || y.size() != b.colors->size())
        return std::nullopt;
    std::size_t p = 0;
    std::uint64_t cells = 0;  // before p
    while (p < x.size() && p < y.size() && x[p] == y[p] && (*a.cell_widths)[p] == (*b.cell_widths)[p] &&
           (*a.colors)[p] == (*b.colors)[p])
        cells += (*a.cell_widths)[p++];
    if (p > 0) {
        if (x[p - 1] >= 0x80) return std::nullopt;
        cells -= (*a.cell_widths)[p - 1];
    }
    const double from = std::floor(a.rect.x + static_cast<double>(a.cell_width) * static_cast<double>(cells));
    const std::int64_t a_end = std::int64_t{a.rect.x} + std::max(a.rect.w, 0);
    const std::int64_t b_end = std::int64_t{b.rect.x} + std::max(b.rect.w, 0);
    const std::int64_t to = std::max(a_end, b_end);
    // Glyphs clipped at the shorter run's end show up to the longer one's.
    const auto x0 =
        std::min(static_cast<std::int64_t>(std::clamp<double>(from, INT32_MIN / 2, INT32_MAX / 2)),
                 std::min(a_end, b_end));
    if (x0 >= to) return std::nullopt;
    return inflate(x0, a.rect.y, to, std::int64_t{a.rect.y} + std::max(a.rect.h, 0), kMargin);
}

}  // namespace

std::optional<Rect> command_bounds(const DrawCommand& c) {
    return std::visit(
        [](const auto& m) -> std::optional<Rect> {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, cmd::FillRect> || std::is_same_v<M, cmd::FillRoundedRect> ||
                          std::is_same_v<M, cmd::StrokeRoundedRect> || std::is_same_v<M, cmd::DrawText> ||
                          std::is_same_v<M, cmd::DrawTextEx> || std::is_same_v<M, cmd::DrawChar> ||
                          std::is_same_v<M, cmd::DrawTextRun> || std::is_same_v<M, cmd::DrawCellRun> ||
                          std::is_same_v<M, cmd::FillRadialGradient> ||
                          std::is_same_v<M, cmd::DrawNv12Frame> || std::is_same_v<M, cmd::DrawSvg> ||
                          std::is_same_v<M, cmd::DrawSvgTint>) {
                return around(m.rect);  // text is clipped to its rectangle
            } else if constexpr (std::is_same_v<M, cmd::DrawLine>) {
                return inflate(std::min(m.x1, m.x2), std::min(m.y1, m.y2), std::max(m.x1, m.x2),
                               std::max(m.y1, m.y2), kMargin + 1);
            } else if constexpr (std::is_same_v<M, cmd::FillCircle> || std::is_same_v<M, cmd::StrokeArc>) {
                const std::int64_t r = std::abs(std::int64_t{m.radius});
                return inflate(m.cx - r, m.cy - r, m.cx + r, m.cy + r, kMargin + 1);
            } else if constexpr (std::is_same_v<M, cmd::StrokePolyline>) {
                return around_points(m.points, m.width / 2.0f + 1.0f);
            } else if constexpr (std::is_same_v<M, cmd::FillPolygon>) {
                return around_points(m.points, 0.0f);
            } else if constexpr (std::is_same_v<M, cmd::DrawImage> ||
                                 std::is_same_v<M, cmd::DrawImageInverted>) {
                return around(Rect{m.x, m.y, m.w, m.h});
            } else {
                return std::nullopt;  // state, clips, region markers, text at a baseline
            }
        },
        c);
}

bool same_command(const DrawCommand& a, const DrawCommand& b) {
    if (a.index() != b.index()) return false;
    if (const auto* x = std::get_if<cmd::DrawCellRun>(&a)) {
        const auto& y = std::get<cmd::DrawCellRun>(b);
        return x->cell_width == y.cell_width && x->rect == y.rect && same_shared(x->text, y.text) &&
               same_shared(x->cell_widths, y.cell_widths) && same_shared(x->colors, y.colors);
    }
    if (std::holds_alternative<cmd::DrawNv12Frame>(a)) return false;
    return a == b;
}

std::vector<Rect> merge_damage(std::vector<Rect> rects, std::size_t limit) {
    limit = std::max<std::size_t>(limit, 1);
    std::vector<Rect> list;
    for (const Rect& r : rects) {
        if (r.w <= 0 || r.h <= 0) continue;
        add_disjoint(list, r);
        // Scattered small changes: one rectangle around them all costs less than walking them.
        if (list.size() > 8 * limit) {
            Rect all = list.front();
            for (const Rect& x : list)
                all = unite(all, x);
            list.assign(1, all);
        }
    }
    while (list.size() > limit) {
        // Unite the pair that adds the least area, then whatever the union reaches.
        std::size_t best_i = 0, best_j = 1;
        std::int64_t best = INT64_MAX;
        for (std::size_t i = 0; i < list.size(); ++i) {
            for (std::size_t j = i + 1; j < list.size(); ++j) {
                const std::int64_t added = area(unite(list[i], list[j])) - area(list[i]) - area(list[j]);
                if (added < best) best = added, best_i = i, best_j = j;
            }
        }
        const Rect merged = unite(list[best_i], list[best_j]);
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(best_j));
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(best_i));
        add_disjoint(list, merged);
    }
    return list;
}

FrameDamage frame_damage(const std::vector<DrawCommand>& before, const std::vector<DrawCommand>& after) {
    const Annotated was(before), is(after);
    // Same command in the same state: for a draw the same clips, for text also the same text state.
    auto same_state = [&](std::size_t i, std::size_t j) {
        if (!same_clips(was, was.clip_of[i], is, is.clip_of[j])) return false;
        return !uses_text_state(before[i]) || was.texts[was.text_of[i]] == is.texts[is.text_of[j]];
    };
    auto same = [&](std::size_t i, std::size_t j) {
        const DrawCommand& a = before[i];
        if (!same_command(a, after[j])) return false;
        return is_state(a) || same_state(i, j);
    };
    const std::size_t shorter = std::min(before.size(), after.size());
    std::size_t head = 0;
    while (head < shorter && same(head, head))
        ++head;
    std::size_t tail = 0;
    while (tail < shorter - head && same(before.size() - 1 - tail, after.size() - 1 - tail))
        ++tail;

    std::vector<Rect> damaged;
    // False for a draw whose reach is unbounded.
    auto add = [&](const DrawCommand& c) {
        if (is_state(c)) return true;
        const auto bounds = command_bounds(c);
        if (!bounds) return false;
        damaged.push_back(*bounds);
        return true;
    };
    if (before.size() == after.size()) {
        // Paired: a draw whose command or state changed damages where it was and where it is.
        // An edited row of cells in the same state damages the cells from the edit on.
        for (std::size_t i = head; i < before.size() - tail; ++i) {
            if (same(i, i)) continue;
            const auto* was_run = std::get_if<cmd::DrawCellRun>(&before[i]);
            const auto* is_run = std::get_if<cmd::DrawCellRun>(&after[i]);
            if (was_run && is_run && same_state(i, i)) {
                if (const auto edited = edited_cells(*was_run, *is_run)) {
                    damaged.push_back(*edited);
                    continue;
                }
            }
            if (!add(before[i]) || !add(after[i])) return FrameDamage{FrameDamage::Kind::Full, {}};
        }
    } else {
        // Draws inserted or removed between equal beginnings and ends.
        for (const auto* list : {&before, &after}) {
            for (std::size_t i = head; i < list->size() - tail; ++i) {
                if (!add((*list)[i])) return FrameDamage{FrameDamage::Kind::Full, {}};
            }
        }
    }
    auto rects = merge_damage(std::move(damaged));
    if (rects.empty()) return FrameDamage{FrameDamage::Kind::None, {}};
    return FrameDamage{FrameDamage::Kind::Partial, std::move(rects)};
}

}  // namespace quarn::ui
