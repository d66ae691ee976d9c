/*
 * Runs the AI resolution view: an instruction field with a run button, a row of preset pills, and
 * a scrolling column with one card per conflict. paint() does most of the work, as it rebuilds the
 * cards when the file or its conflicts change, sets the button's state, measures the cards and
 * places everything. The mouse handlers rely on the pill rectangles, card frames and content
 * height left by the last paint. Starting and pausing both go out as the same AiResolve action
 * through the flow.
 */
#include "app/ui/git/rebase/mode_ai.hpp"

#include <algorithm>

#include "app/i18n/i18n.hpp"
#include "app/ui/git/rebase/file_list_shared.hpp"

namespace quarn::app::ui::git::rebase {

namespace fls = file_list_shared;

namespace {
// Offset of the card column from the top of the view. The pills end at 54 + 20 = 74, which leaves
// 12 px above the cards.
constexpr std::int32_t kColumnTop = 86;
}

AiModeView::AiModeView(FlowRef flow) : flow_(std::move(flow)), run_(std::string(i18n::t("rebase.ai.run"))) {
    instruction_.set_placeholder_key("rebase.ai.placeholder");
    run_.centered = true;
    run_.set_click_callback([this] { run_clicked(); });
}

void AiModeView::register_children() {
    register_child(&instruction_);
    instruction_.register_children();
    register_child(&run_);
}

// Marks the parent as well, since a run can change what is shown outside this view.
void AiModeView::invalidate_tree() {
    force_invalidate();
    invalidate();
    if (UIComponent* p = parent_ptr()) {
        p->force_invalidate();
        p->invalidate();
    }
}

void AiModeView::run_clicked() {
    if (!flow_) return;
    // While a run is active the click is passed on even with no file selected, with an empty path,
    // so that it can still be paused. Starting a run needs a selected file.
    if (flow_->ai_running || flow_->selected_file)
        flow_.act(app_state::rebase::AiResolve{flow_->selected_file.value_or(""), AiRunScope::File, 0,
                                               instruction_.text()});
    invalidate_tree();
}

// Replaces the whole instruction text and moves the focus there, so the user can edit the preset
// before running it.
void AiModeView::choose_preset(std::size_t index) {
    const auto presets = ai_presets();
    if (index >= presets.size()) return;
    instruction_.set_value(i18n::t(presets[index]));
    instruction_.take_focus();
    invalidate();
}

// Keeps one card per conflict of the selected file. A signature of path and hunk indexes, such as
// "src/a.txt:1,4", tells whether the present cards still fit.
void AiModeView::sync_cards() {
    std::vector<std::size_t> conflicts;
    std::string sig;
    if (flow_ && flow_->selected_file) {
        sig = *flow_->selected_file;
        if (const MergeSession* s = flow_->find_session(*flow_->selected_file))
            conflicts = s->conflict_indexes();
        for (std::size_t i = 0; i < conflicts.size(); ++i)
            sig += (i ? "," : ":") + std::to_string(conflicts[i]);
    }
    const auto labels = flow_ ? flow_->side_labels() : std::pair<std::string, std::string>{};
    // Cards are kept when nothing changed, so their own state and the column's scroll offset
    // survive a repaint. Only the side labels are refreshed.
    if (sig == signature_) {
        for (auto& card : cards_)
            card->set_labels(labels);
        return;
    }
    signature_ = sig;
    // The child list was given raw pointers, so each card has to be taken out of it before clear()
    // destroys the card.
    for (auto& card : cards_)
        state().remove_child_ptr(card.get());
    cards_.clear();
    for (std::size_t i = 0; i < conflicts.size(); ++i) {
        // The hunk index addresses the session, while i + 1 is the card's running number:
        // conflicts at 1 and 4 become cards 1 and 2.
        auto card = std::make_unique<AiHunkCard>(flow_, conflicts[i], i + 1, labels);
        card->set_hunk_views(hunk_views_);
        register_child(card.get());
        cards_.push_back(std::move(card));
    }
    scroll_ = 0;
}

// With 500 px of cards in a frame 386 px high, the column shows 386 - 86 = 300 px and can scroll
// by 200. Zero means that everything fits.
std::int32_t AiModeView::column_max_scroll() const {
    return std::max(content_h_ - std::max(frame().h - kColumnTop, 0), 0);
}

fls::ScrollBar AiModeView::column_scrollbar_geom() const {
    const Rect f = frame();
    return fls::vertical_scroll_bar(f.x + f.w - 5, f.y + kColumnTop, std::max(f.h - kColumnTop, 0),
                                    content_h_, scroll_, column_max_scroll());
}

void AiModeView::paint(DrawContext& ctx) {
    const Rect f = frame();
    // Cleared before the early return, so a hidden view keeps no clickable pills.
    pills_.clear();
    if (!visible() || f.is_empty()) {
        widgets::finish_paint(*this);
        return;
    }
    sync_cards();
    const ThemeColors& c = colors();
    const MergeSession* s =
        flow_ && flow_->selected_file ? flow_->find_session(*flow_->selected_file) : nullptr;
    std::size_t total = 0, resolved = 0;
    if (s)
        for (std::size_t k : s->conflict_indexes()) {
            ++total;
            if (s->resolutions.contains(k)) ++resolved;
        }
    const bool running = flow_ && flow_->ai_running;
    // The "continue" label appears only for a partly resolved file, for example 2 of 5. With none
    // or all resolved it reads "run".
    run_.set_label(std::string(i18n::t(running                            ? "rebase.ai.pause"
                                       : resolved > 0 && resolved < total ? "rebase.ai.continue"
                                                                          : "rebase.ai.run")));
    // Stays enabled during a run, as the button then pauses. With no conflicts both counts are
    // zero and it is disabled.
    run_.set_enabled(running || resolved < total);
    const std::int32_t bw = std::max(76, run_.measure(Constraints{0, 0, 10000, 100}).w);
    run_.arrange(Rect{f.x + f.w - bw - 16, f.y + 18, bw, 24});
    // The 40 px are both 16 px margins and the 8 px gap before the button. In a narrow view the
    // field stops shrinking at 80 px.
    instruction_.arrange(Rect{f.x + 16, f.y + 16, f.w - bw >= 121 ? f.w - bw - 40 : 80, 28});
    instruction_.set_enabled(!running);
    ctx.push_clip(f);
    instruction_.paint(ctx);
    run_.paint(ctx);
    std::int32_t px = f.x + 16;
    const auto presets = ai_presets();
    for (std::size_t i = 0; i < presets.size(); ++i) {
        const std::string text(i18n::t(presets[i]));
        const Rect pill{px, f.y + 54,
                        widgets::measure_text_width(text, widgets::metrics().small_font_size) + 20, 20};
        ctx.fill_rounded_rect(pill, widgets::metrics().pill_radius, c.bg_sunken);
        ctx.stroke_rounded_rect(pill, widgets::metrics().pill_radius, c.border_subtle);
        ctx.set_font(std::nullopt, widgets::metrics().small_font_size, false);
        ctx.set_text_color(c.text_secondary);
        ctx.draw_text_ex(text, pill, 1);
        pills_.emplace_back(pill, i);
        px += pill.w + 6;
    }
    const Rect column{f.x, f.y + kColumnTop, f.w, std::max(f.h - kColumnTop, 0)};
    // Heights are collected in a pass of their own, because the scroll offset can be clamped only
    // once the full content height is known.
    std::vector<std::int32_t> heights;
    content_h_ = 0;
    for (auto& card : cards_) {
        const std::size_t k = card->hunk();
        const bool busy = s && s->ai_file_hunk == k;
        std::int32_t note = 0;
        // An AI note adds 16 px per wrapped line plus 12. Three lines add 60, so an idle card with
        // no context is 28 + 60 = 88 px high.
        if (s)
            if (const auto r = s->resolutions.find(k); r != s->resolutions.end() &&
                                                       r->second.source == ResolutionSource::Ai &&
                                                       r->second.note && !r->second.note->empty())
                note = 16 * std::max<std::int32_t>(
                                1, static_cast<std::int32_t>(
                                       fls::wrap_ai_explain_lines(*r->second.note, f.w - 56).size())) +
                       12;
        heights.push_back(std::max(28, (busy ? 50 : 28) + note + card->ctx_viewport_h()));
        content_h_ += heights.back() + (content_h_ > 0 ? 8 : 0);
    }
    // The content may have shrunk or the frame grown since the last scroll.
    scroll_ = std::clamp(scroll_, 0, column_max_scroll());
    ctx.push_clip(column);
    std::int32_t y = column.y - scroll_;
    for (std::size_t i = 0; i < cards_.size(); ++i) {
        const Rect r{f.x + 16, y, f.w - 32, heights[i]};
        // Cards outside the column are arranged too, which keeps their frames in step with the
        // scroll offset. Only those that overlap the column are painted.
        cards_[i]->arrange(r);
        if (r.y + r.h > column.y && r.y < column.y + column.h) cards_[i]->paint(ctx);
        y += heights[i] + 8;
    }
    if (cards_.empty()) {
        ctx.set_font(std::nullopt, widgets::metrics().small_font_size, false);
        ctx.set_text_color(c.text_muted);
        ctx.draw_text_ex(i18n::t("rebase.ai.no_hunks"), Rect{f.x + 16, column.y, f.w - 32, 18}, 0);
    }
    ctx.pop_clip();
    if (column_max_scroll() > 0) fls::paint_scroll_bar(ctx, c, column_scrollbar_geom());
    ctx.pop_clip();
    widgets::finish_paint(*this);
}

EventResult AiModeView::on_mouse_down(const MouseEvent& e) {
    if (!usable()) return EventResult::Bubble;
    const Rect f = frame();
    // The rightmost 12 px act as the scroll bar's grab area, wider than the bar itself. This is
    // tested before the children, so a press there never reaches a card.
    if (e.button == MouseButton::left() && column_max_scroll() > 0 && e.x >= f.x + f.w - 12 &&
        e.y >= f.y + kColumnTop && e.y < f.y + f.h) {
        const auto [track, thumb] = column_scrollbar_geom();
        dragging_ = true;
        grab_ = fls::thumb_grab(e.y, thumb.y, thumb.h);
        set_dragged(true);
        // Handles the press as a first drag step, so the offset follows the pointer without
        // waiting for a move.
        on_mouse_move(e);
        return EventResult::Consume;
    }
    if (UIComponent::on_mouse_down(e) == EventResult::Consume) {
        invalidate();
        return EventResult::Consume;
    }
    // Pills are plain rectangles, not child components, so they are tested here once no child has
    // consumed the press.
    for (const auto& [rect, index] : pills_)
        if (rect.contains(e.x, e.y)) {
            choose_preset(index);
            return EventResult::Consume;
        }
    return EventResult::Bubble;
}

EventResult AiModeView::on_mouse_move(const MouseEvent& e) {
    if (!usable()) return EventResult::Bubble;
    if (dragging_) {
        const auto [track, thumb] = column_scrollbar_geom();
        scroll_ = fls::dragged_offset(e.y, grab_, track.y, track.h, thumb.h, column_max_scroll());
        invalidate();
        return EventResult::Consume;
    }
    return UIComponent::on_mouse_move(e);
}

EventResult AiModeView::on_mouse_up(const MouseEvent& e) {
    if (dragging_) {
        dragging_ = false;
        set_dragged(false);
    }
    return UIComponent::on_mouse_up(e);
}

void AiModeView::on_mouse_leave() {
    dragging_ = false;
    UIComponent::on_mouse_leave();
}

EventResult AiModeView::on_mouse_wheel(const WheelEvent& e) {
    // Above the column the wheel is not handled, so the fields and pills do not scroll the cards.
    if (!usable() || e.y < frame().y + kColumnTop) return EventResult::Bubble;
    // Only a wheel event without a precise delta is offered to the card under the pointer. If the
    // card's scroll_context() returns false, the event falls through to the column.
    if (e.precise_y == 0.0f)
        for (auto& card : cards_)
            if (card->usable() && card->frame().contains(e.x, e.y) && card->ctx_viewport_h() > 0 &&
                card->scroll_context(e.delta_y > 0 ? -54 : 54))
                return EventResult::Consume;
    // With nothing to scroll the event bubbles, so an outer container can use it.
    if (column_max_scroll() <= 0) return EventResult::Bubble;
    scroll_ = std::clamp(scroll_ - e.wheel_pixels(54.0f), 0, column_max_scroll());
    invalidate();
    return EventResult::Consume;
}

}  // namespace quarn::app::ui::git::rebase
