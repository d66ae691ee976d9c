/*
 * Paints the encoding list inside its popup and maps points to rows. Showing it first computes a
 * scroll offset from the selected encoding, then opens the popup; painting and hit testing both
 * subtract or add that same offset below a fixed 36-pixel heading. A chosen row is passed to
 * on_select as the table's own entry, and the selection changes only through set_selected.
 */
#include "app/ui/editor/encoding_dropdown.hpp"

#include <algorithm>

#include "app/i18n/i18n.hpp"
#include "app/widgets/paint_util.hpp"
#include "app/widgets/theme/style.hpp"
#include "ui/draw_context.hpp"

namespace quarn::app::ui::editor {

namespace {

constexpr std::string_view kHelvetica = "Helvetica";
constexpr std::string_view kCheck =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="12" height="12" viewBox="0 0 12 12" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round"><path d="M2.5 6.5l2.5 2.5 4.5-5.5"/></svg>)";

}  // namespace

// Rows 0 to 11 end at or above 348, the lower edge of the list area, and need no scrolling. Row 12
// gives 26 * 12 - 286 = 26, which puts its bottom exactly at 348. The cap of 932 is the content
// height, 36 + 48 * 26 = 1284, less the view's 352.
std::int32_t EncodingDropdown::initial_scroll(std::size_t row) {
    const auto i = static_cast<std::int32_t>(row);
    return kRow * i + 62 > 348 ? std::min(kRow * i - 286, 932) : 0;
}

std::size_t EncodingDropdown::selected_row() const {
    const auto list = widgets::encodings();
    // Compares ids and not addresses; an id that is not in the table falls back to the first row.
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i].id == selected_->id) return i;
    return 0;
}

void EncodingDropdown::show(fw::WindowId owner, std::int32_t x, std::int32_t y) {
    scroll_ = initial_scroll(selected_row());
    open(owner, x, y);
}

std::optional<std::size_t> EncodingDropdown::row_at(std::int32_t x, std::int32_t y) const {
    if (x < 0 || x >= kWidth || y < 36 || y >= kHeight - 4) return std::nullopt;
    // Undoes the offset used in paint: with a scroll of 26, a point at y 36 is in row 1.
    const std::int32_t i = (y - 36 + scroll_) / kRow;
    if (i < 0 || static_cast<std::size_t>(i) >= widgets::kEncodingCount) return std::nullopt;
    return static_cast<std::size_t>(i);
}

void EncodingDropdown::chosen(std::size_t row) {
    if (row < widgets::kEncodingCount && on_select) on_select(widgets::encodings()[row]);
}

void EncodingDropdown::paint(fw::DrawContext& ctx) {
    if (!popup_.is_open()) {
        widgets::finish_paint(*this);
        return;
    }
    const auto& c = widgets::colors();
    ctx.fill_rounded_rect(fw::Rect{-1, -1, 332, 354}, widgets::metrics().card_radius + 1, c.border);
    ctx.fill_rounded_rect(fw::Rect{0, 0, kWidth, kHeight}, widgets::metrics().card_radius, c.bg_elevated);
    ctx.set_font(fw::FontFamily{kHelvetica}, widgets::metrics().caption_font_size, true);
    ctx.set_text_color(c.text_secondary);
    ctx.draw_text_ex(i18n::t("encoding.reopen_with"), fw::Rect{10, 4, 320, 28}, 0);
    ctx.fill_rect(fw::Rect{5, 34, 320, 1}, c.border);
    const bool bar = is_scrollbar_visible();
    const std::size_t current = selected_row();
    ctx.push_clip(fw::Rect{0, 36, kWidth, 312});
    const auto list = widgets::encodings();
    for (std::size_t i = 0; i < list.size(); ++i) {
        const std::int32_t y = 36 + kRow * static_cast<std::int32_t>(i) - scroll_;
        // Rows partly inside the area are still drawn, and the clip trims them.
        if (y + kRow <= 36 || y >= 348) continue;
        if (hovered_ == i || current == i)
            ctx.fill_rounded_rect(fw::Rect{2, y, 326, kRow}, widgets::metrics().field_radius, c.hover);
        if (current == i) ctx.draw_svg_tint(kCheck, fw::Rect{10, y + 7, 12, 12}, c.accent);
        const fw::Color color = current == i ? c.accent : hovered_ == i ? c.text : c.text_secondary;
        ctx.set_font(fw::FontFamily{kHelvetica}, widgets::metrics().font_size, false);
        // With a scrollbar both columns give up nine pixels, so the short name ends at 311, left
        // of the track at 321.
        const std::int32_t label_w = bar ? 205 : 214;
        ctx.push_clip(fw::Rect{28, y, label_w, kRow});
        ctx.draw_text_run(list[i].label, fw::Rect{28, y, label_w, kRow}, color);
        ctx.pop_clip();
        ctx.set_font(fw::FontFamily{kHelvetica}, widgets::metrics().caption_font_size, false);
        ctx.set_text_color(c.text_muted);
        ctx.draw_text_ex(list[i].short_name, fw::Rect{bar ? 241 : 250, y, 70, kRow}, 2);
    }
    ctx.pop_clip();
    if (bar) {
        ctx.fill_rounded_rect(fw::Rect{321, 6, 5, 340}, widgets::metrics().thumb_radius, c.hover);
        // The thumb travels 340 - 93 = 247 pixels over 932 of scroll: an offset of 466 puts it at
        // 6 + 123 = 129.
        ctx.fill_rounded_rect(fw::Rect{321, 6 + scroll_ * 247 / 932, 5, 93}, widgets::metrics().thumb_radius,
                              c.border_strong);
    }
    widgets::finish_paint(*this);
}

}  // namespace quarn::app::ui::editor
