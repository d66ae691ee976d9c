#pragma once
// What the iOS simulator and Android device windows share: the phone body's geometry, the frame that
// shows a device's stream inside it and turns the pointer, wheel and keys into touch and key input,
// the panel with its title bar, device dropdown and toolbar, and the window holding that panel.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/ui/screen_viewer/device_dropdown.hpp"
#include "app/ui/screen_viewer/host/host_panel.hpp"
#include "app/ui/screen_viewer/mapping.hpp"
#include "app/ui/screen_viewer/remote_title_bar.hpp"
#include "app/ui/screen_viewer/remote_window.hpp"

namespace quarn::app::ui::debug::remote {

using host::StreamAccess;
using ScreenSize = std::pair<std::uint32_t, std::uint32_t>;

// The body of a phone picture, long side 500 pixels.
std::pair<std::int32_t, std::int32_t> phone_dims(std::uint32_t screen_w, std::uint32_t screen_h,
                                                 bool landscape);
// A phone window's size for a device screen on a display; none without a usable screen size.
std::optional<std::pair<std::int32_t, std::int32_t>> simulator_window_size(std::optional<ScreenSize> screen,
                                                                           std::int32_t display_w,
                                                                           std::int32_t display_h,
                                                                           bool landscape);

// The phone body scaled and centred in a frame.
struct PhoneLayout {
    bool has_screen_size = false;
    float aspect = 0;  // displayed screen width / height
    std::int32_t x = 0, y = 0;
    float scale = 1;
    std::int32_t body_w = 0, body_h = 0;
    bool landscape = false;

    // A body-relative rectangle in window pixels.
    Rect rect(std::int32_t rx, std::int32_t ry, std::int32_t rw, std::int32_t rh) const;
    // The screen inside the bezel, keeping the device's aspect when its size is known.
    Rect screen() const;
};
// `screen_size` is (short side, long side).
PhoneLayout phone_layout(Rect frame, std::optional<ScreenSize> screen_size, bool landscape);
Rect boot_btn_frame(const PhoneLayout& l);
// Text in the current font centred in a rectangle on both axes.
void draw_centered_text(DrawContext& ctx, std::string_view text, Rect rect);

// The phone-shaped picture of one device and its input mapping.
class PhoneFrameBase : public UIComponent {
public:
    using Clock = std::chrono::steady_clock;

    explicit PhoneFrameBase(std::shared_ptr<StreamAccess> streams, RemoteStyle style = {});

    void send_input(std::vector<InputEvent> events);
    std::optional<Rect> video_rect() const;
    const std::optional<std::string>& stream_source() const { return stream_source_; }
    void set_stream_source(std::optional<std::string> source);
    const std::optional<ScreenSize>& screen_size() const { return screen_size_; }
    void set_screen_size(std::optional<ScreenSize> size);
    PhoneLayout layout() const;
    // A device is selected, running, and no boot or shut-down is awaited.
    bool usable() const;
    const TouchState& touch() const { return touch_; }
    StreamAccess& streams() { return *streams_; }

    std::optional<DeviceEntry> selected_device;
    // Why nothing is shown, when the owner knows (no device attached, say): the status line then.
    std::optional<std::string> notice;
    std::function<void()> on_boot;
    bool busy = false;
    bool landscape = false;
    bool boot_hover = false, boot_pressed = false;
    // The time source of the move throttle (tests replace it).
    std::function<Clock::time_point()> clock = [] { return Clock::now(); };

    Size measure(const Constraints& c) override { return c.clamp(c.max_w, c.max_h); }
    void arrange(const Rect& rect) override { set_frame(rect); }
    bool hit_test(std::int32_t x, std::int32_t y) const override { return frame().contains(x, y); }
    void paint(DrawContext& ctx) override;
    EventResult on_mouse_down(const MouseEvent& e) override;
    EventResult on_mouse_up(const MouseEvent& e) override;
    EventResult on_mouse_move(const MouseEvent& e) override;
    void on_mouse_leave() override;
    EventResult on_mouse_wheel(const WheelEvent& e) override;
    EventResult on_key_down(const fw::KeyEvent& e) override;
    EventResult on_key_up(const fw::KeyEvent& e) override;
    EventResult on_compose(std::uint32_t replaced, const std::string& text) override;

protected:
    // Which buttons start a touch, and which touch a button's release ends.
    virtual bool starts_touch(MouseButton b) const = 0;
    virtual TouchState* touch_ended_by(MouseButton b) = 0;
    // The body's corner radius in body units.
    virtual std::int32_t corner_radius() const = 0;
    virtual std::string default_name() const = 0;
    // The status line of a device that shows no picture.
    virtual std::string status_text() const = 0;
    // A running device without a stream source.
    virtual void paint_unsourced(DrawContext& ctx, const PhoneLayout& l, Rect screen) = 0;
    // Drawn last, over the picture too.
    virtual void paint_over(DrawContext&, const PhoneLayout&) {}
    void paint_status(DrawContext& ctx, const PhoneLayout& l, Rect screen, bool boot_button);

