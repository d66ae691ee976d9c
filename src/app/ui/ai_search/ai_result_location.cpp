/*
 * Paints one clickable row from left to right: the bold name, the line number, then as much of the
 * snippet as fits. A mouse release inside the frame reports name and line through the callback.
 * Hover changes repaint the row only when the state really flips, so plain pointer movement costs
 * nothing.
 */
#include "app/ui/ai_search/ai_result_location.hpp"

#include <algorithm>

namespace quarn::app::ui::search {

void AiResultLocation::set_location(AiSearchLocation location) {
    // Replaces the data only; the hover state and the click callback stay, which lets a group
    // refill its rows in place.
    location_ = std::move(location);
    invalidate();
}

void AiResultLocation::paint(DrawContext& ctx) {
    const Rect f = frame();
    if (visible() && !f.is_empty()) {
        const auto& c = colors();
        if (hovered_) ctx.fill_rect(f, c.hover);
        // A name wider than the row would otherwise paint over its neighbours.
        ctx.push_clip(f);
        // x is the running left edge: each piece is measured, drawn at x, and then x moves past
        // it.
        std::int32_t x = f.x + 8;
        ctx.set_font(std::nullopt, widgets::metrics().font_size, true);
        ctx.set_text_color(c.info);
        const std::int32_t name_w =
            widgets::text_width(ctx, location_.name, widgets::metrics().font_size, true);
        ctx.draw_text_ex(location_.name, Rect{x, f.y, std::max(name_w, 1), f.h}, 0);
        x += name_w;
        std::string line(":");
        line += std::to_string(location_.line);
        ctx.set_font(std::nullopt, widgets::metrics().small_font_size, false);
        ctx.set_text_color(c.text_secondary);
        const std::int32_t line_w = widgets::text_width(ctx, line, widgets::metrics().small_font_size);
        ctx.draw_text_ex(line, Rect{x, f.y, std::max(line_w, 1), f.h}, 0);
        x += line_w + 8;
        // The snippet, cut with "…" when it does not fit.
        const std::int32_t room = f.right() - 8 - x;
        std::string snippet = location_.snippet;
        ctx.set_font(std::nullopt, widgets::metrics().font_size, false);
        if (room > 0 && widgets::text_width(ctx, snippet, widgets::metrics().font_size) > room) {
            const std::int32_t ellipsis = widgets::text_width(ctx, "\u2026", widgets::metrics().font_size);
            // Measures again after every cut, because characters differ in width. If even the
            // ellipsis doesn't fit, the snippet ends up empty and the ellipsis stands alone.
            while (!snippet.empty() &&
                   widgets::text_width(ctx, snippet, widgets::metrics().font_size) + ellipsis > room) {
                // Cuts at UTF-8 character boundaries. For a final "é", bytes C3 A9, this removes
                // A9; C3 is a lead byte (0xC0 or above) and is removed below. Longer sequences
                // lose their remaining continuation bytes (10xxxxxx) in the inner loop first. Half
                // a character would be invalid text to measure and draw.
                snippet.pop_back();
                while (!snippet.empty() && (static_cast<unsigned char>(snippet.back()) & 0xC0) == 0x80)
                    snippet.pop_back();
                if (!snippet.empty() && static_cast<unsigned char>(snippet.back()) >= 0xC0)
                    snippet.pop_back();
            }
            snippet += "\u2026";
        }
        if (room > 0) {
            ctx.set_text_color(c.text_secondary);
            ctx.draw_text_ex(snippet, Rect{x, f.y, room, f.h}, 0);
        }
        ctx.pop_clip();
    }
    widgets::finish_paint(*this);
}

EventResult AiResultLocation::on_mouse_up(const MouseEvent& e) {
    // The callback may be unset, and calling an empty std::function would throw.
    if (frame().contains(e.x, e.y) && on_click_) on_click_(location_.name, location_.line);
    return EventResult::Consume;
}

EventResult AiResultLocation::on_mouse_move(const MouseEvent& e) {
    const bool over = frame().contains(e.x, e.y);
    if (over != hovered_) {
        hovered_ = over;
        invalidate();
    }
    return EventResult::Consume;
}

void AiResultLocation::on_mouse_leave() {
    if (hovered_) {
        hovered_ = false;
        invalidate();
    }
}

}  // namespace quarn::app::ui::search
