/*
 * Draws one conflict hunk as a card and handles its clicks and its context scrollbar. The card
 * keeps little of its own: each call looks up the session of the flow's selected file and reads
 * the chunk and its resolution there, while whether the context is open lives in the shared hunk
 * views. Painting also prepares input, since it records the link rectangles and the viewport that
 * the mouse handlers test. Changes to the hunk go out through the flow as actions, so the card
 * shows them only once it is painted again from the session.
 */
#include "app/ui/git/rebase/ai_hunk_card.hpp"

#include <algorithm>

#include "app/i18n/i18n.hpp"
#include "app/ui/git/rebase/commit_queue.hpp"
#include "app/ui/git/rebase/file_list_shared.hpp"
#include "app/ui/git/rebase/mode_merge.hpp"

namespace quarn::app::ui::git::rebase {

using commit_queue::blend;
namespace fls = file_list_shared;

// `hunk` indexes the session's chunks, which hold stable stretches as well as conflicts, so it is
// separate from `number`, the one shown in the title. In `labels`, first names our side and second
// theirs.
AiHunkCard::AiHunkCard(FlowRef flow, std::size_t hunk, std::size_t number,
                       std::pair<std::string, std::string> labels)
    : flow_(std::move(flow)), hunk_(hunk), number_(number), labels_(std::move(labels)) {}

// Null when there is no flow, no selected file or no session for it. The callers test for that
// before they touch a chunk.
const MergeSession* AiHunkCard::session() const {
    if (!flow_ || !flow_->selected_file) return nullptr;
    return flow_->find_session(*flow_->selected_file);
}

// Only a stable chunk directly beside the hunk gives lines. Of a five-line chunk before it the
// last two are taken, of one after it the first two. A missing or conflicting neighbour leaves
// that side empty.
std::pair<Lines, Lines> AiHunkCard::context_lines() const {
    const MergeSession* s = session();
    std::pair<Lines, Lines> out;
    if (!s || hunk_ >= s->chunks.size()) return out;
    if (hunk_ > 0)
        if (const auto* st = std::get_if<diff3::Stable>(&s->chunks[hunk_ - 1])) {
            const std::size_t n = std::min<std::size_t>(2, st->lines.size());
            out.first.assign(st->lines.end() - static_cast<std::ptrdiff_t>(n), st->lines.end());
        }
    if (hunk_ + 1 < s->chunks.size())
        if (const auto* st = std::get_if<diff3::Stable>(&s->chunks[hunk_ + 1])) {
            const std::size_t n = std::min<std::size_t>(2, st->lines.size());
            out.second.assign(st->lines.begin(), st->lines.begin() + static_cast<std::ptrdiff_t>(n));
        }
    return out;
}

// This must count the rows that paint() draws, or the scroll range won't match the content. An
// empty side or result still takes one row for its placeholder text, hence the max with 1.
std::int32_t AiHunkCard::ctx_content_h() const {
    const MergeSession* s = session();
    if (!s || hunk_ >= s->chunks.size()) return 0;
    const auto* c = std::get_if<diff3::Conflict>(&s->chunks[hunk_]);
    if (!c) return 0;
    const auto [before, after] = context_lines();
    const auto r = s->resolutions.find(hunk_);
    const std::size_t result = r == s->resolutions.end() ? 0 : r->second.lines.size();
    const auto rows = std::max<std::size_t>(1, c->ours.size()) + before.size() +
                      std::max<std::size_t>(1, c->theirs.size()) + std::max<std::size_t>(1, result) +
                      after.size();
    // Each row is 18 high. Of the 66, 54 are the captions and separators of the three groups (16 +
    // 2 each) and 12 are spare. With 2 lines before, 3 of ours, none of theirs, no result and 2
    // after, there are 2 + 3 + 1 + 1 + 2 = 9 rows, so 162 + 66 = 228.
    return static_cast<std::int32_t>(rows) * 18 + 66;
}

// A height of 0 means closed, and the other methods rely on that. It also comes out as 0 when the
// chunk isn't a conflict, because the content height is then 0. Content of 228 gives a viewport of
// 220 and leaves 8 to scroll.
std::int32_t AiHunkCard::ctx_viewport_h() const {
    const MergeSession* s = session();
    if (!s || !views_ || !views_->of(*s, *flow_->selected_file).context_open.contains(hunk_)) return 0;
    return std::min(ctx_content_h(), 220);
}

// Returns false when the context is closed or fits whole, so a caller can tell that the card had
// no use for the scroll.
bool AiHunkCard::scroll_context(std::int32_t delta) {
    const std::int32_t max = std::max(0, ctx_content_h() - ctx_viewport_h());
    if (ctx_viewport_h() == 0 || max == 0) return false;
    scroll_ = std::clamp(scroll_ + delta, 0, max);
    invalidate();
    return true;
}

// Opening or closing the context changes the height that measure() asks for, so the parent is
// invalidated along with the card.
void AiHunkCard::notify() {
    invalidate();
    if (UIComponent* p = parent_ptr()) {
        p->force_invalidate();
        p->invalidate();
    }
}

// Draws one captioned block and returns the y where the next one starts. Three lines from y = 100
// end at 100 + 16 + 54 + 2 = 172.
std::int32_t AiHunkCard::paint_group(DrawContext& ctx, std::int32_t y, Rect view, const std::string& label,
                                     const Lines& lines, const std::string& empty_text) {
    const Rect f = frame();
    // Rows outside the view are skipped but y still advances past them, so the position of what
    // follows doesn't depend on the scroll offset.
    const auto shown = [&](std::int32_t top, std::int32_t h) {
        return top + h > view.y && top < view.y + view.h;
    };
    if (shown(y, 16)) {
        ctx.set_font(std::nullopt, widgets::metrics().caption_font_size, true);
        ctx.set_text_color(colors().text_muted);
        ctx.draw_text_ex(label, Rect{f.x + 12, y, f.w - 24, 16}, 0);
    }
    y += 16;
    ctx.set_font(std::nullopt, widgets::metrics().small_font_size, false);
    if (lines.empty()) {
        if (shown(y, 18)) {
            ctx.set_text_color(colors().text_muted);
            ctx.draw_text_ex(empty_text, Rect{f.x + 12, y, f.w - 24, 18}, 0);
        }
        y += 18;
    }
    for (const std::string& line : lines) {
        if (shown(y, 18)) {
            ctx.set_text_color(colors().text_secondary);
            ctx.draw_text_ex(line.empty() ? " " : line, Rect{f.x + 12, y, f.w - 24, 18}, 0);
        }
        y += 18;
    }
    ctx.draw_line(f.x + 6, y, f.x + f.w - 6, y, blend(colors().border_subtle, colors().bg_elevated, 0.5f));
    return y + 2;
}

void AiHunkCard::paint(DrawContext& ctx) {
    const Rect f = frame();
    // Cleared before the early return, so a card that isn't drawn keeps no clickable links from an
    // earlier paint.
    hits_.clear();
    const MergeSession* s = session();
    if (!visible() || f.is_empty() || !s || hunk_ >= s->chunks.size()) {
        widgets::finish_paint(*this);
        return;
    }
    const ThemeColors& c = colors();
    const auto res = s->resolutions.find(hunk_);
    const bool done = res != s->resolutions.end();
    // A resolution wins over the running state: a hunk that already has one shows the tick even
    // while the session still names it as the agent's current hunk.
    const bool running = !done && s->ai_file_hunk == hunk_;
    ctx.fill_rounded_rect(f, widgets::metrics().card_radius, c.bg_elevated);
    ctx.stroke_rounded_rect(f, widgets::metrics().card_radius,
                            running ? blend(c.accent, c.bg_elevated, 0.55f)
                            : done  ? blend(c.success, c.bg_elevated, 0.7f)
                                    : c.border_subtle);
    if (done) {
        ctx.set_font(std::nullopt, widgets::metrics().font_size, true);
        ctx.set_text_color(c.success);
        ctx.draw_text_ex("✓", Rect{f.x + 12, f.y, 16, 28}, 1);
    } else if (running) {
        mode_merge::paint_ai_spinner(ctx, static_cast<float>(f.x + 13), static_cast<float>(f.y + 7),
                                     c.accent);
    } else {
        ctx.set_font(std::nullopt, widgets::metrics().font_size, true);
        ctx.set_text_color(c.text_muted);
        ctx.draw_text_ex("·", Rect{f.x + 12, f.y, 16, 28}, 1);
    }
    const std::string title = i18n::t_fmt1("rebase.ai.hunk", std::to_string(number_));
    const std::int32_t tw = widgets::measure_text_width(title, widgets::metrics().small_font_size, true);
    ctx.set_font(std::nullopt, widgets::metrics().small_font_size, true);
    ctx.set_text_color(c.text_secondary);
    ctx.draw_text_ex(title, Rect{f.x + 32, f.y, tw, 28}, 0);
    if (done) {
        const Resolution& r = res->second;
        const std::string took = i18n::t_fmt1("rebase.merge.took", source_name(labels_, r.source));
        const std::int32_t kw = widgets::measure_text_width(took, widgets::metrics().small_font_size);
        ctx.set_font(std::nullopt, widgets::metrics().small_font_size, false);
        ctx.set_text_color(c.text_muted);
        ctx.draw_text_ex(took, Rect{f.x + 40 + tw, f.y, kw, 28}, 0);
        if (r.source == ResolutionSource::Ai && r.confidence)
            fls::paint_confidence_badge(ctx, c, f.x + 48 + tw + kw, f.y + 6, *r.confidence);
        std::int32_t right = f.x + f.w - 12;
        // Links are laid out from the right edge inwards, each moving `right` by its width plus a
        // gap of 10. On a card 400 wide, a reset link 40 wide spans 348 to 388 and the context
        // link ends at 338. The kind stored with the rectangle is what on_mouse_down() acts on.
        const auto link = [&](std::string_view text, int kind) {
            const std::int32_t w = widgets::measure_text_width(text, widgets::metrics().small_font_size);
            const Rect rect{right - w, f.y, w, 28};
            ctx.set_font(std::nullopt, widgets::metrics().small_font_size, false);
            ctx.set_text_color(c.accent_strong);
            ctx.draw_text_ex(text, rect, 0);
            hits_.emplace_back(rect, kind);
            right -= w + 10;
        };
        link(i18n::t("rebase.btn.reset"), 0);
        const bool open = views_ && views_->of(*s, *flow_->selected_file).context_open.contains(hunk_);
        link(i18n::t(open ? "rebase.ai.hide_context" : "rebase.ai.context"), 1);
    }
    std::int32_t body = f.y + 28;
    if (running) {
        mode_merge::paint_ai_spinner(ctx, static_cast<float>(f.x + 12), static_cast<float>(f.y + 31),
                                     c.accent);
        ctx.set_font(std::nullopt, widgets::metrics().small_font_size, false);
        ctx.set_text_color(c.accent);
        ctx.draw_text_ex(i18n::t("rebase.ai.analyzing"), Rect{f.x + 32, f.y + 28, f.w - 32, 18}, 0);
        body = f.y + 50;
    }
    // The explanation's height is known only after it is drawn, so `body` grows by the returned
    // value and the context below starts from there.
    if (done && res->second.source == ResolutionSource::Ai && res->second.note && !res->second.note->empty())
        body += fls::paint_ai_explain(ctx, c, Rect{f.x + 12, body + 4, f.w - 24, 0}, *res->second.note) + 8;
    const std::int32_t vh = ctx_viewport_h();
    // Emptied on each full paint, so that a closed context leaves no area where a scrollbar drag
    // could begin.
    viewport_ = Rect{};
    if (vh > 0) {
        ctx.draw_line(f.x + 6, body, f.x + f.w - 6, body, c.border_subtle);
        viewport_ = Rect{f.x, body + 6, f.w, vh - 6};
        const std::int32_t content = ctx_content_h();
        // The content may have shrunk since the last scroll, for instance when a long result was
        // reset, so the offset is brought back into range before it is used.
        scroll_ = std::clamp(scroll_, 0, std::max(0, content - vh));
        ctx.push_clip(viewport_);
        // std::get can't throw here: ctx_viewport_h() is above 0 only when the chunk holds a
        // conflict.
        const auto& conflict = std::get<diff3::Conflict>(s->chunks[hunk_]);
        const auto [before, after] = context_lines();
        std::int32_t y = viewport_.y - scroll_;
        ctx.set_font(std::nullopt, widgets::metrics().small_font_size, false);
        for (const std::string& line : before) {
            ctx.fill_rect(Rect{f.x + 6, y, f.w - 12, 18}, c.bg_sunken);
            ctx.set_text_color(c.text_muted);
            ctx.draw_text_ex(line.empty() ? " " : line, Rect{f.x + 12, y, f.w - 24, 18}, 0);
            y += 18;
        }
        const std::string deleted(i18n::t("rebase.merge.deleted_side"));
        y = paint_group(ctx, y, viewport_, labels_.first, conflict.ours, deleted);
        y = paint_group(ctx, y, viewport_, labels_.second, conflict.theirs, deleted);
        y = paint_group(ctx, y, viewport_, std::string(i18n::t("rebase.ai.result")),
                        done ? res->second.lines : Lines{},
                        std::string(i18n::t(done ? "rebase.ai.empty" : "rebase.ai.not_resolved")));
        ctx.set_font(std::nullopt, widgets::metrics().small_font_size, false);
        for (const std::string& line : after) {
            ctx.fill_rect(Rect{f.x + 6, y, f.w - 12, 18}, c.bg_sunken);
            ctx.set_text_color(c.text_muted);
            ctx.draw_text_ex(line.empty() ? " " : line, Rect{f.x + 12, y, f.w - 24, 18}, 0);
            y += 18;
        }
        if (content > vh) {
            // The thumb takes the same share of the track as the viewport does of the content, but
            // at least 20 so that it can be grabbed. A viewport of 220 over content of 440 gives a
            // thumb of 110, and at the full scroll of 220 it sits 110 down the track.
            const std::int32_t th = std::max(20, vh * vh / content);
            const std::int32_t top = viewport_.y + scroll_ * (vh - th) / std::max(1, content - vh);
            ctx.fill_rounded_rect(Rect{f.x + f.w - 5, top, 3, th}, widgets::metrics().thumb_radius,
                                  c.border_strong);
        }
        ctx.pop_clip();
    }
    widgets::finish_paint(*this);
}

EventResult AiHunkCard::on_mouse_down(const MouseEvent& e) {
    if (!usable() || !flow_ || !flow_->selected_file) return EventResult::Bubble;
    for (const auto& [rect, kind] : hits_) {
        if (!rect.contains(e.x, e.y)) continue;
        const MergeSession& s = flow_->session(*flow_->selected_file);
        if (kind == 0) {
            // An empty resolution takes back the hunk's current one.
            flow_.act(app_state::rebase::ResolveHunk{*flow_->selected_file, hunk_, std::nullopt});
        } else if (views_) {
            // The set belongs to the views and not to the card, so the choice outlives this card
            // object. erase() returns 0 when the hunk wasn't open, and only then is it inserted.
            std::set<std::size_t>& open = views_->of(s, *flow_->selected_file).context_open;
            if (!open.erase(hunk_)) open.insert(hunk_);
        }
        // Both links change the content or its visibility, so the old offset no longer fits.
        scroll_ = 0;
        notify();
        return EventResult::Consume;
    }
    // The rightmost 12 pixels of the viewport act as the scrollbar, much wider than the 3 drawn.
    // The thumb jumps to the pointer at once, because the press is passed on as a first move.
    if (e.button == MouseButton::left() && !viewport_.is_empty() && viewport_.contains(e.x, e.y) &&
        e.x >= frame().x + frame().w - 12) {
        dragging_ = true;
        grab_ = 10;
        set_dragged(true);
        on_mouse_move(e);
        return EventResult::Consume;
    }
    return EventResult::Bubble;
}

EventResult AiHunkCard::on_mouse_move(const MouseEvent& e) {
    if (!dragging_) return EventResult::Bubble;
    const std::int32_t vh = viewport_.h, content = ctx_content_h();
    const std::int32_t max = std::max(0, content - ctx_viewport_h());
    const std::int32_t th = std::max(20, vh * vh / std::max(content, 1));
    // `grab_` is the distance from the thumb's top to the pointer. The clamp keeps the thumb on
    // its track when the pointer leaves it.
    const std::int32_t top = std::clamp(e.y - grab_, viewport_.y, viewport_.y + std::max(0, vh - th));
    // Maps the thumb's travel back to an offset. The max with 1 avoids a division by zero when the
    // thumb fills the track.
    scroll_ = std::clamp(max * (top - viewport_.y) / std::max(1, vh - th), 0, max);
    invalidate();
    return EventResult::Consume;
}

EventResult AiHunkCard::on_mouse_up(const MouseEvent&) {
    if (!dragging_) return EventResult::Bubble;
    dragging_ = false;
    set_dragged(false);
    return EventResult::Consume;
}

}  // namespace quarn::app::ui::git::rebase
