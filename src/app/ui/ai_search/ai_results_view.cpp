/*
 * Stacks the question card and the answer groups in one scrolled column and draws a scrollbar when
 * they overflow. relayout() is the centre: new results, a new frame, the wheel and scrollbar drags
 * all end there, and it recomputes the heights, clamps the scroll offset and positions the groups.
 * Painting and hit testing then rely on the frames it assigned. Code that changes the offset, the
 * query or the groups must therefore call it before the next paint.
 */
#include "app/ui/ai_search/ai_results_view.hpp"

#include <algorithm>

#include "app/ui/search/search_result_list.hpp"

namespace quarn::app::ui::search {

std::int32_t ai_query_card_height(std::string_view query, std::int32_t width) {
    if (query.empty()) return 0;
    // Includes 8 pixels of space below the card, which paint() subtracts again. A one-line query
    // gives 24 + 18 = 42, painted as a 34-pixel card with 8 above and below the text. The 36 is
    // the 18-pixel side padding, twice.
    return 24 + std::max(ai_text_height(query, width - 36), 18);
}

void AiResultsView::set_results(std::string query, const std::vector<AiSearchResultGroup>& groups) {
    query_ = std::move(query);
    // Groups are reused when the count is the same; otherwise they are recreated and registered as
    // children again.
    if (groups_.size() != groups.size()) {
        groups_.clear();
        for (std::size_t i = 0; i < groups.size(); ++i) {
            groups_.push_back(std::make_unique<AiResultGroup>());
            register_child(groups_.back().get());
        }
    }
    for (std::size_t i = 0; i < groups.size(); ++i)
        groups_[i]->set_group(groups[i]);
    // The scroll offset isn't reset, only clamped to the new height. An empty query with no groups
    // gives height 0 and so offset 0.
    relayout();
    invalidate();
}

std::int32_t AiResultsView::content_width() const {
    // The scrollbar is 3 wide and starts 7 from the right edge, so with 11 reserved it stands 4
    // pixels clear of the cards.
    return frame().w - (content_height_ > frame().h ? 11 : 8);
}

void AiResultsView::relayout() {
    // Twice: the width depends on whether the content overflows, which depends on the width.
    for (int pass = 0; pass < 2; ++pass) {
        const std::int32_t w = content_width();
        // Tops are measured from the start of the content, not from the screen. A 42-pixel card
        // and groups of 100 and 60 give tops 42 and 150 and a content height of 210.
        std::int32_t y = ai_query_card_height(query_, w);
        group_tops_.clear();
        for (std::size_t i = 0; i < groups_.size(); ++i) {
            if (i > 0) y += 8;
            group_tops_.push_back(y);
            y += groups_[i]->height_for(w);
        }
        content_height_ = y;
    }
    // The one place that bounds the offset, so callers may overshoot. Content 210 in a 120-pixel
    // frame allows 0 to 90; content that fits allows only 0.
    scroll_offset_ = std::clamp(scroll_offset_, 0, std::max(content_height_ - frame().h, 0));
    const Rect f = frame();
    for (std::size_t i = 0; i < groups_.size(); ++i) {
        const std::int32_t top = f.y - scroll_offset_ + group_tops_[i];
        const std::int32_t h = groups_[i]->height_for(content_width());
        // A group wholly outside the viewport gets an empty frame, which makes paint() skip it and
        // keeps clicks from landing on it.
        const bool shown = top + h > f.y && top < f.bottom();
        groups_[i]->arrange(shown ? Rect{f.x, top, content_width(), h} : Rect{});
    }
}

void AiResultsView::arrange(const Rect& rect) {
    set_frame(rect);
    relayout();
}

void AiResultsView::paint(DrawContext& ctx) {
    const Rect f = frame();
    if (visible() && !f.is_empty()) {
        const auto& c = colors();
        ctx.push_clip(f);
        const std::int32_t card = ai_query_card_height(query_, content_width());
        // Once scrolled by the card's full height, the card lies above the viewport and needs no
        // drawing.
        if (card > 0 && scroll_offset_ < card) {
            const Rect r{f.x, f.y - scroll_offset_, content_width(), card - 8};
            ctx.fill_rounded_rect(r, widgets::metrics().radius, c.accent_subtle);
            ctx.set_font(std::nullopt, widgets::metrics().font_size, false);
            ctx.set_text_color(c.text);
            ctx.draw_text_ex(query_, Rect{r.x + 18, r.y + 8, std::max(r.w - 36, 1), 18}, 0);
        }
        for (auto& g : groups_)
            if (!g->frame().is_empty()) g->paint(ctx);
        if (content_height_ > f.h) {
            const std::int32_t track = f.h - 8;
            ctx.fill_rounded_rect(Rect{f.x + f.w - 7, f.y + 4, 3, track}, widgets::metrics().thumb_radius,
                                  c.hover);
            // The thumb takes the visible share of the track, but at least 18 pixels so it can
            // still be grabbed. A frame of 208 has a track of 200; with 400 of content the thumb
            // is 208 * 200 / 400 = 104. The product is 64-bit because it could overflow 32 bits.
            const std::int32_t thumb =
                std::max(static_cast<std::int32_t>(std::int64_t{f.h} * track / content_height_), 18);
            // Maps the offset onto the track the thumb leaves free. In the same example, offset 96
            // of 192 puts the thumb (200 - 104) * 96 / 192 = 48 below the track's top.
            const std::int32_t ty = f.y + 4 +
                                    static_cast<std::int32_t>(std::int64_t{track - thumb} * scroll_offset_ /
                                                              std::max(content_height_ - f.h, 1));
            ctx.fill_rounded_rect(Rect{f.x + f.w - 7, ty, 3, thumb}, widgets::metrics().thumb_radius,
                                  c.border_strong);
        }
        ctx.pop_clip();
    }
    widgets::finish_paint(*this);
}

EventResult AiResultsView::on_mouse_down(const MouseEvent& e) {
    const Rect f = frame();
    // The grab strip is 14 pixels wide, much more than the 3-pixel bar, so it is easy to hit. A
    // press jumps to that position at once and starts a drag.
    if (content_height_ > f.h && e.x >= f.right() - 14 && e.y >= f.y + 4 && e.y <= f.bottom() - 4) {
        scrollbar_dragging_ = true;
        scroll_offset_ = scroll_offset_for_pointer(e.y, f.y, f.h, content_height_);
        relayout();
        invalidate();
    }
    return EventResult::Consume;
}

EventResult AiResultsView::on_mouse_up(const MouseEvent& e) {
    // The release that ends a drag is swallowed, so it can't also click a row under the pointer.
    if (std::exchange(scrollbar_dragging_, false)) return EventResult::Consume;
    for (auto& g : groups_)
        if (g->frame().contains(e.x, e.y)) return g->on_mouse_up(e);
    return EventResult::Consume;
}

EventResult AiResultsView::on_mouse_move(const MouseEvent& e) {
    // While dragging, only the vertical position counts; the pointer may stray off the bar, and
    // rows get no hover updates.
    if (scrollbar_dragging_) {
        scroll_offset_ = scroll_offset_for_pointer(e.y, frame().y, frame().h, content_height_);
        relayout();
        invalidate();
        return EventResult::Consume;
    }
    for (auto& g : groups_) {
        if (g->frame().contains(e.x, e.y))
            g->on_mouse_move(e);
        else
            g->on_mouse_leave();
    }
    return EventResult::Consume;
}

void AiResultsView::on_mouse_leave() {
    for (auto& g : groups_)
        g->on_mouse_leave();
}

EventResult AiResultsView::on_mouse_wheel(const WheelEvent& e) {
    // With nothing to scroll, the event is left for an ancestor to handle.
    if (content_height_ <= frame().h) return EventResult::Bubble;
    // May go below zero or past the end here; relayout() clamps it.
    scroll_offset_ -= e.wheel_pixels(22.0f);
    relayout();
    invalidate();
    return EventResult::Consume;
}

}  // namespace quarn::app::ui::search
