#pragma once
// The borderless child window that hosts every floating component that may leave its owner's bounds:
// context menus and submenus, the drop-down list, tips and pickers. The owner registers its
// components as children of the popup's root and keeps the content logic; the popup places itself
// on the screen, attaches to the owner, routes the mouse, closes on Escape and outside presses, and
// keeps a registry of open popups by owner window.
//
// On X11 a popup is an override-redirect window that never takes the keyboard: Escape typed in the
// owner window dismisses the owner's most recently shown open popup instead. A modal popup grabs the
// pointer while shown, so a press in another application dismisses it too.

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "app/widgets/layered_panel.hpp"
#include "app/widgets/theme/style.hpp"
#include "ui/platform/window.hpp"
#include "ui/uicomponent.hpp"

namespace quarn::app::widgets {

class Popup;

class PopupRootPanel : public LayeredPanel {
public:
    ui::EventResult on_mouse_down(const ui::MouseEvent& e) override;
    ui::EventResult on_mouse_up(const ui::MouseEvent& e) override;
    ui::EventResult on_mouse_move(const ui::MouseEvent& e) override;
    ui::EventResult on_mouse_wheel(const ui::WheelEvent& e) override;
    void request_redraw() override;

    // Clears hover, press, drag, focus and damage of the root and every descendant.
    void reset_transient_state();

private:
    friend class Popup;
    Popup* popup_ = nullptr;
};

// The interaction state of `component` and its descendants, cleared (drag-and-drop hover is kept).
void reset_component_transient_state(ui::UIComponent& component);

class Popup {
public:
    Popup();
    ~Popup();
    Popup(const Popup&) = delete;
    Popup& operator=(const Popup&) = delete;

    // Creates the hidden window on first use; later calls do nothing.
    // `background` fills the window under the content.
    void ensure_window(ColorRole background);
    // Places a width × height popup with its top-left corner at (x, y) of the owner's client area,
    // flipped and clamped to stay 4 points inside the screen, and shows it. Nothing without a window
    // or when the owner is gone.
    void show(ui::WindowId owner, std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height);
    void hide();
    // Like hide, but closes the window for good (ensure_window makes a new one).
    void close();
    // The dismiss callback when one is set, else hide.
    void dismiss();
    void set_on_dismiss(std::function<void()> cb);
    void resize(std::uint32_t width, std::uint32_t height);

    bool is_open() const;
    // Screen points, top-left origin.
    bool contains_screen_point(std::int32_t x, std::int32_t y) const;
    // Dismisses when open and the point is outside; true when it did.
    bool hide_if_outside(std::int32_t x, std::int32_t y);
    std::pair<std::int32_t, std::int32_t> window_pos() const;
    void request_repaint();

    PopupRootPanel& root() { return root_; }
    std::optional<ui::platform::Window> window() const { return window_; }
    std::optional<ui::WindowId> window_id() const;
    // The owner of the latest show.
    std::optional<ui::WindowId> owner() const { return owner_; }

    // A modal popup dismisses itself on a press outside its window and makes its owner ignore the
    // mouse while shown. Set before show.
    bool modal = false;

private:
    void on_event(const ui::WindowEvent& event);
    void paint_frame(const ui::platform::PaintRequest& request);
    void release(bool close_window);

    PopupRootPanel root_;
    std::optional<ui::platform::Window> window_;
    std::optional<ui::WindowId> owner_;
    std::function<void()> on_dismiss_;
    ColorRole background_ = &ThemeColors::bg_elevated;
    bool grabbed_ = false;
};

// Top-left of a width × height popup requested at screen (sx, sy) on a screen of `screen` points:
// flipped to end 4 points inside the far edges when it would cross them, then kept at least 4 from
// the near edges.
std::pair<std::int32_t, std::int32_t> place_popup(std::int32_t sx, std::int32_t sy, std::int32_t width,
                                                  std::int32_t height, ui::Size screen);

// Dismisses and closes every popup shown under `window`, until none is left.
void close_popups_parented_to(ui::WindowId window);
void unregister_parented_popup(const Popup* popup);
// Escape typed in `owner`: dismisses its most recently shown open popup; true when there was one.
bool dismiss_latest_popup(ui::WindowId owner);

}  // namespace quarn::app::widgets
