/*
 * Lays out and paints one answer card, and passes mouse events on to its location rows. Heights
 * are estimated from character counts, without a DrawContext, so layout can run before painting.
 * The height functions, arrange() and paint() share the same paddings and row pitch, so a change
 * to one of these numbers has to be made in all of them. After set_group() the rows have no valid
 * position until arrange() runs again.
 */
#include "app/ui/ai_search/ai_result_group.hpp"

#include <algorithm>
#include <cmath>

#include "ui/utf8.hpp"

namespace quarn::app::ui::search {

std::int32_t ai_text_height(std::string_view text, std::int32_t width) {
    if (text.empty()) return 0;
    // A width of 260 gives floor(38.2) = 38 characters per line. The outer max keeps at least one,
    // so a tiny or negative width can't cause a division by zero below.
    const auto per_line =
        std::max(static_cast<std::int64_t>(std::floor(static_cast<double>(std::max(width, 1)) / 6.8)),
                 std::int64_t{1});
    // Counts decoded code points, not bytes, so accented or CJK text isn't taken for longer than
    // it is.
    const auto chars = static_cast<std::int64_t>(fw::decode_utf8(text).size());
    // Rounds up: 77 characters at 38 per line make 3 lines, so 54 pixels.
    const std::int64_t lines = std::max<std::int64_t>((chars + per_line - 1) / per_line, 1);
    // The cap leaves headroom for callers that add paddings and rows in 32-bit arithmetic.
    return static_cast<std::int32_t>(std::min<std::int64_t>(18 * lines, INT32_MAX / 4));
}

std::int32_t ai_group_height(std::string_view summary, std::size_t locations, std::int32_t width) {
    // Rows are 22 high with a 1-pixel gap, and the -1 drops the gap after the last. The 24 is 8
    // above the summary, 8 between summary and rows, and 8 below. A 54-pixel summary with 2
    // locations gives 54 + 46 - 1 + 24 = 123.
    return ai_text_height(summary, width - 24) + 23 * static_cast<std::int32_t>(locations) - 1 + 24;
}

void AiResultGroup::set_group(const AiSearchResultGroup& group) {
    summary_ = group.summary;
    // With an unchanged count the row objects are reused and keep their click callbacks and hover
    // state. With a different count they are rebuilt, and the new rows start with no callback.
    if (locations_.size() != group.locations.size()) {
        locations_.clear();
        for (const auto& l : group.locations) {
            locations_.push_back(std::make_unique<AiResultLocation>(l));
            register_child(locations_.back().get());
        }
    } else {
        for (std::size_t i = 0; i < locations_.size(); ++i)
            locations_[i]->set_location(group.locations[i]);
    }
    // New text or another row count can change the height at the same width, so the cached value
    // must go.
    cached_height_ = {-1, 0};
    invalidate();
}

std::int32_t AiResultGroup::height_for(std::int32_t width) {
    // The owning view asks for the height several times per layout, so the last width and its
    // result are kept.
    if (cached_height_.first != width)
        cached_height_ = {width, ai_group_height(summary_, locations_.size(), width)};
    return cached_height_.second;
}

void AiResultGroup::arrange(const Rect& rect) {
    set_frame(rect);
    // Has to use the same width - 24 as ai_group_height(), or the rows would drift out of the
    // card.
    const std::int32_t summary_h = ai_text_height(summary_, rect.w - 24);
    for (std::size_t j = 0; j < locations_.size(); ++j)
        locations_[j]->arrange(
            Rect{rect.x, rect.y + 16 + summary_h + 23 * static_cast<std::int32_t>(j), rect.w, 22});
}

void AiResultGroup::paint(DrawContext& ctx) {
    const Rect f = frame();
    if (visible() && !f.is_empty()) {
        const auto& c = colors();
        ctx.fill_rounded_rect(f, widgets::metrics().radius, c.bg_elevated);
        ctx.stroke_rounded_rect(f, widgets::metrics().radius, c.border_subtle);
        if (!summary_.empty()) {
            ctx.set_font(std::nullopt, widgets::metrics().font_size, false);
            ctx.set_text_color(c.text);
            ctx.push_clip(Rect{f.x + 12, f.y + 8, std::max(f.w - 24, 0), ai_text_height(summary_, f.w - 24)});
            ctx.draw_text_ex(summary_, Rect{f.x + 12, f.y + 8, std::max(f.w - 24, 1), 18}, 0);
            ctx.pop_clip();
        }
        for (auto& l : locations_)
            l->paint(ctx);
    }
    widgets::finish_paint(*this);
}

EventResult AiResultGroup::on_mouse_up(const MouseEvent& e) {
    for (auto& l : locations_)
        if (l->frame().contains(e.x, e.y)) return l->on_mouse_up(e);
    return EventResult::Consume;
}

EventResult AiResultGroup::on_mouse_move(const MouseEvent& e) {
    // Rows that aren't under the pointer are told it left, which clears the old highlight when the
    // pointer moves from one row to the next or into the gap between them.
    for (auto& l : locations_) {
        if (l->frame().contains(e.x, e.y))
            l->on_mouse_move(e);
        else
            l->on_mouse_leave();
    }
    return EventResult::Consume;
}

void AiResultGroup::on_mouse_leave() {
    for (auto& l : locations_)
        l->on_mouse_leave();
}

}  // namespace quarn::app::ui::search
