#pragma once
// The sidebar's 32-pixel tab bar: five tab buttons (Recent, Explorer, Git, Search, Debug on screen)
// and a Home button at its right end.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "app/ui/framework.hpp"

namespace quarn::app::ui::sidebar {

using app_state::LeftPanelTab;

class TabBarButton : public UIComponent {
public:
    TabBarButton(std::string_view icon_svg, std::string_view tooltip_key);

    void set_active(bool active);
    bool active() const { return active_; }
    std::function<void()> on_click;

    Size measure(const Constraints& c) override { return c.clamp(24, 24); }
    void arrange(const Rect& rect) override { set_frame(rect); }
    void paint(DrawContext& ctx) override;
    void on_mouse_enter() override { set_hovered(true); }
    void on_mouse_leave() override { set_hovered(false); }
    EventResult on_mouse_down(const MouseEvent& e) override;
    EventResult on_mouse_up(const MouseEvent& e) override;
    void on_mouse_click(const MouseEvent& e) override;

private:
    std::string_view icon_;
    bool active_ = false;
};

class TabBar : public UIComponent {
public:
    static constexpr std::int32_t kHeight = 32;
    static constexpr std::size_t kHomeSlot = 5;

    TabBar();

    // set_active_tab, then on_tab_change.
    void activate_tab(LeftPanelTab tab);
    // Marks the tab's button; on_tab_change is not called.
    void set_active_tab(LeftPanelTab tab);
    LeftPanelTab active_tab() const { return active_tab_; }
    void sync_active_buttons();
    TabBarButton& button(std::size_t slot) { return buttons_[slot]; }
    // The button of a tab (slot order: Recent, Explorer, Search, Git, Debug, Home).
    static std::size_t slot_of(LeftPanelTab tab);

    std::function<void(LeftPanelTab)> on_tab_change;
    std::function<void()> on_home;

    Size measure(const Constraints& c) override { return c.clamp(c.max_w, kHeight); }
    void arrange(const Rect& rect) override;
    void paint(DrawContext& ctx) override;
    void register_children() override;

private:
    std::array<TabBarButton, 6> buttons_;
    LeftPanelTab active_tab_ = LeftPanelTab::Recent;
};

}  // namespace quarn::app::ui::sidebar
