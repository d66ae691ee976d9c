/*
 * Draws the strip of screen buttons and routes mouse events to them. The shown set is computed
 * afresh on each call from the host buttons and the bits of mobile_mask, and layout, hit testing
 * and painting all walk that same list. The buttons are registered as children by raw pointer, so
 * the child list has to be rebuilt whenever the host buttons are. A rebuild creates the buttons
 * without frames, and layout_buttons must run before they can be hit or seen in place.
 */
#include "app/ui/debug/screen_bar.hpp"

#include "app/i18n/i18n.hpp"

namespace quarn::app::ui::debug {

namespace {

constexpr std::string_view kDisplayIcon =
    R"(<svg viewBox="0 0 16 16"><rect x="1.5" y="2.5" width="13" height="9" rx="1" fill="none" stroke="currentColor" stroke-width="1.4"/><path d="M5.5 14h5M8 11.5V14" stroke="currentColor" stroke-width="1.4"/></svg>)";
constexpr std::string_view kIosIcon =
    R"(<svg viewBox="0 0 16 16"><rect x="4.5" y="1.5" width="7" height="13" rx="1.8" fill="none" stroke="currentColor" stroke-width="1.3"/><path d="M7 12.5h2" stroke="currentColor" stroke-width="1.3" stroke-linecap="round"/></svg>)";
constexpr std::string_view kAndroidIcon =
    R"(<svg viewBox="0 0 16 16"><path d="M3.5 11V8a4.5 4.5 0 0 1 9 0v3z" fill="none" stroke="currentColor" stroke-width="1.3" stroke-linejoin="round"/><path d="M5 3.5l1 1.5M11 3.5l-1 1.5" stroke="currentColor" stroke-width="1.2" stroke-linecap="round"/><circle cx="6.3" cy="8.3" r=".7" fill="currentColor"/><circle cx="9.7" cy="8.3" r=".7" fill="currentColor"/></svg>)";

}  // namespace

ScreenBar::ScreenBar() : ios_button_(kIosIcon, 15), android_button_(kAndroidIcon, 15) {
    ios_button_.set_tooltip_key("screen_bar.ios_simulator");
    android_button_.set_tooltip_key("screen_bar.android_simulator");
}

// Host applies the state to the whole row of displays; set_host_active is the call that singles
// out one of them.
void ScreenBar::set_active(RemoteKind kind, bool active) {
    if (kind == RemoteKind::Ios) {
        ios_button_.set_active(active);
    } else if (kind == RemoteKind::Android) {
        android_button_.set_active(active);
    } else {
        for (auto& h : host_buttons_)
            h.button->set_active(active);
    }
    invalidate();
}

// At most the buttons with this source end up lit, as the others are switched off in the same
// pass. With active false the comparison no longer matters and the whole row goes dark.
void ScreenBar::set_host_active(const std::string& source, bool active) {
    for (auto& h : host_buttons_)
        h.button->set_active(active && h.source == source);
    invalidate();
}

std::vector<widgets::IconButton*> ScreenBar::shown_buttons() {
    std::vector<widgets::IconButton*> out;
    for (auto& h : host_buttons_)
        out.push_back(h.button.get());
    if (mobile_mask & kIosBit) out.push_back(&ios_button_);
    if (mobile_mask & kAndroidBit) out.push_back(&android_button_);
    return out;
}

void ScreenBar::layout_buttons() {
    const Rect f = frame();
    const auto shown = shown_buttons();
    const auto n = static_cast<std::int32_t>(shown.size());
    // Buttons are 26 wide at a pitch of 30, packed so that the last one ends 12 short of the right
    // edge. With two buttons the first starts at right - 68 and the second at right - 38, which
    // ends at right - 12.
    std::int32_t left = n > 0 ? f.x + f.w - (30 * n + 8) : f.x + f.w - 12;
    // A button whose bit is unset stays a registered child, so its old frame is replaced by an
    // empty one.
    if (!(mobile_mask & kIosBit)) ios_button_.arrange(Rect{});
    if (!(mobile_mask & kAndroidBit)) android_button_.arrange(Rect{});
    for (auto* b : shown) {
        b->arrange(Rect{left, f.y + 8, 26, 24});
        left += 30;
    }
}

void ScreenBar::arrange(const Rect& rect) {
    set_frame(rect);
    layout_buttons();
}

bool ScreenBar::rebuild_host_buttons(const std::vector<std::pair<std::string, std::string>>& pairs) {
    bool same = pairs.size() == host_buttons_.size();
    for (std::size_t i = 0; same && i < pairs.size(); ++i)
        same = pairs[i].first == host_buttons_[i].source && pairs[i].second == host_buttons_[i].title;
    if (same) return false;
    // The children are raw pointers into host_buttons_, so they are dropped before the buttons
    // they point to are destroyed.
    state().clear_children();
    host_buttons_.clear();
    for (const auto& [source, title] : pairs) {
        auto b = std::make_unique<widgets::IconButton>(kDisplayIcon, 15);
        if (!title.empty()) b->state().set_tooltip_literal(title);
        host_buttons_.push_back(HostButton{source, title, std::move(b)});
    }
    register_button_children();
    return true;
}

void ScreenBar::register_button_children() {
    state().clear_children();
    for (auto& h : host_buttons_) {
        register_child(h.button.get());
        // The handler copies the source and shares the on_host cell, so it needs no pointer to the
        // bar. The owner may fill or change the callback later, because the cell is read at click
        // time.
        h.button->set_click_callback([source = h.source, cell = on_host] {
            if (*cell) (*cell)(source);
        });
    }
    register_child(&ios_button_);
    register_child(&android_button_);
}

void ScreenBar::register_children() {
    register_button_children();
    ios_button_.set_click_callback([this, cell = on_ios] {
        // The mobile buttons flip their own state before the owner is told, whereas a host button
        // waits for set_active or set_host_active.
        ios_button_.set_active(!ios_button_.is_active());
        if (*cell) (*cell)();
    });
    android_button_.set_click_callback([this, cell = on_android] {
        android_button_.set_active(!android_button_.is_active());
        if (*cell) (*cell)();
    });
}

widgets::IconButton* ScreenBar::button_at(std::int32_t x, std::int32_t y) {
    for (auto* b : shown_buttons())
        if (b->frame().contains(x, y)) return b;
    return nullptr;
}

EventResult ScreenBar::on_mouse_down(const MouseEvent& e) {
    if (auto* b = button_at(e.x, e.y)) b->set_pressed(true);
    return EventResult::Consume;
}

EventResult ScreenBar::on_mouse_up(const MouseEvent& e) {
    if (auto* b = button_at(e.x, e.y)) b->on_mouse_up(e);
    return EventResult::Consume;
}

EventResult ScreenBar::on_mouse_move(const MouseEvent& e) {
    for (auto* b : shown_buttons()) {
        const bool inside = b->frame().contains(e.x, e.y);
        if (inside && !b->hovered()) b->on_mouse_enter();
        if (!inside && b->hovered()) b->on_mouse_leave();
    }
    return EventResult::Handled;
}

void ScreenBar::on_mouse_leave() {
    for (auto* b : shown_buttons())
        b->on_mouse_leave();
}

void ScreenBar::paint(DrawContext& ctx) {
    const Rect f = frame();
    // Damage is taken here too, although nothing is drawn, so that a collapsed bar does not keep
    // it pending.
    if (f.w < 1 || f.h < 1) {
        (void)take_damage();
        return;
    }
    ctx.push_clip(f);
    ctx.set_font(std::nullopt, widgets::metrics().small_font_size, false);
    ctx.set_text_color(colors().text_muted);
    ctx.draw_text(i18n::t("screen_bar.screens"), f.x + 12, f.y + 26);
    for (auto* b : shown_buttons())
        b->paint(ctx);
    ctx.fill_rect(Rect{f.x, f.y + 39, f.w, 1}, colors().border);
    ctx.pop_clip();
    (void)take_damage();
}

}  // namespace quarn::app::ui::debug
