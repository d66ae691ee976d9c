/*
 * Draws and drives the header rows of collapsible sections: a title with a chevron, a count near
 * the right edge and, in the richer kind, icon buttons beside that count. Both kinds paint the
 * title through one shared helper and flip their collapsed state on a left release, then tell
 * their owner through a callback. Positions in the button row are worked out from the frame's
 * right edge, and the commit button's also from the measured width of the count. Painting and
 * pointer handling share the count and the hover state, so a change to either asks for a repaint.
 */
#include "app/ui/git/git_section_header.hpp"

#include <cmath>
#include <string>

#include "app/i18n/i18n.hpp"
#include "app/ui/git/git_icons.hpp"

namespace quarn::app::ui::git {

namespace {

// Measures with the font currently set on `ctx`, so set the font first. Rounding up keeps a
// fractional width from cutting the last glyph: 20.3 becomes 21.
std::int32_t measured(DrawContext& ctx, std::string_view text) {
    return static_cast<std::int32_t>(std::ceil(ctx.measure_text(text).width));
}

}  // namespace

// Leaves its own font and the muted text colour set on `ctx`; a caller drawing more text must
// choose its font again.
void paint_section_title(DrawContext& ctx, const Rect& f, std::string_view title, bool collapsed,
                         const ThemeColors& c) {
    ctx.set_font(std::nullopt, widgets::metrics().small_font_size, true);
    ctx.set_text_color(c.text_muted);
    const std::int32_t tw = measured(ctx, title);
    ctx.draw_text_ex(title, Rect{f.x + 12, f.y, tw, 24}, 0);
    // The chevron follows the title's measured width: with f.x = 0 and a title 50 wide it starts
    // at 66. The offset of 7 centres its 10 pixels in the 24 pixel row.
    ctx.draw_svg_tint(collapsed ? icons::kChevronRight : icons::kChevronDown,
                      Rect{f.x + 12 + tw + 4, f.y + 7, 10, 10}, c.text_muted);
}

// ---- GitSectionHeader --------------------------------------------------------------------------------

GitSectionHeader::GitSectionHeader(std::string title_key, std::string_view action_icon,
                                   std::string_view action_tooltip_key, bool with_commit_button)
    : title_key_(std::move(title_key)), action_button_(action_icon, 14) {
    action_button_.set_tooltip_key(std::string(action_tooltip_key));
    // Without this flag the pointer stays null, which is why later uses in layout, painting and
    // hover check it.
    if (with_commit_button) {
        commit_button_ = std::make_unique<widgets::IconButton>(icons::kCheck, 14);
        commit_button_->set_tooltip_key("git.commit");
        commit_button_->set_icon_color(colors().success);
    }
}

// The new button gets its frame at the next arrange. Its presence also moves the count 26 pixels
// to the left, see count_right_edge.
void GitSectionHeader::set_extra_action_button(std::string_view icon, std::string_view tooltip_key) {
    extra_button_ = std::make_unique<widgets::IconButton>(icon, 14);
    extra_button_->set_tooltip_key(std::string(tooltip_key));
}

void GitSectionHeader::set_count(std::uint32_t count) {
    if (count == count_) return;
    count_ = count;
    invalidate();
}

// The count ends 4 pixels before the leftmost button on its right: the action button starts 34
// from the edge, the extra one 60, hence 38 and 64.
std::int32_t GitSectionHeader::count_right_edge() const {
    const Rect f = frame();
    return f.x + f.w - (extra_button_ ? 64 : 38);
}

Rect GitSectionHeader::action_btn_frame() const {
    const Rect f = frame();
    return Rect{f.x + f.w - 34, f.y + 1, 22, 22};
}

Rect GitSectionHeader::extra_btn_frame() const {
    const Rect f = frame();
    return Rect{f.x + f.w - 60, f.y + 1, 22, 22};
}

// Sits left of the count with a gap of 4, so its offset is the text width plus 22 + 4. In a frame
// at x = 0, 300 wide, without an extra button, a count 13 wide ends at 262 and starts at 249; the
// button spans 223 to 245. With a count of 0 it ends right at the count's edge.
Rect GitSectionHeader::commit_btn_frame() const {
    std::int32_t k = 22;
    if (count_ > 0) {
        // Called from arrange too, where no paint context is at hand. The font must match the one
        // paint uses for the count, or button and number would drift apart.
        auto ctx = DrawContext::new_measuring();
        ctx.set_font(std::nullopt, widgets::metrics().small_font_size, false);
        k = measured(ctx, std::to_string(count_)) + 26;
    }
    return Rect{count_right_edge() - k, frame().y + 1, 22, 22};
}

void GitSectionHeader::arrange(const Rect& rect) {
    set_frame(rect);
    action_button_.arrange(action_btn_frame());
    if (extra_button_) extra_button_->arrange(extra_btn_frame());
    if (commit_button_) commit_button_->arrange(commit_btn_frame());
}

void GitSectionHeader::register_children() {
    register_child(&action_button_);
    if (extra_button_) register_child(extra_button_.get());
    if (commit_button_) register_child(commit_button_.get());
}

void GitSectionHeader::paint(DrawContext& ctx) {
    const Rect f = frame();
    // Takes the buttons' damage whether or not they are drawn below, so a hidden button leaves
    // none pending.
    const auto clear_buttons = [&] {
        (void)action_button_.take_damage();
        if (extra_button_) (void)extra_button_->take_damage();
        if (commit_button_) (void)commit_button_->take_damage();
    };
    if (f.w < 1 || f.h < 1) {
        clear_buttons();
        (void)take_damage();
        return;
    }
    const ThemeColors& c = colors();
    ctx.push_clip(f);
    paint_section_title(ctx, f, i18n::t(title_key_), collapsed_, c);
    clear_buttons();
    // At zero only the title is drawn. Otherwise the action and extra buttons show only under the
    // pointer, while the commit button stays visible.
    if (count_ > 0) {
        ctx.set_font(std::nullopt, widgets::metrics().small_font_size, false);
        ctx.set_text_color(c.text_muted);
        const std::string n = std::to_string(count_);
        const std::int32_t w = measured(ctx, n);
        ctx.draw_text_ex(n, Rect{count_right_edge() - w, f.y, w, 24}, 0);
        if (hovered()) {
            action_button_.paint(ctx);
            if (extra_button_) extra_button_->paint(ctx);
        }
        if (commit_button_) {
            // set_count only invalidates, so a count going from 9 to 10 widens the text without a
            // new layout; placing the button again here keeps it clear of the number.
            commit_button_->arrange(commit_btn_frame());
            commit_button_->paint(ctx);
        }
    }
    ctx.pop_clip();
    (void)take_damage();
}

EventResult GitSectionHeader::on_mouse_move(const MouseEvent& e) {
    const bool inside = frame().contains(e.x, e.y);
    if (inside != hovered()) {
        set_hovered(inside);
        invalidate();
    }
    // Turns moves into enter and leave calls, made only when a button's flag changes, so repeated
    // moves over the same button do nothing. Leaving the header clears the flag as well, since
    // `inside` is part of the test.
    const auto follow = [&](widgets::IconButton* b, bool& flag, bool hit) {
        if (!b) return;
        const bool now = inside && hit;
        if (now == flag) return;
        flag = now;
        if (now)
            b->on_mouse_enter();
        else
            b->on_mouse_leave();
    };
    follow(&action_button_, action_hovered_, hit_action_btn(e.x, e.y));
    follow(extra_button_.get(), extra_hovered_, hit_extra_btn(e.x, e.y));
    follow(commit_button_.get(), commit_hovered_, hit_commit_btn(e.x, e.y));
    return EventResult::Handled;
}

void GitSectionHeader::on_mouse_leave() {
    if (hovered()) invalidate();
    set_hovered(false);
    // Only a button that was told of an enter gets the matching leave.
    const auto leave = [](widgets::IconButton* b, bool& flag) {
        if (b && flag) b->on_mouse_leave();
        flag = false;
    };
    leave(&action_button_, action_hovered_);
    leave(extra_button_.get(), extra_hovered_);
    leave(commit_button_.get(), commit_hovered_);
}

EventResult GitSectionHeader::on_mouse_down(const MouseEvent& e) {
    if (hit_action_btn(e.x, e.y))
        (void)action_button_.on_mouse_down(e);
    else if (hit_extra_btn(e.x, e.y))
        (void)extra_button_->on_mouse_down(e);
    else if (hit_commit_btn(e.x, e.y))
        (void)commit_button_->on_mouse_down(e);
    return EventResult::Consume;
}

// A release on a button's box fires it whether or not the button is drawn (count 0, not hovered).
EventResult GitSectionHeader::on_mouse_up(const MouseEvent& e) {
    if (hit_action_btn(e.x, e.y)) {
        (void)action_button_.on_mouse_up(e);
        if (on_action) on_action();
    } else if (hit_extra_btn(e.x, e.y)) {
        (void)extra_button_->on_mouse_up(e);
        if (on_extra_action) on_extra_action();
    } else if (hit_commit_btn(e.x, e.y)) {
        (void)commit_button_->on_mouse_up(e);
        if (on_commit) on_commit();
    } else if (e.button == MouseButton::left() && frame().contains(e.x, e.y)) {
        // Flipped before the callback runs, so on_toggle sees the new state.
        collapsed_ = !collapsed_;
        invalidate();
        if (on_toggle) on_toggle();
    }
    return EventResult::Consume;
}

// ---- CollapsibleGitHeader ----------------------------------------------------------------------------

void CollapsibleGitHeader::set_count(std::uint32_t count) {
    if (count == count_) return;
    count_ = count;
    invalidate();
}

void CollapsibleGitHeader::paint(DrawContext& ctx) {
    const Rect f = frame();
    if (f.w < 1 || f.h < 1) {
        (void)take_damage();
        return;
    }
    const ThemeColors& c = colors();
    ctx.push_clip(f);
    paint_section_title(ctx, f, i18n::t(title_key_), collapsed_, c);
    if (count_ > 0) {
        ctx.set_font(std::nullopt, widgets::metrics().small_font_size, false);
        const std::string n = std::to_string(count_);
        const std::int32_t w = measured(ctx, n);
        // The text colour is still the muted one set by paint_section_title. With no buttons here,
        // the number ends 12 pixels from the right edge, mirroring the title's left margin.
        ctx.draw_text_ex(n, Rect{f.x + f.w - 12 - w, f.y, w, 24}, 0);
    }
    ctx.pop_clip();
    (void)take_damage();
}

EventResult CollapsibleGitHeader::on_mouse_up(const MouseEvent& e) {
    if (e.button == MouseButton::left() && frame().contains(e.x, e.y)) {
        collapsed_ = !collapsed_;
        invalidate();
        if (on_toggle) on_toggle();
    }
    return EventResult::Consume;
}

}  // namespace quarn::app::ui::git
