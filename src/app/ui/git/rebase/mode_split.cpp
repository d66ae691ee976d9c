/*
 * Draws a merge session as two columns that scroll together, and turns button clicks into
 * resolutions. Each paint first brings the action buttons in line with the session, then measures
 * the text, limits the horizontal offset and walks the chunks from top to bottom, placing buttons
 * and recording conflict headers on the way. A click goes through act to the flow, and the repaint
 * it asks for shows the new state. The scroll bars, wheel and drags work with the content size
 * found by the last paint, so they have no range before the first one.
 */
#include "app/ui/git/rebase/mode_split.hpp"

#include <algorithm>

#include "app/i18n/i18n.hpp"
#include "app/ui/git/rebase/commit_queue.hpp"

namespace quarn::app::ui::git::rebase {

using commit_queue::blend;
namespace fls = file_list_shared;

namespace {
constexpr std::int32_t kHeader = 24, kRow = 20;

// Raises ASCII letters only. Other bytes, such as those of multi-byte UTF-8 characters, pass
// unchanged, so a label is never broken in the middle of a character.
std::string upper(std::string s) {
    for (char& ch : s)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    return s;
}
}  // namespace

SplitModeView::SplitModeView(FlowRef flow, std::shared_ptr<EditorTypography> typography)
    : flow_(std::move(flow)), typo_(std::move(typography)) {}

void SplitModeView::invalidate_tree() {
    force_invalidate();
    invalidate();
    if (UIComponent* p = parent_ptr()) {
        p->force_invalidate();
        p->invalidate();
    }
}

// The area of the scrolling rows: below the header and, when the text overflows sideways, above an
// 8 px strip for the horizontal bar. A frame 400 px high gives 376 px, or 368 px with the bar. The
// result depends on content_width_ through hmax.
Rect SplitModeView::content_rect() const {
    const Rect f = frame();
    return Rect{f.x, f.y + kHeader, f.w, std::max(0, f.h - kHeader - (hmax() > 0 ? 8 : 0))};
}

std::vector<std::pair<const CompactButton*, std::pair<std::size_t, ResolutionAction>>>
SplitModeView::buttons() const {
    std::vector<std::pair<const CompactButton*, std::pair<std::size_t, ResolutionAction>>> out;
    // Index i means the same button in buttons_ and actions_. An empty frame marks a button that
    // has not been placed; one that is merely scrolled out of sight keeps its frame and is listed.
    for (std::size_t i = 0; i < buttons_.size(); ++i)
        if (!buttons_[i]->frame().is_empty()) out.emplace_back(buttons_[i].get(), actions_[i]);
    return out;
}

CompactButton* SplitModeView::button_for(std::size_t hunk, ResolutionAction action) {
    for (std::size_t i = 0; i < buttons_.size(); ++i)
        if (actions_[i] == std::pair{hunk, action} && !buttons_[i]->frame().is_empty())
            return buttons_[i].get();
    return nullptr;
}

void SplitModeView::act(std::size_t hunk, ResolutionAction action) {
    if (!flow_ || !flow_->selected_file) return;
    // A copy, so the path does not depend on selected_file while the flow handles the action.
    const std::string path = *flow_->selected_file;
    if (action == ResolutionAction::Reset) {
        flow_.act(app_state::rebase::ResolveHunk{path, hunk, std::nullopt});
    } else {
        const int side = action == ResolutionAction::TakeOurs     ? 0
                         : action == ResolutionAction::TakeTheirs ? 1
                                                                  : 2;
        // A chunk without sides gives no resolution, and then nothing is sent to the flow.
        if (auto r = take_side(flow_->session(path), hunk, side))
            flow_.act(app_state::rebase::ResolveHunk{path, hunk, std::move(*r)});
    }
    // The button set is brought up to date by the next paint, not here, so this method does not
    // destroy the clicked button inside its own callback.
    invalidate_tree();
}

// Keeps the button objects from one paint to the next and recreates them only when the set they
// should form has changed. An undecided conflict gets three buttons and a decided one gets reset
// alone. All of them leave here without a place, which paint then assigns.
void SplitModeView::sync_action_buttons(const std::string& path, const MergeSession& s) {
    const auto [ours, theirs] = flow_->side_labels();
    struct Spec {
        std::string label;
        std::size_t hunk;
        ResolutionAction action;
    };
    std::vector<Spec> specs;
    for (std::size_t k = 0; k < s.chunks.size(); ++k) {
        if (!std::holds_alternative<diff3::Conflict>(s.chunks[k])) continue;
        if (s.resolutions.contains(k)) {
            specs.push_back({std::string(i18n::t("rebase.btn.reset")), k, ResolutionAction::Reset});
        } else {
            specs.push_back({i18n::t_fmt1("rebase.btn.use_side", ours), k, ResolutionAction::TakeOurs});
            specs.push_back({std::string(i18n::t("rebase.btn.both")), k, ResolutionAction::TakeBoth});
            specs.push_back({i18n::t_fmt1("rebase.btn.use_side", theirs), k, ResolutionAction::TakeTheirs});
        }
    }
    // The signature covers all that a button is built from: path, chunk index, action and label. A
    // decided chunk 2 in a.cpp with the label "Reset" gives "a.cpp", the separator and
    // "2:3:Reset". Because the label is included, a renamed side also leads to new buttons.
    std::string sig = path;
    for (const Spec& sp : specs)
        sig += "\x1f" + std::to_string(sp.hunk) + ":" + std::to_string(static_cast<int>(sp.action)) + ":" +
               sp.label;
    if (sig != signature_) {
        signature_ = std::move(sig);
        // The children are unregistered while they still exist; clear() destroys them, and a
        // registration left behind would point to freed memory.
        for (auto& b : buttons_)
            state().remove_child_ptr(b.get());
        buttons_.clear();
        actions_.clear();
        for (const Spec& sp : specs) {
            auto b = std::make_unique<CompactButton>(sp.label);
            // Hunk and action are captured by value, since specs is gone by the time of a click.
            b->set_click_callback([this, hunk = sp.hunk, action = sp.action] { act(hunk, action); });
            register_child(b.get());
            buttons_.push_back(std::move(b));
            actions_.emplace_back(sp.hunk, sp.action);
        }
    }
    // Colours are set in every paint, not just after a rebuild, so a theme change reaches buttons
    // that were kept.
    const ThemeColors& c = colors();
    for (std::size_t i = 0; i < buttons_.size(); ++i) {
        CompactButton& b = *buttons_[i];
        switch (actions_[i].second) {
            case ResolutionAction::TakeOurs:
                style_side_button(b, c, c.success);
                break;
            case ResolutionAction::TakeTheirs:
                style_side_button(b, c, c.info);
                break;
            case ResolutionAction::TakeBoth:
                style_neutral_button(b, c);
                break;
            case ResolutionAction::Reset:
                b.set_colors(c.bg_elevated, c.accent_subtle, c.active, c.accent_strong, c.accent_strong,
                             c.accent_strong, c.border_subtle);
                break;
        }
        b.arrange(Rect{});
    }
}

// Finds the widest line of all chunks, visible or not, so the horizontal range does not change
// while rows scroll in and out. Both sides of a decided conflict count too, although its rows are
// not drawn, so deciding a hunk does not narrow the range.
std::int32_t SplitModeView::measure_content_width(const MergeSession& s) {
    const auto [family, size] = typo_->resolve();
    std::int32_t w = 0;
    const auto add = [&](const Lines& lines) {
        for (const std::string& l : lines)
            w = std::max(w, widgets::measure_text_width(l.empty() ? " " : l, size, false, family));
    };
    for (const auto& chunk : s.chunks) {
        if (const auto* st = std::get_if<diff3::Stable>(&chunk)) add(st->lines);
        if (const auto* one = std::get_if<diff3::OneSided>(&chunk)) add(one->lines);
        if (const auto* c = std::get_if<diff3::Conflict>(&chunk)) {
            add(c->ours);
            add(c->theirs);
        }
    }
    return w;
}

// Draws one line in its column, clipped to that column so a long or scrolled line cannot run into
// the other half. For an odd width the spare pixel goes to the right: 801 px splits into 400 and
// 401. Both columns use the same scroll_x_, which keeps them aligned.
void SplitModeView::draw_row_text(DrawContext& ctx, const std::string& text, bool right, std::int32_t y,
                                  Color color) {
    const Rect f = frame(), content = content_rect();
    const std::int32_t left = right ? f.x + f.w / 2 : f.x;
    const std::int32_t col_w = right ? f.w - f.w / 2 : f.w / 2;
    ctx.push_clip(Rect{left, content.y, col_w, content.h});
    typo_->apply(ctx, false);
    ctx.set_text_color(color);
    const std::string shown = text.empty() ? " " : text;
    const auto [family, size] = typo_->resolve();
    ctx.draw_text_ex(
        shown, Rect{left - scroll_x_ + 8, y, widgets::measure_text_width(shown, size, false, family), kRow},
        0);
    ctx.pop_clip();
}

void SplitModeView::paint_segments(DrawContext& ctx, const std::string& mine, const std::string& other,
                                   bool right, std::int32_t y, Color side) {
    const Rect f = frame(), content = content_rect();
    const std::int32_t left = right ? f.x + f.w / 2 : f.x;
    const std::int32_t col_w = right ? f.w - f.w / 2 : f.w / 2;
    // char_diff gets the left text first for either column, so both columns mark the same
    // comparison; each then takes the segments of its own side.
    const auto [l, r] = right ? diff3::char_diff(other, mine) : diff3::char_diff(mine, other);
    const auto& segs = right ? r : l;
    const auto [family, size] = typo_->resolve();
    ctx.push_clip(Rect{left, content.y, col_w, content.h});
    typo_->apply(ctx, false);
    std::int32_t x = left - scroll_x_ + 8;
    if (mine.empty()) {
        ctx.set_text_color(colors().text_secondary);
        ctx.draw_text_ex(" ", Rect{x, y, 8, kRow}, 0);
    }
    for (const diff3::Segment& seg : segs) {
        const std::int32_t w = widgets::measure_text_width(seg.text, size, false, family);
        if (seg.changed) ctx.fill_rect(Rect{x, y + 2, w, 16}, blend(colors().bg_elevated, side, 0.32f));
        ctx.set_text_color(seg.changed ? colors().text : colors().text_secondary);
        ctx.draw_text_ex(seg.text, Rect{x, y, w, kRow}, 0);
        // Segments are laid end to end by their measured widths, so each tint starts where the
        // text before it stops.
        x += w;
    }
    ctx.pop_clip();
}

void SplitModeView::paint(DrawContext& ctx) {
    const Rect f = frame();
    // Cleared ahead of the early return, so a hidden view or one without a file reports no cards.
    hunk_cards_.clear();
    if (!visible() || f.is_empty() || !flow_ || !flow_->selected_file) {
        widgets::finish_paint(*this);
        return;
    }
    const std::string path = *flow_->selected_file;
    const MergeSession& s = flow_->session(path);
    sync_action_buttons(path, s);
    const auto [ours_label, theirs_label] = flow_->side_labels();
    const ThemeColors& c = colors();
    const std::int32_t half = f.w / 2;
    ctx.push_clip(f);
    ctx.fill_rect(Rect{f.x, f.y, f.w, kHeader}, c.bg_sunken);
    typo_->apply(ctx, true);
    ctx.set_text_color(c.success);
    ctx.draw_text_ex(upper(ours_label), Rect{f.x + 10, f.y, half - 10, kHeader}, 0);
    ctx.set_text_color(c.info);
    ctx.draw_text_ex(upper(theirs_label), Rect{f.x + half + 10, f.y, f.w - half - 10, kHeader}, 0);
    // The order matters: hmax reads this width, and both the clamp and content_rect read hmax. The
    // upper bound is raised to 0 because hmax is negative when the text fits, and std::clamp
    // requires a range that is not reversed.
    content_width_ = measure_content_width(s);
    scroll_x_ = std::clamp(scroll_x_, 0, std::max(hmax(), 0));
    const Rect content = content_rect();
    ctx.push_clip(content);
    std::int32_t y = content.y - scroll_y_;
    const Color ours_cell = blend(c.success, c.bg_elevated, 0.92f),
                theirs_cell = blend(c.info, c.bg_elevated, 0.92f);
    for (std::size_t k = 0; k < s.chunks.size(); ++k) {
        const auto& chunk = s.chunks[k];
        if (const auto* st = std::get_if<diff3::Stable>(&chunk)) {
            for (const std::string& line : st->lines) {
                // Rows outside the content area are not drawn but still advance y, because the
                // rows after them and the total height depend on it.
                if (y + kRow > content.y && y < content.y + content.h) {
                    draw_row_text(ctx, line, false, y, c.text_secondary);
                    draw_row_text(ctx, line, true, y, c.text_secondary);
                }
                y += kRow;
            }
        } else if (const auto* one = std::get_if<diff3::OneSided>(&chunk)) {
            // A one-sided change needs no decision, so its lines appear the same in both columns,
            // with a light tint.
            for (const std::string& line : one->lines) {
                if (y + kRow > content.y && y < content.y + content.h) {
                    ctx.fill_rect(Rect{f.x, y, f.w, kRow}, blend(c.bg_elevated, c.accent, 0.05f));
                    draw_row_text(ctx, line, false, y, c.text_muted);
                    draw_row_text(ctx, line, true, y, c.text_muted);
                }
                y += kRow;
            }
        } else {
            const auto& conflict = std::get<diff3::Conflict>(chunk);
            const auto res = s.resolutions.find(k);
            if (res != s.resolutions.end()) {
                const Rect bar{f.x, y, f.w, 22};
                // Recorded even when the bar is out of view, so every conflict of the file has a
                // card. The rectangle is in scrolled position: its y already has scroll_y_ taken
                // off.
                hunk_cards_.push_back(HunkCardRect{bar, k, true});
                ctx.fill_rect(bar, blend(c.bg_elevated, c.success, 0.08f));
                const ResolutionSource src = res->second.source;
                // Any source other than ours, theirs or both is shown with the manual label.
                const std::string label = src == ResolutionSource::Ours     ? ours_label
                                          : src == ResolutionSource::Theirs ? theirs_label
                                          : src == ResolutionSource::Both
                                              ? std::string(i18n::t("rebase.src.both"))
                                              : std::string(i18n::t("rebase.src.manual"));
                ctx.set_font(std::nullopt, widgets::metrics().small_font_size, false);
                ctx.set_text_color(c.success);
                ctx.draw_text_ex(i18n::t_fmt1("rebase.merge.resolved_took", label),
                                 Rect{f.x + 10, y, f.w - 20, 22}, 0);
                if (CompactButton* b = nullptr; true) {
                    for (std::size_t i = 0; i < buttons_.size(); ++i)
                        if (actions_[i] == std::pair{k, ResolutionAction::Reset}) b = buttons_[i].get();
                    if (b) {
                        const std::int32_t bw = b->measure(Constraints{0, 0, 10000, 100}).w;
                        b->arrange(Rect{f.x + f.w - 8 - bw, y + 2, bw, 18});
                    }
                }
                y += 22;
                continue;
            }
            const Rect header{f.x, y, f.w, 26};
            hunk_cards_.push_back(HunkCardRect{header, k, false});
            ctx.fill_rect(header, blend(c.bg_elevated, c.warning, 0.1f));
            const Color edge = blend(c.bg_elevated, c.warning, 0.45f);
            ctx.draw_line(f.x, y, f.x + f.w, y, edge);
            ctx.draw_line(f.x, y + 25, f.x + f.w, y + 25, edge);
            std::vector<CompactButton*> mine;
            for (ResolutionAction a :
                 {ResolutionAction::TakeOurs, ResolutionAction::TakeBoth, ResolutionAction::TakeTheirs})
                for (std::size_t i = 0; i < buttons_.size(); ++i)
                    if (actions_[i] == std::pair{k, a}) mine.push_back(buttons_[i].get());
            std::int32_t total = 0;
            for (CompactButton* b : mine)
                total += b->measure(Constraints{0, 0, 10000, 100}).w;
            // Centres the three buttons with their two 6 px gaps, the 12 in the formula. In a 600
            // px view, widths of 80, 50 and 90 sum to 220, so the row starts at 184, the buttons
            // sit at 184, 270 and 326, and 184 px remain on the right.
            std::int32_t bx = f.x + (f.w - 12 - total) / 2;
            for (CompactButton* b : mine) {
                const std::int32_t bw = b->measure(Constraints{0, 0, 10000, 100}).w;
                b->arrange(Rect{bx, y + 4, bw, 18});
                bx += bw + 6;
            }
            y += 26;
            // The longer side sets the number of rows. With three lines in ours and one in theirs,
            // the first row is compared by character, and the other two show ours as plain text
            // beside an empty sunken cell.
            const std::size_t rows = std::max(conflict.ours.size(), conflict.theirs.size());
            for (std::size_t i = 0; i < rows; ++i) {
                if (y + kRow > content.y && y < content.y + content.h) {
                    const bool has_o = i < conflict.ours.size(), has_t = i < conflict.theirs.size();
                    ctx.fill_rect(Rect{f.x, y, half, kRow}, has_o ? ours_cell : c.bg_sunken);
                    ctx.fill_rect(Rect{f.x + half, y, f.w - half, kRow}, has_t ? theirs_cell : c.bg_sunken);
                    if (has_o && has_t) {
                        paint_segments(ctx, conflict.ours[i], conflict.theirs[i], false, y, c.success);
                        paint_segments(ctx, conflict.theirs[i], conflict.ours[i], true, y, c.info);
                    } else if (has_o) {
                        draw_row_text(ctx, conflict.ours[i], false, y, c.text_secondary);
                    } else {
                        draw_row_text(ctx, conflict.theirs[i], true, y, c.text_secondary);
                    }
                }
                y += kRow;
            }
        }
    }
    // Adding scroll_y_ back makes the height independent of the scroll position. Three rows at
    // offset 40 end at content.y + 20, which gives 20 + 40 = 60, plus 12 px of space at the end.
    content_height_ = y + scroll_y_ - content.y + 12;
    // Painted after the rows so they lie on top, and still inside the content clip, so a button
    // scrolled under the column header is cut off there.
    for (auto& b : buttons_)
        if (!b->frame().is_empty()) b->paint(ctx);
    // The divider and the scroll bars need the wider frame clip: the divider crosses the header,
    // and the horizontal bar lies in the strip below the content.
    ctx.pop_clip();
    ctx.draw_line(f.x + half, f.y, f.x + half, f.y + f.h, c.border_subtle);
    if (max_scroll() > 0) fls::paint_scroll_bar(ctx, c, scrollbar_geom());
    if (hmax() > 0) fls::paint_scroll_bar(ctx, c, horizontal_scrollbar_geom());
    ctx.pop_clip();
    widgets::finish_paint(*this);
}

fls::ScrollBar SplitModeView::scrollbar_geom() const {
    const Rect content = content_rect();
    const Rect f = frame();
    return fls::vertical_scroll_bar(f.x + f.w - 5, content.y, content.h, content_height_, scroll_y_,
                                    max_scroll());
}

// The thumb takes the share of the track that a column shows of the widest line, at least 20 px
// but never more than the track. For a width of 809 and text of 792, a column shows 396, so the
// thumb is 400 of 800 px; at offset 198 of 396 it has moved 200 px. The products are 64-bit to
// avoid overflow, and the divisors are kept at 1 or more.
fls::ScrollBar SplitModeView::horizontal_scrollbar_geom() const {
    const Rect f = frame();
    const Rect track{f.x + 2, f.y + f.h - 5, std::max(f.w - 9, 0), 3};
    const std::int32_t cw = f.w / 2 < 10 ? 1 : f.w / 2 - 8;
    const std::int32_t thumb_w =
        std::min(track.w, std::max(20, static_cast<std::int32_t>(static_cast<std::int64_t>(track.w) * cw /
                                                                 std::max(content_width_, 1))));
    const std::int32_t range = std::max(hmax(), 1);
    const std::int32_t left = track.x + static_cast<std::int32_t>(static_cast<std::int64_t>(scroll_x_) *
                                                                  (track.w - thumb_w) / range);
    return {track, Rect{left, track.y, thumb_w, 3}};
}

EventResult SplitModeView::on_mouse_down(const MouseEvent& e) {
    if (!usable()) return EventResult::Bubble;
    const Rect f = frame();
    if (e.button == MouseButton::left()) {
        // The horizontal bar is tested first and so wins in the bottom right corner, where the two
        // hit areas overlap. Its 3 px track accepts presses up to 3 px above and below.
        if (hmax() > 0) {
            const auto [track, thumb] = horizontal_scrollbar_geom();
            if (Rect{track.x, track.y - 3, track.w, track.h + 6}.contains(e.x, e.y)) {
                hdrag_ = true;
                hgrab_ = fls::thumb_grab(e.x, thumb.x, thumb.w);
                set_dragged(true);
                // The drag flag and grab offset must be set before this call, which uses them to
                // apply the press position at once instead of waiting for the first move.
                on_mouse_move(e);
                return EventResult::Consume;
            }
        }
        if (max_scroll() > 0 && e.x >= f.x + f.w - 12 && e.y >= f.y + kHeader && e.y < f.y + f.h) {
            const auto [track, thumb] = scrollbar_geom();
            vdrag_ = true;
            vgrab_ = fls::thumb_grab(e.y, thumb.y, thumb.h);
            set_dragged(true);
            on_mouse_move(e);
            return EventResult::Consume;
        }
    }
    if (UIComponent::on_mouse_down(e) == EventResult::Consume) {
        invalidate();
        return EventResult::Consume;
    }
    return EventResult::Bubble;
}

EventResult SplitModeView::on_mouse_move(const MouseEvent& e) {
    if (!usable()) return EventResult::Bubble;
    if (vdrag_) {
        // The geometry is computed anew for each move, and the offset follows from the pointer and
        // the stored grab point, so rounding does not add up during a drag.
        const auto [track, thumb] = scrollbar_geom();
        scroll_y_ = fls::dragged_offset(e.y, vgrab_, track.y, track.h, thumb.h, max_scroll());
        invalidate();
        return EventResult::Consume;
    }
    if (hdrag_) {
        const auto [track, thumb] = horizontal_scrollbar_geom();
        scroll_x_ = fls::dragged_offset(e.x, hgrab_, track.x, track.w, thumb.w, hmax());
        invalidate();
        return EventResult::Consume;
    }
    return UIComponent::on_mouse_move(e);
}

// Works without a usable() check, so a drag ends even if the view became unusable meanwhile. The
// base class sees the release in either case.
EventResult SplitModeView::on_mouse_up(const MouseEvent& e) {
    const bool was = vdrag_ || hdrag_;
    vdrag_ = hdrag_ = false;
    if (was) set_dragged(false);
    const EventResult r = UIComponent::on_mouse_up(e);
    return was ? EventResult::Consume : r;
}

EventResult SplitModeView::on_mouse_wheel(const WheelEvent& e) {
    if (!usable()) return EventResult::Bubble;
    // Sideways movement takes precedence, and the vertical part of the same event is then dropped.
    // It is copied into the vertical fields so that wheel_pixels converts it as well. If the text
    // fits sideways, the event is treated as vertical.
    if ((e.delta_x != 0 || e.precise_x != 0.0f) && hmax() > 0) {
        WheelEvent h = e;
        h.delta_y = e.delta_x;
        h.precise_y = e.precise_x;
        scroll_x_ = std::clamp(scroll_x_ + h.wheel_pixels(36.0f), 0, hmax());
        invalidate();
        return EventResult::Consume;
    }
    // With nothing to scroll the event is passed on, so a surrounding component can use it.
    if (max_scroll() <= 0) return EventResult::Bubble;
    scroll_y_ = std::clamp(scroll_y_ - e.wheel_pixels(60.0f), 0, max_scroll());
    invalidate();
    return EventResult::Consume;
}

}  // namespace quarn::app::ui::git::rebase
