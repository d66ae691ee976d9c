/*
 * Turns a list of menu entries into a size, row rectangles, hit results and pixels. Hit testing
 * and painting both work from compute_item_rects, so a row reacts where it is drawn, and
 * compute_menu_size adds up the same row heights. Coordinates start at the menu's top-left corner,
 * and the caller passes the measured width back in for the rows.
 */
#include "app/widgets/menu/menu_painter.hpp"

#include <array>

#include "app/widgets/paint_util.hpp"

namespace quarn::app::widgets::menu_painter {

ui::Size compute_menu_size(std::span<const MenuEntry> entries, ui::DrawContext& ctx) {
    ctx.set_font(std::nullopt, 12.0f, false);
    std::int32_t width = kMinWidth, height = 0;
    for (const auto& e : entries) {
        if (e.is_separator()) {
            height += kSeparatorHeight;
            continue;
        }
        height += kItemHeight;
        // The constant covers the icon column and the right margin, with 10 more for a submenu. A
        // label 130 wide needs 184, or 194 with a submenu; one of 100 needs at most 164, so the
        // minimum of 170 holds.
        const std::int32_t need =
            ceil_i32(ctx.measure_text(e.item->label).width) + (e.item->submenu ? 64 : 54);
        width = std::max(width, need);
    }
    return ui::Size{width, height};
}

// Makes one row per entry, separators included, so row and entry indices agree. Item, separator,
// item gives tops of 0, 32 and 37: the separator's line sits 4 below the start of its 9 unit band.
std::vector<RowRect> compute_item_rects(std::span<const MenuEntry> entries, std::int32_t width) {
    std::vector<RowRect> rows;
    rows.reserve(entries.size());
    std::int32_t y = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].is_separator()) {
            rows.push_back({RowRect::Kind::Separator, i, ui::Rect{8, y + 4, width - 16, 1}, false});
            y += kSeparatorHeight;
        } else {
            rows.push_back(
                {RowRect::Kind::Item, i, ui::Rect{0, y, width, kItemHeight}, entries[i].item->enabled});
            y += kItemHeight;
        }
    }
    return rows;
}

std::int32_t item_row_at(std::span<const RowRect> rows, std::int32_t x, std::int32_t y) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].kind == RowRect::Kind::Item && rows[i].enabled && rows[i].rect.contains(x, y))
            return static_cast<std::int32_t>(i);
    }
    return -1;
}

void paint_menu(ui::DrawContext& ctx, std::span<const MenuEntry> entries, std::int32_t width,
                std::int32_t height, std::int32_t hovered,
                const std::function<bool(const MenuItem&)>& has_submenu) {
    const Style& s = style();
    const ThemeColors& colors = s.colors;
    // Drawn first and one unit larger on each side; the panel fill then covers all but a thin rim,
    // which becomes the border outside the menu's own rectangle.
    ctx.fill_rounded_rect(ui::Rect{-1, -1, width + 2, height + 2}, s.metrics.radius + 1, colors.border);
    ctx.fill_rounded_rect(ui::Rect{0, 0, width, height}, s.metrics.radius, colors.bg_elevated);
    ctx.set_font(std::nullopt, s.metrics.font_size, false);
    const auto rows = compute_item_rects(entries, width);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const RowRect& row = rows[i];
        if (row.kind == RowRect::Kind::Separator) {
            ctx.fill_rect(row.rect, colors.border_subtle);
            continue;
        }
        const MenuItem& item = *entries[row.entry].item;
        const ui::Rect r = row.rect;
        Color text;
        // The hovered index is checked against enabled as well, so a disabled row keeps its muted
        // look even if the caller passes its index.
        if (static_cast<std::int32_t>(i) == hovered && item.enabled) {
            ctx.fill_rect(r, colors.hover);
            text = colors.text;
        } else {
            text = item.enabled ? colors.text_secondary : colors.text_muted;
        }
        if (item.icon)
            ctx.draw_svg_tint(*item.icon, ui::Rect{r.x + 12, r.y + 7, 14, 14},
                              item.enabled ? text : colors.text_muted);
        const bool sub = has_submenu(item);
        ctx.set_text_color(text);
        // The label starts 8 units after the icon, which spans 12 to 26. With a submenu it ends 22
        // short of the right edge: at width 170 it stops at 148, and the chevron runs from 150.5
        // to 155.
        ctx.draw_text_centered(item.label, ui::Rect{r.x + 34, r.y, width - (sub ? 56 : 34), kItemHeight});
        if (sub) {
            const float cx = static_cast<float>(r.x + width - 21), cy = static_cast<float>(r.y + 9);
            // The tip lies 14 below the row's top, the middle of its 28 unit height, with the arms
            // 4.5 above and below.
            const std::array<ui::PointF, 3> chevron = {ui::PointF{cx + 1.5f, cy + 0.5f},
                                                       ui::PointF{cx + 6.0f, cy + 5.0f},
                                                       ui::PointF{cx + 1.5f, cy + 9.5f}};
            ctx.stroke_polyline(chevron, text, 1.5f, std::nullopt);
        }
    }
}

}  // namespace quarn::app::widgets::menu_painter
