#pragma once
// The custom title bar of a remote window: icon and title, and its own close (and minimise and
// maximise) buttons unless the platform's window buttons sit at its left.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/ui/framework.hpp"
#include "app/ui/screen_viewer/remote_style.hpp"

namespace quarn::app::ui::debug::remote {

class RemoteWindow;

class RemoteTitleBar : public UIComponent {
public:
    enum Button : std::uint8_t { Minimize = 0, Maximize = 1, Close = 2, None = 3 };

    RemoteTitleBar(std::string icon_svg, std::string title, RemoteStyle style = {});

    void set_title(std::string title) { title_ = std::move(title); }
    void link(RemoteWindow* window) { window_ = window; }

    Rect close_frame() const;
    Rect maximize_frame() const;
    Rect minimize_frame() const;
    std::optional<Button> btn_at(std::int32_t x, std::int32_t y) const;
    Button hovered_button() const { return hovered_; }
    Button pressed_button() const { return pressed_; }

    Size measure(const Constraints& c) override { return c.clamp(c.max_w, 32); }
    void arrange(const Rect& rect) override;
    void paint(DrawContext& ctx) override;
    bool hit_test(std::int32_t x, std::int32_t y) const override { return frame().contains(x, y); }
    EventResult on_mouse_down(const MouseEvent& e) override;
    EventResult on_mouse_up(const MouseEvent& e) override;
    EventResult on_mouse_move(const MouseEvent& e) override;
    void on_mouse_leave() override;

    // Set directly by the owner.
    bool show_min_max = false;
    // 0: own buttons; 1 or 3: the platform's buttons sit at the left and none of ours is drawn or hit.
    std::uint8_t native_buttons = 0;
    std::function<void()> on_close, on_minimize, on_maximize;

private:
    void paint_button(DrawContext& ctx, Button b);

    std::string icon_;
    std::string title_;
    RemoteStyle style_;
    RemoteWindow* window_ = nullptr;
    Button hovered_ = None;
    Button pressed_ = None;
};

}  // namespace quarn::app::ui::debug::remote
