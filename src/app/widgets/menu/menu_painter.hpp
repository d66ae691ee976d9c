#pragma once
// Measuring and painting of menus; reused by every popup that looks like a menu.

#include <functional>
#include <span>
#include <vector>

#include "app/widgets/menu/menu_item.hpp"
#include "app/widgets/theme/style.hpp"
#include "ui/draw_context.hpp"

namespace quarn::app::widgets::menu_painter {

inline constexpr std::int32_t kItemHeight = 28;
inline constexpr std::int32_t kSeparatorHeight = 9;
inline constexpr std::int32_t kMinWidth = 170;

struct RowRect {
    enum class Kind : std::uint8_t { Item, Separator };
    Kind kind = Kind::Item;
    std::size_t entry = 0;  // index into the entries
    ui::Rect rect;
    bool enabled = false;
    friend bool operator==(const RowRect&, const RowRect&) = default;
};

// Width (labels at 12 points plus room for icon and chevron, at least 170) and height.
ui::Size compute_menu_size(std::span<const MenuEntry> entries, ui::DrawContext& ctx);
std::vector<RowRect> compute_item_rects(std::span<const MenuEntry> entries, std::int32_t width);
// `hovered` is an index into the row list (separators count), −1 for none.
void paint_menu(ui::DrawContext& ctx, std::span<const MenuEntry> entries, std::int32_t width,
                std::int32_t height, std::int32_t hovered,
                const std::function<bool(const MenuItem&)>& has_submenu);

// The enabled item row under a point of the menu's own coordinates; −1 for none.
std::int32_t item_row_at(std::span<const RowRect> rows, std::int32_t x, std::int32_t y);

}  // namespace quarn::app::widgets::menu_painter
