/*
 * Draws a row of icon buttons with one tab marked as active, and turns a press and release on a
 * button into a tab change or a Home call. A click runs from the button's mouse handlers through
 * its on_click to activate_tab, which stores the tab, updates the marks and then tells the owner.
 * Buttons are addressed by slot, and the slot order differs from the order on screen. Clicks have
 * no effect until register_children has connected the buttons.
 */
#include "app/ui/sidebar/tab_bar.hpp"

namespace quarn::app::ui::sidebar {

namespace {

// Adjacent string literals join at compile time, so width and body must be literals too. The
// result has static storage, which lets a button keep just a view of its icon.
#define QUARN_TAB_ICON(width, body)                                                                      \
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="14" height="14" viewBox="0 0 16 16" fill="none" )" \
    R"(stroke="currentColor" stroke-width=")" width                                                      \
    R"(" stroke-linecap="round" stroke-linejoin="round">)" body "</svg>"
constexpr std::string_view kClock =
    QUARN_TAB_ICON("1.5", R"(<circle cx="8" cy="8" r="6"/><path d="M8 4.5V8h3"/>)");
constexpr std::string_view kFolder =
    QUARN_TAB_ICON("1.4", R"(<path d="M1.5 3.5h4.5l1.5 1.7h7v8.3h-13z"/><path d="M1.5 6.5h13"/>)");
constexpr std::string_view kMagnifier =
    QUARN_TAB_ICON("1.4", R"(<circle cx="7" cy="7" r="5"/><path d="M10.6 10.6l3.9 3.9"/>)");
constexpr std::string_view kBranch = QUARN_TAB_ICON(
    "1.5",
    R"(<circle cx="4.5" cy="3.5" r="1.5"/><circle cx="4.5" cy="12.5" r="1.5"/><circle cx="11.5" cy="5.5" r="1.5"/>)"
    R"(<path d="M4.5 5v6M11.5 7c0 3-7 2-7 4"/>)");
constexpr std::string_view kBeetle = QUARN_TAB_ICON(
    "1.5",
    R"(<rect x="5" y="5" width="6" height="8.5" rx="3"/><path d="M8 7v6.5M5 8H2.5M5 11H2.5M11 8h2.5M11 11h2.5)"
    R"(M6.5 5L5 2.5M9.5 5L11 2.5"/>)");
constexpr std::string_view kHouse = QUARN_TAB_ICON(
    "1.4", R"(<path d="M2 7.5L8 2.5l6 5"/><path d="M3.5 6.5v7h9v-7"/><path d="M6.5 13.5v-4h3v4"/>)");
#undef QUARN_TAB_ICON

// Screen positions of the slots from the bar's left edge; Home is placed from the right edge.
constexpr std::array<std::int32_t, 5> kSlotX = {4, 30, 82, 56, 108};
// Entry i belongs with kSlotX[i] and buttons_[i], so the three must change together. Search is
// slot 2 at x 82 and Git is slot 3 at x 56, which puts Git to the left of Search.
constexpr std::array<LeftPanelTab, 5> kSlotTab = {LeftPanelTab::Recent, LeftPanelTab::Explorer,
                                                  LeftPanelTab::Search, LeftPanelTab::Git,
                                                  LeftPanelTab::Debug};

}  // namespace

TabBarButton::TabBarButton(std::string_view icon_svg, std::string_view tooltip_key) : icon_(icon_svg) {
    set_tooltip_key(tooltip_key);
}

void TabBarButton::set_active(bool active) {
    if (active_ == active) return;
    active_ = active;
    invalidate();
}

void TabBarButton::paint(DrawContext& ctx) {
    const Rect f = frame();
    if (f.is_empty()) return;
    const ThemeColors& c = colors();
    if (active_ || hovered())
        ctx.fill_rounded_rect(f, widgets::metrics().field_radius, active_ ? c.active : c.hover);
    const Color tint = active_ || hovered() ? c.text : c.text_muted;
    ctx.draw_svg_tint(icon_, Rect{f.x + (f.w - 14) / 2, f.y + (f.h - 14) / 2, 14, 14}, tint);
    (void)take_damage();
}

