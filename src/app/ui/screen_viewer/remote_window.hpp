#pragma once
// The borderless window every remote screen is shown in: its own component tree under a custom title
// bar, moved by its header and resized at its edges by the window manager, optionally forwarding raw
// key strokes to the remote machine. The native window exists only while shown.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/ui/framework.hpp"
#include "app/ui/screen_viewer/remote_style.hpp"
#include "app/widgets/layered_panel.hpp"
#include "screen/common/input.hpp"

namespace quarn::app::ui::debug::remote {

using quarn::screen::common::InputEvent;

inline constexpr std::uint8_t kEdgeLeft = 1, kEdgeRight = 2, kEdgeTop = 4, kEdgeBottom = 8;
inline constexpr std::int32_t kEdgeBand = 6;
inline constexpr std::int32_t kDefaultHeaderH = 40;

// The edges of a w × h window a point lies on; left wins over right and top over bottom.
std::uint8_t edge_mask(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h);
// What the window layer's hit test answers for an edge mask (a resize edge or corner, else content).
fw::platform::HitTestResult edge_hit(std::uint8_t mask);
// The size a resize to w × h must be corrected to; none when it already satisfies the minimum.
std::optional<std::pair<std::int32_t, std::int32_t>> corrected_size(std::int32_t w, std::int32_t h,
                                                                    std::int32_t min_w, std::int32_t min_h);
// Shift+Alt+A without Control or Meta: the application's screenshot key, never sent to the host.
bool is_local_screenshot_hotkey(fw::KeyCode key, fw::Modifiers modifiers);

class RemoteWindow;

class RemoteWindowRootPanel : public widgets::LayeredPanel {
public:
    void register_children() override;
    EventResult on_mouse_up(const MouseEvent& e) override;
    EventResult on_mouse_move(const MouseEvent& e) override;
    void on_mouse_leave() override;
    EventResult on_mouse_wheel(const WheelEvent& e) override;
    void request_redraw() override;

private:
    friend class RemoteWindow;
    RemoteWindow* window_ = nullptr;
};

class RemoteWindow {
public:
    explicit RemoteWindow(ThemeColors colors);
    // Closes the native window without calling on_dismiss.
    ~RemoteWindow();
    RemoteWindow(const RemoteWindow&) = delete;
    RemoteWindow& operator=(const RemoteWindow&) = delete;

    // The window's own record: its parts read it through `remote_style()` at paint.
    void set_style(const widgets::Style& style);
    const widgets::Style& style() const { return style_; }
    RemoteStyle remote_style() const { return RemoteStyle(style_); }
    void set_title(std::string title);
    void set_header_h(std::int32_t h);
    std::int32_t header_h() const { return header_h_; }
    void set_immediate_render(bool on);
    // Receives KeyHid events of raw keys; answers whether the key also continues to the window.
    void set_raw_key_forwarder(std::function<bool(const InputEvent&)> forwarder) {
        forwarder_ = std::move(forwarder);
    }

    void ensure_window();
    // Places and shows the window at a screen rectangle.
    void show(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h);
    void hide();
    std::optional<fw::platform::Window> window() const { return window_; }
    bool is_open() const;
    void request_repaint();
    void add_interactive_region(Rect r);
    void clear_interactive_regions();
    RemoteWindowRootPanel& root() { return root_; }

    // Handles one native event as the window does; true when handled.
    bool handle_event(const fw::WindowEvent& event);
    // The raw key hook: whether the key continues to the window's normal handling.
    bool handle_raw_key(const fw::platform::RawKeyEvent& key);

    const std::vector<Rect>& interactive_regions() const { return regions_; }

    // Set directly by the owner after construction.
    bool resizable = false;
    std::uint8_t native_chrome = 1;
    std::int32_t min_width = 0, min_height = 0;

    std::function<void()> on_dismiss;
    std::function<void()> on_header_double_click;
    std::function<void()> on_zoom_pressed;
    std::function<void()> on_focus_lost;
    std::function<void()> on_focus_gained;
    // The screenshot key (Shift+Alt+A) was pressed in the window; it never reaches the host.
    std::function<void()> on_local_hotkey;

private:
    bool can_resize() const;
    void close_native();

    RemoteWindowRootPanel root_;
    std::optional<fw::platform::Window> window_;
    widgets::Style style_;
    std::string title_;
    std::int32_t header_h_ = 0;
    bool immediate_render_ = false;
    bool correcting_size_ = false;
    std::function<bool(const InputEvent&)> forwarder_;
    std::vector<Rect> regions_;  // the header's controls
};

}  // namespace quarn::app::ui::debug::remote
