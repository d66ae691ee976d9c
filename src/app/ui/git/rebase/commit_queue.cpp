/*
 * Shows the commits of a rebase as a scrolling list of cards that can be dragged into a new order,
 * each with a dropdown button for its action. The commits belong to the flow: a drop or a menu
 * choice is sent there as an action, and the view reads the result back when it next places its
 * buttons or paints. Cards, hit tests and buttons all derive their positions from the scroll
 * offset, so a change to the offset or to the drag state has to be followed by place_buttons().
 * Pressed, hovered and menu cards are held as positions in the list and are checked against the
 * current count before a commit is reached through them.
 */
#include "app/ui/git/rebase/commit_queue.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "app/i18n/i18n.hpp"

namespace quarn::app::ui::git::rebase {

namespace commit_queue {

// Moves from `a` at t = 0 to `b` at t = 1, so 0.86 keeps only 14% of the first colour. Fractions
// are cut, not rounded: 100 and 201 at 0.5 give 150. The result is opaque whatever the alpha of
// the inputs.
Color blend(Color a, Color b, float t) {
    const auto mix = [t](std::uint8_t x, std::uint8_t y) {
        const float v = static_cast<float>(x) + t * (static_cast<float>(y) - static_cast<float>(x));
        return static_cast<std::uint8_t>(std::clamp(static_cast<int>(v), 0, 255));
    };
    return Color::rgba(mix(a.r(), b.r()), mix(a.g(), b.g()), mix(a.b(), b.b()), 255);
}

}  // namespace commit_queue

namespace {

using commit_queue::blend;

// A press has to move more than this vertically to become a drag. Pressed at y = 100, 104 is still
// a click and 105 starts dragging.
constexpr std::int32_t kDragSlop = 4;
// Height kept above the cards for the intro line.
constexpr std::int32_t kTop = 48;

std::string upper(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // bytes of non-ASCII text can have as plain char.
    for (char& ch : out)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return out;
}

// The text cut from its end until it and "…" fit, keeping at least one character.
std::string elide(std::string_view text, std::int32_t limit, float size, bool bold = false) {
    if (widgets::measure_text_width(text, size, bold) <= limit) return std::string(text);
    std::string cut(text);
    while (cut.size() > 1) {
        cut.pop_back();
        while (cut.size() > 1 && (static_cast<unsigned char>(cut.back()) & 0xC0) == 0x80)
            cut.pop_back();
        if (widgets::measure_text_width(cut + "…", size, bold) <= limit) break;
    }
    return cut + "…";
}

}  // namespace

// The stored positions refer to the old flow's commits, so they are all dropped along with the
// scroll offset. The buttons stay until the next paint compares their number with the new count.
void CommitQueueView::set_flow(FlowRef flow) {
    flow_ = std::move(flow);
    pressed_.reset();
    drop_target_.reset();
    dragging_ = false;
    hover_.reset();
    menu_target_.reset();
    scroll_ = 0;
    invalidate();
}

// The column is centred and at most 720 wide. A frame of 1000 gives 720 with margins of 140, one
// of 600 gives 576 with margins of 12, which still leaves room for the scrollbar that is drawn 4
// to 7 pixels to the right of the cards.
Rect CommitQueueView::cards_rect() const {
    const Rect f = frame();
    const std::int32_t cw = std::min(f.w - 24, 720);
    return Rect{f.x + (f.w - cw) / 2, f.y + kTop, cw, std::max(0, f.h - kTop)};
}

// The rectangle isn't clipped and may lie outside the visible area, so callers compare it with
// cards_rect().
Rect CommitQueueView::card_rect(std::size_t index) const {
    const Rect cards = cards_rect();
    return Rect{cards.x, cards.y + kPitch * static_cast<std::int32_t>(index) - scroll_, cards.w, kCardHeight};
}

// Dividing by the pitch gives any gap below a card to that card, so a drag has no dead strips
// between cards. Points outside the visible area or past the last commit give nothing.
std::optional<std::size_t> CommitQueueView::card_at(std::int32_t x, std::int32_t y) const {
    const Rect cards = cards_rect();
    if (!cards.contains(x, y)) return std::nullopt;
    const auto index = static_cast<std::size_t>(std::max(0, (y + scroll_ - cards.y) / kPitch));
    if (index >= count()) return std::nullopt;
    return index;
}

std::int32_t CommitQueueView::content_height() const {
    return kPitch * static_cast<std::int32_t>(count());
}

std::int32_t CommitQueueView::max_scroll() const {
    return std::max(0, content_height() - cards_rect().h);
}

// The width follows the button's current label. 76 stands in while no button exists for that
// position yet.
std::int32_t CommitQueueView::action_btn_width(std::size_t index) const {
    if (index >= buttons_.size()) return 76;
    return buttons_[index]->measure(Constraints{0, 0, 10000, 10000}).w;
}

// A taller frame shortens the scroll range, so the offset is clamped before the buttons are placed
// by it.
void CommitQueueView::arrange(const Rect& rect) {
    set_frame(rect);
    scroll_ = std::clamp(scroll_, 0, max_scroll());
    place_buttons();
}

// Only a change in the number of commits rebuilds the buttons. A reorder or a new action needs
// none, because a button stands for a position and place_buttons() renews its label.
void CommitQueueView::rebuild_buttons() {
    if (buttons_.size() == count()) return;
    // The view's state holds raw child pointers, so each button is taken out of it before clear()
    // destroys the buttons.
    for (auto& b : buttons_)
        state().remove_child_ptr(b.get());
    buttons_.clear();
    for (std::size_t i = 0; i < count(); ++i) {
        auto button = std::make_unique<DropdownButton>(std::string(i18n::t("rebase.action.pick")));
        // Capturing the position stays right after a reorder: the button opens the menu for
        // whichever commit is now in that place.
        button->on_click = [this, i] { sync_buttons(i); };
        register_child(button.get());
        buttons_.push_back(std::move(button));
    }
}

// The label is set before the width is measured, as the width depends on it. The commits may have
// become fewer since the buttons were built, hence the check against the count.
void CommitQueueView::place_buttons() {
    const Rect cards = cards_rect();
    for (std::size_t i = 0; i < buttons_.size(); ++i) {
        DropdownButton& b = *buttons_[i];
        if (i < count()) b.set_label(std::string(action_label(flow_->commits[i].action)));
        const Rect r = card_rect(i);
        const std::int32_t w = action_btn_width(i);
        // Buttons scrolled out of view are hidden and given an empty rectangle. So is the dragged
        // card's, since that card is drawn at the pointer and not in its place.
        const bool shown = r.y + r.h > cards.y && r.y < cards.y + cards.h && !(dragging_ && pressed_ == i);
        b.set_visible(shown);
        b.arrange(shown ? Rect{r.x + r.w - w - 12, r.y + 8, w, 22} : Rect{});
    }
}

void CommitQueueView::paint(DrawContext& ctx) {
    const Rect f = frame();
    if (!visible() || f.is_empty() || !flow_) {
        widgets::finish_paint(*this);
        return;
    }
    const ThemeColors& c = colors();
    ctx.set_font(std::nullopt, widgets::metrics().font_size, false);
    ctx.set_text_color(c.text_secondary);
    ctx.draw_text_ex(i18n::t_fmt1("rebase.edit.intro", flow_->onto), Rect{f.x, f.y, f.w, kTop}, 1);

    // The commits can change between two paints, so the buttons are matched to them first; the
    // loop below takes its widths from them.
    rebuild_buttons();
    place_buttons();
    const Rect cards = cards_rect();
    ctx.push_clip(cards);
    for (std::size_t i = 0; i < count(); ++i) {
        const Rect r = card_rect(i);
        if (r.y + r.h <= cards.y || r.y >= cards.y + cards.h) continue;
        if (dragging_ && pressed_ == i) continue;
        const bool target = pressed_ && dragging_ && drop_target_ == i;
        paint_card(ctx, flow_->commits[i], r, false, hover_ == i, target, action_btn_width(i));
    }
    // The dragged card is drawn after the others so that it lies on top. It moves only vertically,
    // with its middle at the pointer.
    if (dragging_ && pressed_ && *pressed_ < count()) {
        Rect r = card_rect(*pressed_);
        r.y = last_y_ - kCardHeight / 2;
        paint_card(ctx, flow_->commits[*pressed_], r, true, false, false, action_btn_width(*pressed_));
    }
    // The buttons are painted here, inside the clip, so that a half-scrolled card's button is cut
    // off at the same edge as the card.
    for (auto& b : buttons_)
        if (b->visible()) b->paint(ctx);
    ctx.pop_clip();

    if (const std::int32_t max = max_scroll(); max > 0) {
        const Rect track{cards.x + cards.w + 4, cards.y, 3, cards.h};
        ctx.fill_rect(track, c.bg_sunken);
        const std::int32_t content = content_height();
        // With 400 visible of 1000 the thumb is 160 high. At a scroll of 300 out of 600 it sits
        // 300 * 240 / 600 = 120 down the track, halfway along its travel. Content can't be 0 here
        // because there is something to scroll.
        const std::int32_t thumb_h = std::max(20, cards.h * cards.h / content);
        const std::int32_t top = cards.y + scroll_ * (cards.h - thumb_h) / max;
        ctx.fill_rect(Rect{track.x, top, 3, thumb_h}, c.text_muted);
    }
    widgets::finish_paint(*this);
}

void CommitQueueView::paint_card(DrawContext& ctx, const CommitItem& commit, Rect r, bool dragged,
                                 bool hovered, bool target, std::int32_t button_w) {
    const ThemeColors& c = colors();
    // Squash and fixup cards get a dashed line along the top and two square corners, which ties
    // them to the card above.
    const bool joined = commit.action == RebaseAction::Squash || commit.action == RebaseAction::Fixup;
    const fw::Radii radii = joined ? fw::Radii{0, 0, 8, 8} : fw::Radii{8, 8, 8, 8};
    ctx.fill_rounded_rect_ex(r, radii, c.bg_elevated);
    ctx.stroke_rounded_rect_ex(r, radii,
                               target                 ? c.accent
                               : (hovered || dragged) ? c.border
                                                      : c.border_subtle);
    if (joined) {
        // The half pixel centres the one-pixel stroke on a pixel row, which keeps it crisp.
        const std::array<fw::PointF, 2> line = {fw::PointF{static_cast<float>(r.x + 8), r.y + 0.5f},
                                                fw::PointF{static_cast<float>(r.x + r.w - 8), r.y + 0.5f}};
        ctx.stroke_polyline(line, c.border_subtle, 1.0f, fw::LineDash{3, 3, 0});
    }
    const std::int32_t cy = r.y + r.h / 2;
    for (const std::int32_t dx : {12, 18})
        for (const std::int32_t dy : {-5, 0, 5})
            ctx.fill_circle(r.x + dx, cy + dy, 1, c.text_muted);

    Color fill = c.accent_subtle, border = blend(c.accent, c.accent_subtle, 0.6f), text = c.accent_strong;
    switch (commit.action) {
        case RebaseAction::Edit:
            fill = blend(c.warning, c.bg_elevated, 0.86f), border = blend(c.warning, c.bg_elevated, 0.70f);
            text = c.warning;
            break;
        case RebaseAction::Drop:
            fill = blend(c.error, c.bg_elevated, 0.88f), border = blend(c.error, c.bg_elevated, 0.72f);
            text = c.error;
            break;
        case RebaseAction::Squash:
        case RebaseAction::Fixup:
            fill = blend(c.info, c.bg_elevated, 0.88f), border = blend(c.info, c.bg_elevated, 0.72f);
            text = c.info;
            break;
        case RebaseAction::Pick:
            break;
    }
    const Rect badge{r.x + 30, r.y + (r.h - 18) / 2, 52, 18};
    ctx.fill_rounded_rect(badge, widgets::metrics().field_radius, fill);
    ctx.stroke_rounded_rect(badge, widgets::metrics().field_radius, border);
    // The action badge and the short hash sit between the caption and the small size, to fit the badge.
    ctx.set_font(std::nullopt, 10.5f, true);
    ctx.set_text_color(text);
    ctx.draw_text_ex(upper(action_label(commit.action)), badge, 1);

    ctx.set_font(std::nullopt, 10.5f, false);
    ctx.set_text_color(c.text_muted);
    ctx.draw_text_ex(commit.hash.substr(0, 7), Rect{r.x + 90, r.y, 48, r.h}, 0);

    // The subject starts at 146 and has to stop 20 before the button's width. On a card of 720
    // with a button of 76 it gets 478 and ends at 624, while the button starts at 632. When
    // nothing is left for it, the card ends with the hash.
    const std::int32_t limit = r.w - button_w - 166;
    if (limit < 1) return;
    const bool dropped = commit.action == RebaseAction::Drop;
    const std::string subject = elide(commit.message, limit, 12.0f);
    const std::int32_t subject_w = widgets::measure_text_width(subject, widgets::metrics().font_size);
    ctx.set_font(std::nullopt, widgets::metrics().font_size, false);
    ctx.set_text_color(dropped ? c.text_muted : c.text);
    ctx.draw_text_ex(subject, Rect{r.x + 146, r.y, limit, r.h}, 0);
    // Author and date are shown whole or not at all: they must end at the same limit as the
    // subject, which is never shortened to make room for them.
    const std::string meta = commit.author + " · " + commit.date;
    const std::int32_t meta_x = r.x + 146 + subject_w + 12;
    if (meta_x + widgets::measure_text_width(meta, widgets::metrics().small_font_size) <=
        r.x + r.w - button_w - 20) {
        ctx.set_font(std::nullopt, widgets::metrics().small_font_size, false);
        ctx.set_text_color(c.text_muted);
        ctx.draw_text_ex(meta, Rect{meta_x, r.y, r.x + r.w - button_w - 20 - meta_x, r.h}, 0);
    }
    if (dropped) ctx.draw_line(r.x + 146, cy, r.x + 146 + subject_w, cy, c.text_muted);
}

void CommitQueueView::invalidate_tree() {
    invalidate();
    if (UIComponent* parent = parent_ptr()) parent->invalidate();
}

EventResult CommitQueueView::on_mouse_down(const MouseEvent& e) {
    if (!usable()) return EventResult::Bubble;
    // The children come first, so a press that an action button consumes doesn't also start a drag
    // of its card.
    if (UIComponent::on_mouse_down(e) == EventResult::Consume) return EventResult::Consume;
    if (!(e.button == MouseButton::left())) return EventResult::Bubble;
    const auto card = card_at(e.x, e.y);
    if (!card) return EventResult::Bubble;
    pressed_ = card;
    // Pressing only arms the drag. Nothing moves until on_mouse_move() sees the pointer pass the
    // slop.
    press_y_ = last_y_ = e.y;
    drop_target_.reset();
    dragging_ = false;
    return EventResult::Consume;
}

EventResult CommitQueueView::on_mouse_move(const MouseEvent& e) {
    if (!usable()) return EventResult::Bubble;
    // Hover is followed only while no card is pressed, so the highlight doesn't wander during a
    // drag.
    if (!pressed_) {
        const auto over = card_at(e.x, e.y);
        if (over != hover_) {
            hover_ = over;
            invalidate();
        }
        return UIComponent::on_mouse_move(e);
    }
    if (!dragging_ && std::abs(e.y - press_y_) > kDragSlop) {
        dragging_ = true;
        // The release may land outside the queue (below the list): it still ends this drag.
        set_dragged(true);
    }
    const auto target = dragging_ ? card_at(e.x, e.y) : std::nullopt;
    // A change in y alone matters too, because the dragged card is drawn at `last_y_`.
    if (target != drop_target_ || e.y != last_y_) {
        drop_target_ = target;
        last_y_ = e.y;
        place_buttons();
        invalidate();
    }
    return EventResult::Consume;
}

EventResult CommitQueueView::on_mouse_up(const MouseEvent& e) {
    if (!pressed_) return UIComponent::on_mouse_up(e);
    const std::size_t from = *pressed_;
    const bool was_dragging = dragging_;
    // The drag state is cleared before the move is sent, so the flow's action runs with no drag in
    // progress and place_buttons() shows the hidden button again.
    pressed_.reset();
    drop_target_.reset();
    dragging_ = false;
    set_pressed(false);
    set_dragged(false);
    if (was_dragging && flow_ && from < count()) {
        auto target = card_at(e.x, e.y);
        const Rect cards = cards_rect();
        // A release below the visible area means the last position. The count is at least 1 here
        // because `from` was checked against it, so the subtraction can't wrap. Elsewhere off the
        // cards, or on the card's own place, nothing is sent.
        if (!target && e.y >= cards.y + cards.h) target = count() - 1;
        if (target && *target != from) flow_.act(app_state::rebase::MoveCommit{from, *target});
    }
    place_buttons();
    invalidate_tree();
    return EventResult::Consume;
}

void CommitQueueView::on_mouse_leave() {
    hover_.reset();
    UIComponent::on_mouse_leave();
    invalidate();
}

EventResult CommitQueueView::on_mouse_wheel(const WheelEvent& e) {
    // When everything fits, the wheel goes on to the parent. Otherwise it is consumed even at
    // either end of the range, so the surroundings don't start to scroll there.
    if (!usable() || max_scroll() == 0) return EventResult::Bubble;
    const std::int32_t next =
        std::clamp(scroll_ - e.wheel_pixels(static_cast<float>(kWheelLine)), 0, max_scroll());
    if (next != scroll_) {
        scroll_ = next;
        place_buttons();
        invalidate();
    }
    return EventResult::Consume;
}

// Opens the action menu for the card at `index`. One menu serves all cards: it is created on first
// use and refilled each time, and `menu_target_` tells the callback which commit was meant.
void CommitQueueView::sync_buttons(std::size_t index) {
    if (!flow_ || index >= count()) return;
    menu_target_ = index;
    if (!menu_) {
        menu_ = std::make_shared<widgets::ContextMenu>();
        menu_->set_selection_callback([this](const std::string& id) { show_action_menu(id); });
    }
    menu_->clear_items();
    for (const RebaseAction a : {RebaseAction::Pick, RebaseAction::Squash, RebaseAction::Fixup,
                                 RebaseAction::Edit, RebaseAction::Drop}) {
        const std::string id(action_id(a));
        std::string text(action_label(a));
        text += " — ";
        // The action's id is part of the translation key, so a new action needs a text under its
        // id with "_hint" added.
        text += i18n::t("rebase.action." + id + "_hint");
        menu_->add_item(widgets::MenuItem(id, std::move(text)));
    }
    const Rect b = buttons_[index]->frame();
    // The menu's left edge lies 220 left of the button's right edge: a button at x = 600 with a
    // width of 76 puts it at 456.
    menu_->show(state().window_id, b.x + b.w - 220, b.y + b.h + 4);
}

// Runs when a menu item is chosen and sends the new action to the flow. The target is checked
// again because the commits may have changed while the menu was open.
void CommitQueueView::show_action_menu(const std::string& id) {
    if (flow_ && menu_target_ && *menu_target_ < count())
        flow_.act(app_state::rebase::SetCommitAction{*menu_target_, action_from_id(id)});
    place_buttons();
    invalidate_tree();
}

}  // namespace quarn::app::ui::git::rebase
