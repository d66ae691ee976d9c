/*
 * Joins the remote window to the host panel and keeps full screen, header height and keyboard grab
 * in step between them. The constructor routes focus changes, the local hotkey, raw keys and the
 * title bar's buttons to the methods below. Losing focus and hiding both pass through
 * deactivate(), so neither leaves input held on the host.
 */
#include "app/ui/screen_viewer/host/host_window.hpp"

#include <SDL.h>

namespace quarn::app::ui::debug::remote::host {

HostWindow::HostWindow(ThemeColors colors, std::shared_ptr<StreamAccess> streams)
    : window_(colors), panel_(std::move(streams), window_.remote_style()) {
    window_.resizable = true;
    window_.native_chrome = 3;
    // No platform buttons stand in the borderless window here: the title bar draws its own.
    panel_.title_bar().show_min_max = true;
    window_.min_width = 800;
    window_.min_height = 600;
    window_.set_title("Host Desktop");
    window_.set_header_h(kHostTitleBarH);
    window_.root().register_child(&panel_);
    panel_.title_bar().link(&window_);
    panel_.on_fullscreen = [this] { toggle_fullscreen(); };
    panel_.on_close = [this] { hide(); };
    panel_.on_minimize = [this] {
        if (auto w = window_.window(); w && w->sdl_window()) SDL_MinimizeWindow(w->sdl_window());
    };
    panel_.on_maximize = [this] {
        if (auto w = window_.window())
            w->perform_caption_action(fw::platform::CaptionButtonAction::ToggleMaximize);
    };
    window_.on_header_double_click = [this] { toggle_fullscreen(); };
    window_.on_focus_lost = [this] { deactivate(); };
    window_.on_focus_gained = [this] { grab_keyboard(!grab_released_); };
    window_.on_local_hotkey = [this] { toggle_keyboard_grab(); };
    // The result is inverted: a key the panel took makes the forwarder return false.
    window_.set_raw_key_forwarder([this](const InputEvent& e) { return !panel_.forward_raw_key(e); });
}

void HostWindow::grab_keyboard(bool on) {
    // While keys go to the host, the window manager's own shortcuts must reach it too.
    grabbed_ = on && panel_.stream_source().has_value();
    if (auto w = window_.window(); w && w->sdl_window())
        SDL_SetWindowKeyboardGrab(w->sdl_window(), grabbed_ ? SDL_TRUE : SDL_FALSE);
}

void HostWindow::toggle_keyboard_grab() {
    // This choice outlives focus changes: after a release by hotkey, regaining focus does not grab
    // again until the hotkey is pressed once more.
    grab_released_ = !grab_released_;
    grab_keyboard(!grab_released_);
}

void HostWindow::toggle_fullscreen() {
    panel_.close_popup();
    const bool on = !panel_.fullscreen();
    panel_.set_fullscreen(on);
    if (auto w = window_.window()) w->set_fullscreen(on);
    // The header height drops to 0 in full screen. The size is read only after the native window
    // was switched, so the layout uses what the window reports then.
    window_.set_header_h(on ? 0 : kHostTitleBarH);
    const auto [w, h] = current_size();
    arrange_tree(w, h);
    window_.request_repaint();
}

void HostWindow::reset_fullscreen() {
    if (!panel_.fullscreen()) return;
    panel_.set_fullscreen(false);
    window_.set_header_h(kHostTitleBarH);
}

std::pair<std::int32_t, std::int32_t> HostWindow::current_size() const {
    if (auto w = window_.window()) {
        const auto s = w->size();
        return {s.w, s.h};
    }
    // Before a native window exists, the minimum size stands in.
    return {800, 600};
}

void HostWindow::arrange_tree(std::int32_t w, std::int32_t h) {
    panel_.arrange(Rect{0, 0, w, h});
    window_.root().arrange(Rect{0, 0, w, h});
}

void HostWindow::show(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
    window_.show(x, y, w, h);
    arrange_tree(w, h);
}

void HostWindow::deactivate() {
    grab_keyboard(false);
    panel_.release_inputs();
    panel_.restore_cursor();
}

void HostWindow::hide() {
    panel_.close_popup();
    deactivate();
    reset_fullscreen();
    window_.hide();
}

}  // namespace quarn::app::ui::debug::remote::host
