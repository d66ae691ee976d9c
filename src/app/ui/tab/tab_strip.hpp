#pragma once
// The row of session tabs in the title bar: pages with two scroll buttons when the tabs do not fit,
// keeps tabs by identity across rebuilds, and keeps the loop awake while a tab is busy. The tab
// launcher (new tab, profile menu) sits beside it.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/ui/tab/tab.hpp"
#include "app/ui/ticking.hpp"
#include "app/widgets/icon_button.hpp"

namespace quarn::app::ui::tab {

class ScrollButton : public UIComponent {
public:
    ScrollButton(bool left) : left_(left) {}
    void set_on_click(std::function<void()> cb) { on_click_ = std::move(cb); }
    bool shown() const { return shown_; }
    void set_shown(bool shown) { shown_ = shown; }

    Size measure(const Constraints&) override { return shown_ ? Size{20, 32} : Size{0, 0}; }
    void arrange(const Rect& rect) override { set_frame(rect); }
    void paint(DrawContext& ctx) override;
    void on_mouse_enter() override { set_hovered(true); }
    void on_mouse_leave() override { set_hovered(false); }
    EventResult on_mouse_up(const MouseEvent& e) override;

private:
    bool left_;
    bool shown_ = false;
    std::function<void()> on_click_;
};

struct PageMetrics {
    std::int32_t visible_width;
    bool right_shown;
    bool left_shown;
};

class TabStrip : public UIComponent, public Ticking {
public:
    explicit TabStrip(WindowId window, Clock clock = default_clock());

    static std::vector<std::int32_t> measure_tab_widths(const std::vector<std::unique_ptr<Tab>>& tabs);
    static std::vector<std::int32_t> tab_starts(const std::vector<std::int32_t>& widths);
    static std::optional<std::size_t> tab_index_at_offset(const std::vector<std::int32_t>& starts,
                                                          std::int32_t x);
    static PageMetrics page_metrics(std::int32_t available, std::int32_t offset, std::int32_t total);

    void set_tabs(const std::vector<TabItem>& items, std::optional<core::SessionId> active);
    void scroll_page(int direction);
    std::vector<Rect> visible_tab_frames() const;

    // Busy pulse: written by the window's tick.
    bool any_busy() const;
    std::optional<TimePoint> busy_start() const { return busy_start_; }
    // Writes the pulse into the busy tabs when 50 ms passed since the last one; whether it did.
    bool tick_busy_pulse(TimePoint now);
    // The pulse, then its next one while a tab is busy.
    std::optional<TimePoint> tick(TimePoint now) override;
    bool busy_wake_running() const { return busy_start_.has_value(); }

    // Drag state, filled and read by the window's event handling.
    std::optional<std::size_t> pressed_index;
    std::optional<std::pair<std::int32_t, std::int32_t>> press_point;
    std::optional<std::size_t> dragged_index;
    std::optional<core::SessionId> dragging_tab_id() const;
    void clear_drag_state();

    const std::vector<std::unique_ptr<Tab>>& tabs() const { return tabs_; }
    std::int32_t scroll_offset() const { return offset_; }
    const std::vector<std::int32_t>& page_stack() const { return pages_; }
    Rect viewport() const { return viewport_; }
    ScrollButton& left_button() { return left_; }
    ScrollButton& right_button() { return right_; }
    const std::optional<core::SessionId>& active() const { return active_; }

    Size measure(const Constraints& c) override { return Size{c.min_w, 32}; }
    void arrange(const Rect& rect) override;
    void paint(DrawContext& ctx) override;
    void register_children() override;

private:
    std::optional<std::size_t> index_of(const std::optional<core::SessionId>& id) const;

    WindowId window_;
    Clock clock_;
    std::vector<std::unique_ptr<Tab>> tabs_;
    std::int32_t offset_ = 0;
    std::vector<std::int32_t> pages_;
    Rect viewport_;
    ScrollButton left_;
    ScrollButton right_;
    std::optional<core::SessionId> active_;
    bool arranged_ = false;
    std::int32_t last_width_ = 0;
    std::optional<TimePoint> busy_start_;
    std::optional<TimePoint> last_pulse_;
};

// The new-tab button and the profile-menu chevron beside the strip.
class TabLauncher : public UIComponent {
public:
    explicit TabLauncher();
    widgets::IconButton& plus() { return plus_; }
    widgets::IconButton& menu() { return menu_; }

    Size measure(const Constraints&) override { return Size{40, 28}; }
    void arrange(const Rect& rect) override;
    void paint(DrawContext& ctx) override;
    void register_children() override;

private:
    widgets::IconButton plus_;
    widgets::IconButton menu_;
};

}  // namespace quarn::app::ui::tab
