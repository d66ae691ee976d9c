/*
 * Paints the title bar and runs its back button. The button fires only when both press and release
 * fall on it, so a press can be abandoned by moving away. Hover and press share one highlighted
 * look, and hit_test_back() decides for every mouse handler what counts as the button.
 */
#include "app/ui/ai_search/ai_search_header.hpp"

#include "app/i18n/i18n.hpp"
#include "app/ui/ai_search/ai_icons.hpp"

namespace quarn::app::ui::search {

bool AiSearchHeader::hit_test_back(std::int32_t x, std::int32_t y) const {
    const Rect f = frame();
    // The same 22 by 22 square that paint() highlights, with right and bottom edges excluded. In a
    // header at 0,0 that is 300 wide, it covers x 270 to 291 and y 4 to 25.
    return x >= f.right() - 30 && x < f.right() - 8 && y >= f.y + 4 && y < f.y + 26;
}

void AiSearchHeader::paint(DrawContext& ctx) {
    const Rect f = frame();
    if (visible() && !f.is_empty()) {
        const auto& c = colors();
        ctx.draw_line(f.x, f.bottom() - 1, f.right(), f.bottom() - 1, c.border_subtle);
        ctx.draw_svg_tint(kAiMicIcon, Rect{f.x + 8, f.y + 8, 13, 13}, c.info);
        ctx.set_font(std::nullopt, widgets::metrics().small_font_size, true);
        ctx.set_text_color(c.info);
        // Starts after the icon and ends 34 pixels from the right edge, 4 short of the button, so
        // a long translated title can't run into it.
        ctx.push_clip(Rect{f.x + 25, f.y, std::max(f.w - 59, 0), 30});
        ctx.draw_text_ex(i18n::t("ai_search.title"), Rect{f.x + 25, f.y, std::max(f.w - 59, 0), 30}, 0);
        ctx.pop_clip();
        const bool hot = back_hovered_ || back_pressed_;
        if (hot)
            ctx.fill_rounded_rect(Rect{f.right() - 30, f.y + 4, 22, 22}, widgets::metrics().field_radius,
                                  c.hover);
        ctx.draw_svg_tint(kAiBackIcon, Rect{f.right() - 26, f.y + 8, 13, 13},
                          hot ? c.text : c.text_secondary);
    }
    widgets::finish_paint(*this);
}

EventResult AiSearchHeader::on_mouse_down(const MouseEvent& e) {
    if (hit_test_back(e.x, e.y)) {
        back_pressed_ = true;
        invalidate();
    }
    return EventResult::Consume;
}

EventResult AiSearchHeader::on_mouse_up(const MouseEvent& e) {
    // The press is cleared before the callback runs, so the callback never sees the button still
    // held.
    const bool was_pressed = std::exchange(back_pressed_, false);
    invalidate();
    if (was_pressed && hit_test_back(e.x, e.y) && on_back_) on_back_();
    return EventResult::Consume;
}

EventResult AiSearchHeader::on_mouse_move(const MouseEvent& e) {
    const bool over = hit_test_back(e.x, e.y);
    if (over != back_hovered_) {
        back_hovered_ = over;
        invalidate();
    }
    return EventResult::Consume;
}

void AiSearchHeader::on_mouse_leave() {
    // Also drops a pending press. The panel sends this when the pointer moves out of the header,
    // where the release would no longer be delivered here.
    if (back_hovered_ || back_pressed_) {
        back_hovered_ = back_pressed_ = false;
        invalidate();
    }
}

}  // namespace quarn::app::ui::search
