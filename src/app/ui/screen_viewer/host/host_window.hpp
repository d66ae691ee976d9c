#pragma once
// The host desktop window: a remote window holding one host panel, with the stream source, full
// screen and the window's size.

#include <memory>
#include <optional>
#include <string>

#include "app/ui/screen_viewer/host/host_panel.hpp"
#include "app/ui/screen_viewer/remote_window.hpp"

namespace quarn::app::ui::debug::remote::host {

class HostWindow {
public:
    HostWindow(ThemeColors colors, std::shared_ptr<StreamAccess> streams);
    HostWindow(const HostWindow&) = delete;
    HostWindow& operator=(const HostWindow&) = delete;

    RemoteWindow& window() { return window_; }
    HostPanel& panel() { return panel_; }

    std::optional<std::string> stream_source() const { return panel_.stream_source(); }
    void set_stream_source(std::optional<std::string> source) { panel_.set_stream_source(std::move(source)); }
    void toggle_fullscreen();
    // The native window left full screen by itself.
    void reset_fullscreen();
    std::pair<std::int32_t, std::int32_t> current_size() const;
    void arrange_tree(std::int32_t w, std::int32_t h);
    void show(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h);
    // Hides the window: the menu closes, held keys and buttons are released, the cursor restored and
    // full screen left; the owner then stops the stream.
    void hide();
    // Focus lost: nothing stays held on the host, and the keyboard is let go.
    void deactivate();
    // Shift+Alt+A: lets the keyboard go to the window manager again, or takes it back.
    void toggle_keyboard_grab();
    // Whether the window holds the keyboard (the window manager's shortcuts then reach the host).
    bool keyboard_grabbed() const { return grabbed_; }

private:
    void grab_keyboard(bool on);

    bool grabbed_ = false;
    bool grab_released_ = false;  // by the toggle, until it is pressed again

    RemoteWindow window_;
    HostPanel panel_;
};

}  // namespace quarn::app::ui::debug::remote::host