EventResult TabBarButton::on_mouse_down(const MouseEvent&) {
    set_pressed(true);
    return EventResult::Consume;
}

EventResult TabBarButton::on_mouse_up(const MouseEvent& e) {
    // The pressed state is read before it is cleared. A click needs a press that began here and a
    // release inside the frame, so dragging off the button cancels it.
    const bool was = pressed();
    set_pressed(false);
    if (was && frame().contains(e.x, e.y)) on_mouse_click(e);
    return EventResult::Consume;
}

void TabBarButton::on_mouse_click(const MouseEvent&) {
    if (on_click) {
        // The call goes through a copy, so a handler that replaces on_click does not destroy the
        // function that is running.
        auto cb = on_click;
        cb();
    }
}

TabBar::TabBar()
    : buttons_{
          TabBarButton(kClock, "left_panel.tab_recent"),     TabBarButton(kFolder, "left_panel.tab_explorer"),
          TabBarButton(kMagnifier, "left_panel.tab_search"), TabBarButton(kBranch, "left_panel.tab_git"),
          TabBarButton(kBeetle, "left_panel.tab_debug"),     TabBarButton(kHouse, "left_panel.home")} {
    sync_active_buttons();
}

std::size_t TabBar::slot_of(LeftPanelTab tab) {
    for (std::size_t i = 0; i < kSlotTab.size(); ++i)
        if (kSlotTab[i] == tab) return i;
    // A tab without a slot falls back to slot 0, Recent.
    return 0;
}

void TabBar::activate_tab(LeftPanelTab tab) {
    // The state changes first, so a handler that asks for active_tab() already gets the new tab.
    set_active_tab(tab);
    if (on_tab_change) {
        auto cb = on_tab_change;
        cb(tab);
    }
}

void TabBar::set_active_tab(LeftPanelTab tab) {
    active_tab_ = tab;
    sync_active_buttons();
    invalidate();
}

void TabBar::sync_active_buttons() {
    // Home lies outside this loop and gets no mark here. set_active ignores an unchanged value, so
    // going from Recent to Git invalidates just those two buttons.
    for (std::size_t i = 0; i < kSlotTab.size(); ++i)
        buttons_[i].set_active(kSlotTab[i] == active_tab_);
}

void TabBar::arrange(const Rect& rect) {
    set_frame(rect);
    const std::int32_t y = rect.y + (kHeight - 24) / 2;
    for (std::size_t i = 0; i < kSlotX.size(); ++i)
        buttons_[i].arrange(rect.is_empty() ? Rect{} : Rect{rect.x + kSlotX[i], y, 24, 24});
    // Home keeps 8 pixels free at the right: in a bar 300 wide it spans 268 to 292. An empty bar
    // gives its buttons empty frames, which they skip when painting.
    buttons_[kHomeSlot].arrange(rect.is_empty() ? Rect{} : Rect{rect.x + rect.w - 32, y, 24, 24});
}

void TabBar::paint(DrawContext& ctx) {
    const Rect f = frame();
    if (f.is_empty()) return;
    ctx.push_clip(f);
    ctx.fill_rect(Rect{f.x, f.y + f.h - 1, f.w, 1}, colors().border);
    for (auto& b : buttons_)
        b.paint(ctx);
    ctx.pop_clip();
    (void)take_damage();
}

void TabBar::register_children() {
    for (auto& b : buttons_)
        register_child(&b);
    for (std::size_t i = 0; i < kSlotTab.size(); ++i)
        buttons_[i].on_click = [this, tab = kSlotTab[i]] { activate_tab(tab); };
    buttons_[kHomeSlot].on_click = [this] {
        if (on_home) {
            auto cb = on_home;
            cb();
        }
    };
}

}  // namespace quarn::app::ui::sidebar
