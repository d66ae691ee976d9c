/*
 * Shows a popup list of file paths, each row a bold file name with its folder beside it, and hands
 * the picked path to on_select. Opening runs through show(), which sizes the popup, rewinds the
 * scroll and then calls open(). Painting and row_at() both place rows from scroll_, kRow and a 4
 * pixel margin at top and bottom, so a change to one must be made in the other. The size is worked
 * out by compute_menu_size() and kept in width_ and height_, which the other methods read.
 */
#include "app/ui/editor/recent_dropdown.hpp"

#include <algorithm>

#include "app/i18n/i18n.hpp"
#include "app/ui/editor/editor_title.hpp"
#include "app/widgets/paint_util.hpp"
#include "app/widgets/theme/style.hpp"
#include "ui/draw_context.hpp"

namespace quarn::app::ui::editor {

namespace {

constexpr std::string_view kHelvetica = "Helvetica";

}  // namespace

void RecentDropdown::set_files(std::vector<std::string> paths) {
    paths_ = std::move(paths);
    // Runs after the new paths are stored, since content_height() counts them; a shorter list must
    // not keep an offset past its end.
    scroll_ = std::min(scroll_, max_scroll_offset());
    popup_.request_repaint();
}

std::pair<std::int32_t, std::int32_t> RecentDropdown::compute_menu_size(std::int32_t requested) {
    width_ = std::max(requested, 280);
    // Three files give 3 * 28 + 8 = 92; from ten files on the height stays at 288 and the rest is
    // reached by scrolling. An empty list gets 36, enough for one message row.
    height_ =
        paths_.empty() ? 36 : static_cast<std::int32_t>(std::min<std::size_t>(paths_.size(), 10)) * kRow + 8;
    return {width_, height_};
}

void RecentDropdown::show(fw::WindowId owner, std::int32_t x, std::int32_t y, std::int32_t requested_width) {
    compute_menu_size(requested_width);
    scroll_ = 0;
    open(owner, x, y);
}

std::optional<std::size_t> RecentDropdown::row_at(std::int32_t x, std::int32_t y) const {
    if (x < 0 || x >= width_ || y < 4 || y >= height_ - 4) return std::nullopt;
    // Inverse of the row position in paint(). With scroll_ at 28, y = 40 gives (40 - 4 + 28) / 28
    // = 2, and row 2 is painted from 32 to 60.
    const std::int32_t i = (y - 4 + scroll_) / kRow;
    if (i < 0 || static_cast<std::size_t>(i) >= paths_.size()) return std::nullopt;
    return static_cast<std::size_t>(i);
}

void RecentDropdown::chosen(std::size_t row) {
    if (row < paths_.size() && !paths_[row].empty() && on_select) on_select(paths_[row]);
}

std::pair<std::int32_t, std::int32_t> RecentDropdown::scrollbar_metrics() const {
    const std::int32_t track = std::max(height_ - 12, 1);
    // The thumb takes the visible share of the track but stays at least 18 high. With 15 files:
    // 288 * 276 / 428 = 185.
    const std::int32_t thumb = std::max(height_ * (height_ - 12) / std::max(content_height(), 1), 18);
    return {track, thumb};
}

void RecentDropdown::paint(fw::DrawContext& ctx) {
    const auto& c = widgets::colors();
    // The border is a larger shape filled beneath the panel, which leaves a one pixel ring
    // showing.
    ctx.fill_rounded_rect(fw::Rect{-1, -1, width_ + 2, height_ + 2}, widgets::metrics().card_radius + 1,
                          c.border);
    ctx.fill_rounded_rect(fw::Rect{0, 0, width_, height_}, widgets::metrics().card_radius, c.bg_elevated);
    if (paths_.empty()) {
        ctx.set_font(std::nullopt, widgets::metrics().font_size, false);
        ctx.set_text_color(c.text_secondary);
        ctx.draw_text_ex(i18n::t("file_editor.no_recent_files"), fw::Rect{0, 4, width_, kRow}, 1);
        widgets::finish_paint(*this);
        return;
    }
    const bool bar = is_scrollbar_visible();
    const std::int32_t room = width_ - (bar ? 29 : 12);
    ctx.push_clip(fw::Rect{0, 4, width_, height_ - 8});
    for (std::size_t i = 0; i < paths_.size(); ++i) {
        const std::int32_t y = 4 - scroll_ + kRow * static_cast<std::int32_t>(i);
        if (y + kRow <= 4 || y >= height_ - 4) continue;
        const bool active = paths_[i] == active_;
        if (hovered_ == i || active)
            ctx.fill_rounded_rect(fw::Rect{2, y, width_ - 4, kRow}, widgets::metrics().field_radius, c.hover);
        auto [name, folder] = split_path(paths_[i]);
        ctx.set_font(fw::FontFamily{kHelvetica}, widgets::metrics().font_size, true);
        const std::int32_t name_w =
            widgets::text_width(ctx, name, widgets::metrics().font_size, true, fw::FontFamily{kHelvetica});
        ctx.push_clip(fw::Rect{6, y, room, kRow});
        // The rectangle grows to the full name width while the clip stays at room, so a long name
        // is cut at the edge.
        ctx.draw_text_run(name, fw::Rect{6, y, std::max(room, name_w), kRow}, active ? c.accent : c.text);
        ctx.pop_clip();
        // With room 268 and a name 120 wide, 140 remain for the folder; at 20 or less it is left
        // out.
        const std::int32_t left = room - name_w - 8;
        if (left > 20 && !folder.empty()) {
            const auto width = [](std::string_view s) {
                return static_cast<float>(widgets::measure_text_width(s, widgets::metrics().font_size, false,
                                                                      fw::FontFamily{kHelvetica}));
            };
            const std::string shown = fit_folder(folder, static_cast<float>(left), width);
            ctx.set_font(fw::FontFamily{kHelvetica}, widgets::metrics().font_size, false);
            ctx.push_clip(fw::Rect{6 + name_w + 8, y, left, kRow});
            ctx.draw_text_run(shown, fw::Rect{6 + name_w + 8, y, left, kRow}, c.text_muted);
            ctx.pop_clip();
        }
    }
    ctx.pop_clip();
    if (bar) {
        const auto [track, thumb] = scrollbar_metrics();
        ctx.fill_rounded_rect(fw::Rect{width_ - 9, 6, 5, height_ - 12}, widgets::metrics().thumb_radius,
                              c.hover);
        // At the largest offset the thumb ends 6 above the bottom edge, level with the track.
        const std::int32_t top = 6 + scroll_ * (track - thumb) / std::max(max_scroll_offset(), 1);
        ctx.fill_rounded_rect(fw::Rect{width_ - 9, top, 5, thumb}, widgets::metrics().thumb_radius,
                              c.border_strong);
    }
    widgets::finish_paint(*this);
}

}  // namespace quarn::app::ui::editor