    RemoteStyle style_;
    std::shared_ptr<StreamAccess> streams_;
    std::optional<std::string> stream_source_;
    std::optional<ScreenSize> screen_size_;
    MouseThrottle move_throttle_;
    TouchState touch_{0, false};
    TouchState second_touch_{1, false};

private:
    bool any_touch() const { return touch_.touching || second_touch_.touching; }
    bool over_boot(std::int32_t x, std::int32_t y) const;
    EventResult key(const fw::KeyEvent& e, bool pressed);
};

// The content of a phone window: title bar, device dropdown, the stage with the frame, the toolbar.
class PhonePanelBase : public UIComponent {
public:
    PhonePanelBase(PhoneFrameBase& frame, std::string title, std::string icon_svg, RemoteStyle style);

    RemoteTitleBar& title_bar() { return title_bar_; }
    DeviceDropdown& device_dropdown() { return device_dropdown_; }
    PhoneFrameBase& phone_frame() { return *frame_; }
    const std::vector<std::unique_ptr<widgets::IconButton>>& buttons() const { return buttons_; }
    Rect stage_frame() const;

    // The dropdown's selection: the old stream stops, the new one starts.
    void select_device(std::size_t index);
    // The dropdown's entry into the frame, the screen size, the buttons' looks.
    virtual void sync_device_state();
    void fire_orientation_change();
    virtual void toggle_boot() = 0;
    std::optional<std::string> selected_source() const;

    // The main window whose screen server the streams belong to.
    WindowId server = WindowId::none();
    std::size_t selected_index() const { return device_dropdown_.selected(); }
    std::vector<std::optional<std::string>> device_sources;
    std::vector<ScreenSize> device_screen_sizes;
    std::optional<ScreenSize> applied_screen_size;
    bool stream_landscape = false;

    std::function<void()> on_close;
    std::function<void(bool)> on_orientation_change;
    std::function<void()> on_screen_size_change;
    // Where stream intents and device requests go.
    std::function<void(app_state::UiMessage)> post;

    Size measure(const Constraints& c) override { return c.clamp(c.max_w, c.max_h); }
    void arrange(const Rect& rect) override;
    bool hit_test(std::int32_t x, std::int32_t y) const override { return frame().contains(x, y); }
    void paint(DrawContext& ctx) override;
    void register_children() override;
    EventResult on_mouse_down(const MouseEvent& e) override;
    EventResult on_mouse_up(const MouseEvent& e) override;
    EventResult on_mouse_move(const MouseEvent& e) override;
    void on_mouse_leave() override;

protected:
    // Binds the frame (constructed after this base); derived constructors call it.
    void wire();
    widgets::IconButton& add_button(std::string_view svg, std::function<void()> action);
    void request(decltype(app_state::ui_message::DeviceIntent::what) what);
    // Toggles a placeholder entry (one without a source) locally.
    void toggle_placeholder_boot(bool booted);
    void style_power_button(widgets::IconButton& power, bool running);
    std::optional<std::string> stream_server() const;

    RemoteStyle style_;
    PhoneFrameBase* frame_;
    RemoteTitleBar title_bar_;
    DeviceDropdown device_dropdown_;
    std::vector<std::unique_ptr<widgets::IconButton>> buttons_;
};

// A remote window holding one phone panel.
class PhoneWindowBase {
public:
    PhoneWindowBase(ThemeColors colors, PhonePanelBase& panel, std::string title);
    PhoneWindowBase(const PhoneWindowBase&) = delete;
    PhoneWindowBase& operator=(const PhoneWindowBase&) = delete;
    virtual ~PhoneWindowBase() = default;

    RemoteWindow& window() { return window_; }
    virtual std::pair<std::int32_t, std::int32_t> desired_size(bool landscape) const;
    void apply_desired_size();
    std::pair<std::int32_t, std::int32_t> current_size() const;
    void arrange_tree(std::int32_t w, std::int32_t h);
    // The raw key path: with a source a key goes to the device as it is, except a character typed
    // without Control, Alt or Command: that goes on to the frame, which sends its text (a device that
    // taps keys one at a time has no Shift held for the next key).
    bool forward_raw_key(const InputEvent& e);

protected:
    // Binds the panel (constructed after this base); derived constructors call it.
    void wire();
    // The screen size the window is sized for; the entry's by default.
    virtual std::optional<ScreenSize> sizing_screen() const;

    RemoteWindow window_;
    PhonePanelBase& panel_;
    // Usages of the modifiers held now (0xE0-0xE7), as the raw key path saw them.
    std::set<std::uint32_t> held_modifiers_;
};

}  // namespace quarn::app::ui::debug::remote
