#include "ui/frame_damage.hpp"

#include <algorithm>
#include <cmath>

namespace quarn::ui {
namespace {

// Anti-aliased edges, strokes centred on their path and glyph hinting stay within this many points.
constexpr std::int32_t kMargin = 2;

Rect inflate(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1, std::int64_t by) {
    x0 -= by, y0 -= by, x1 += by, y1 += by;
    constexpr std::int64_t lo = INT32_MIN / 2, hi = INT32_MAX / 2;
    x0 = std::clamp(x0, lo, hi), y0 = std::clamp(y0, lo, hi);
    x1 = std::clamp(x1, x0, hi), y1 = std::clamp(y1, y0, hi);
    return Rect{static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0), static_cast<std::int32_t>(x1 - x0),
                static_cast<std::int32_t>(y1 - y0)};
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

template <class T>
bool same_shared(const std::shared_ptr<const T>& a, const std::shared_ptr<const T>& b) {
    if (a == b) return true;
    if (!a || !b) return false;
    return *a == *b;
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
                          std::is_same_v<M, cmd::FillRadialGradient> || std::is_same_v<M, cmd::DrawNv12Frame> ||
                          std::is_same_v<M, cmd::DrawSvg> || std::is_same_v<M, cmd::DrawSvgTint>) {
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
            } else if constexpr (std::is_same_v<M, cmd::DrawImage> || std::is_same_v<M, cmd::DrawImageInverted>) {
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

FrameDamage frame_damage(const std::vector<DrawCommand>& before, const std::vector<DrawCommand>& after) {
    const std::size_t shorter = std::min(before.size(), after.size());
    std::size_t head = 0;
    while (head < shorter && same_command(before[head], after[head]))
        ++head;
    std::size_t tail = 0;
    while (tail < shorter - head &&
           same_command(before[before.size() - 1 - tail], after[after.size() - 1 - tail]))
        ++tail;

    Rect damaged;
    bool any = false;
    auto add = [&](const DrawCommand& c) {
        const auto bounds = command_bounds(c);
        if (!bounds) return false;
        damaged = unite(damaged, *bounds);
        any = true;
        return true;
    };
    if (before.size() == after.size()) {
        // Paired: equal state commands at equal places leave every draw in the same state.
        for (std::size_t i = head; i < before.size() - tail; ++i) {
            if (!same_command(before[i], after[i]) && (!add(before[i]) || !add(after[i])))
                return FrameDamage{FrameDamage::Kind::Full, {}};
        }
    } else {
        // Draws inserted or removed between equal beginnings and ends.
        for (const auto* list : {&before, &after}) {
            for (std::size_t i = head; i < list->size() - tail; ++i) {
                if (!add((*list)[i])) return FrameDamage{FrameDamage::Kind::Full, {}};
            }
        }
    }
    if (!any || damaged.w <= 0 || damaged.h <= 0) return FrameDamage{FrameDamage::Kind::None, {}};
    return FrameDamage{FrameDamage::Kind::Partial, damaged};
}

}  // namespace quarn::ui
