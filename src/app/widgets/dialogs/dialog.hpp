#pragma once
// The modal dialog window every dialog is built on: centred over its owner and modal to it, moved by
// its header strip, closed by Escape and by the window's close request unless the dialog vetoes it.
// The concrete dialog registers its content as a child of the dialog's root and paints itself.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "app/widgets/layered_panel.hpp"
#include "app/widgets/theme/style.hpp"
#include "ui/key_time.hpp"
#include "ui/platform/window.hpp"
#include "ui/uicomponent.hpp"

namespace quarn::app::widgets {

class Dialog;

// A dialog whose whole body is one component: its size, header strip and the header's one control.
struct BodyLayout {
    std::int32_t width = 0, height = 0;
    std::int32_t header_h = 0;
    ui::Rect header_control;
};

class DialogRootPanel : public LayeredPanel {
public:
    void register_children() override;
    ui::EventResult on_key_down(const ui::KeyEvent& e) override;
    ui::EventResult on_mouse_up(const ui::MouseEvent& e) override;
    ui::EventResult on_mouse_move(const ui::MouseEvent& e) override;
    void on_mouse_leave() override;
    ui::EventResult on_mouse_wheel(const ui::WheelEvent& e) override;
    void request_redraw() override;

private:
    friend class Dialog;
    Dialog* dialog_ = nullptr;
};

class Dialog {
public:
    using Clock = std::chrono::steady_clock;

    Dialog();
    ~Dialog();
    Dialog(const Dialog&) = delete;
    Dialog& operator=(const Dialog&) = delete;

    // Height of the header strip that moves the window.
    void set_header_h(std::int32_t h);
    std::int32_t header_h() const { return header_h_; }
    // Rectangles of controls inside the header strip: presses on them stay presses.
    void set_header_controls(const std::vector<ui::Rect>& rects);
    // `background` is the colour under the content (what shows at rounded corners).
    void ensure_window(ColorRole background);
    // Centres a width × height window over the owner's rectangle (screen points) and shows it modal.
    void show(ui::WindowId owner, std::int32_t owner_x, std::int32_t owner_y, std::int32_t owner_w,
              std::int32_t owner_h, std::int32_t width, std::int32_t height);
    // Shows `body` as the whole dialog over the owner's rectangle: the window, the body registered as
    // the root's child on the first opening, `opening` run, the root laid out. `closing` becomes on_hide.
    void show_body(ui::UIComponent& body, const BodyLayout& layout, ColorRole background,
                   const std::function<void()>& opening, std::function<void()> closing, ui::WindowId owner,
                   std::int32_t owner_x, std::int32_t owner_y, std::int32_t owner_w, std::int32_t owner_h);
    // Releases modality and hides the window, then runs on_hide.
    void hide();
    bool escape_allows_close() const;
    std::optional<ui::platform::Window> window() const { return window_; }
    bool is_open() const;
    void request_repaint();
    DialogRootPanel& root() { return root_; }

    // Set directly by the owner.
    std::function<void()> on_hide;
    std::function<bool()> escape_close_filter;
    std::function<void()> on_double_ctrl;
    // The time source of the Control double tap (tests replace it).
    std::function<Clock::time_point()> clock = [] { return Clock::now(); };

    // Handles one window event as the dialog window does; true when handled.
    bool handle_event(const ui::WindowEvent& event);

private:
    void track_control(const ui::KeyEvent& e, bool down);
    void escape();

    DialogRootPanel root_;
    std::optional<ui::platform::Window> window_;
    std::optional<ui::KeyTime> last_ctrl_release_;
    std::int32_t header_h_ = 0;
    ColorRole background_ = &ThemeColors::bg_elevated;
    ui::WindowId owner_;
    std::vector<ui::Rect> header_controls_;
};

}  // namespace quarn::app::widgets
