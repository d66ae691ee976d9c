#pragma once
// The host desktop window's content: the title bar, the streamed desktop letterboxed below it, the
// overlays while the stream prepares or the host refuses capture, pointer, wheel and keys turned into
// input for the host, the held keys and buttons, the cursor shown over the video, and the menu.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/ui/screen_viewer/host/fullscreen_button.hpp"
#include "app/ui/screen_viewer/remote_title_bar.hpp"
#include "screen/common/input.hpp"
#include "ui/platform/cursor.hpp"

namespace quarn::app::ui::debug::remote::host {

using quarn::screen::common::InputEvent;

// What the panel reads of its stream and where its input goes. The application's is the model's
// stream registry; tests give their own.
class StreamAccess {
public:
    virtual ~StreamAccess() = default;
    virtual std::optional<std::pair<std::uint32_t, std::uint32_t>> frame_size(
        const std::string& source) const = 0;
    virtual std::optional<app_state::screen::ScreenCursor> cursor(const std::string& source) const = 0;
    virtual bool active(const std::string& source) const = 0;
    virtual bool refused(const std::string& source) const = 0;
    // The platform code the stream reported when it connected; none without a stream.
    virtual std::optional<std::uint8_t> platform(const std::string& source) const = 0;
    // Draws the newest picture; where it went, or none.
    virtual std::optional<Rect> paint_frame(DrawContext& dc, Rect area, const std::string& source) = 0;
    virtual void frame_rendered(const std::string& source) = 0;
    virtual void send_input(const std::string& source, std::vector<InputEvent> events) = 0;
    virtual void set_quality(const std::string& source, std::uint8_t mbps) = 0;
    // The pointer drawn into the picture follows the hand: the stream's cursor moved locally.
    virtual void local_cursor_moved(const std::string& source, std::uint32_t fx, std::uint32_t fy,
                                    std::uint32_t frame_w, std::uint32_t frame_h) = 0;
    // The screen server's last notice about the stream (why its input is dropped, say).
    virtual std::optional<std::string> notice(const std::string&) const { return std::nullopt; }
};
// The model's streams.
std::shared_ptr<StreamAccess> model_stream_access();

// The capture-permission notices: title and three lines.
struct PermissionNotice {
    const char* title;
    std::array<const char*, 3> lines;
};
extern const std::array<PermissionNotice, 3> kPermissionNotices;
// Shown when no picture came in time and capture was not refused: the stream is gone (the screen
// server or its host went away), or it is connected and has sent no picture.
extern const PermissionNotice kServerGoneNotice;
extern const PermissionNotice kNoPictureNotice;
// The notice for a stream's platform code; none leaves the current one.
std::optional<std::uint8_t> notice_for_platform(std::uint8_t code);

inline constexpr std::array<std::uint8_t, 12> kBandwidthChoices = {0,  50, 45, 40, 35, 30,
                                                                   25, 20, 15, 10, 5,  3};
inline constexpr std::int32_t kHostTitleBarH = 32;

class HostPanel : public UIComponent {
public:
    using Clock = std::chrono::steady_clock;

    explicit HostPanel(std::shared_ptr<StreamAccess> streams, RemoteStyle style = {});

    RemoteTitleBar& title_bar() { return title_bar_; }
    FullscreenButton& fullscreen_button() { return fullscreen_button_; }
    const std::optional<std::string>& stream_source() const { return stream_source_; }
    // Another source: held keys and buttons are released on the host first and the preparing timer
    // starts again; the bandwidth cap carries over.
    void set_stream_source(std::optional<std::string> source);
    bool fullscreen() const { return fullscreen_; }
    void set_fullscreen(bool on);
    std::uint8_t bandwidth_mbps() const { return bandwidth_mbps_; }
    std::uint8_t notice_index() const { return notice_index_; }
    const std::set<std::uint32_t>& held_keys() const { return held_keys_; }
    std::uint8_t held_buttons() const { return held_buttons_; }

    Rect screen_frame() const;
    std::optional<Rect> video_rect() const;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> map_point(std::int32_t x, std::int32_t y) const;

    void send_input(std::vector<InputEvent> events);
    void release_inputs();
    void restore_cursor();
    void forward_key_event(const fw::KeyEvent& key, bool pressed);
    // The raw key path: a KeyHid from the remote window; whether it was taken.
    bool forward_raw_key(const InputEvent& e);
    bool update_key_state(std::uint32_t usage, bool pressed);
    void send_key_state(std::vector<InputEvent> extra);
    void show_context_menu(std::int32_t x, std::int32_t y);
    void choose_menu_item(const std::string& id);
    void close_popup();
    const widgets::ContextMenu* context_menu() const { return context_menu_.get(); }

    Size measure(const Constraints& c) override { return c.clamp(c.max_w, c.max_h); }
    void arrange(const Rect& rect) override;
    void paint(DrawContext& ctx) override;
    bool hit_test(std::int32_t x, std::int32_t y) const override { return frame().contains(x, y); }
    void register_children() override;
    EventResult on_mouse_down(const MouseEvent& e) override;
    EventResult on_mouse_up(const MouseEvent& e) override;
    EventResult on_mouse_move(const MouseEvent& e) override;
    void on_mouse_leave() override;
    EventResult on_mouse_wheel(const WheelEvent& e) override;
    EventResult on_key_down(const fw::KeyEvent& e) override;
    EventResult on_key_up(const fw::KeyEvent& e) override;

    std::function<void()> on_fullscreen, on_close, on_minimize, on_maximize;
    // The time source (tests replace it).
    std::function<Clock::time_point()> clock = [] { return Clock::now(); };
    // Applies a cursor; the window layer's by default.
    std::function<void(fw::platform::CursorIcon)> apply_cursor = [](fw::platform::CursorIcon c) {
        fw::platform::set_cursor(c);
    };

private:
    struct VideoCache {
        bool valid = false;
        Rect rect;
        std::uint32_t frame_w = 0, frame_h = 0;
    };
    std::optional<std::pair<std::uint32_t, std::uint32_t>> frame_size() const;
    bool over_fs_button(std::int32_t x, std::int32_t y) const;
    bool over_title_bar(std::int32_t x, std::int32_t y) const;
    void update_cursor(bool in_video);
    void paint_permission_state(DrawContext& ctx, Rect rect);
    // A notice in the middle of the screen area under its icon.
    void paint_notice(DrawContext& ctx, Rect rect, const PermissionNotice& notice, std::string_view icon);
    // The notice area: one line along the bottom of the picture.
    void paint_notice_line(DrawContext& ctx, Rect screen, const std::string& text);
    void send_chord(const std::vector<fw::KeyCode>& keys);

    RemoteStyle style_;
    std::shared_ptr<StreamAccess> streams_;
    RemoteTitleBar title_bar_;
    FullscreenButton fullscreen_button_;
    std::optional<std::string> stream_source_;
    std::set<std::uint32_t> held_keys_;
    struct AppliedCursor {
        bool in_video = false;
        fw::platform::CursorIcon icon;
        std::uint64_t shape_generation = 0;
        bool operator==(const AppliedCursor&) const = default;
    };
    std::optional<AppliedCursor> applied_cursor_;
    float wheel_carry_x_ = 0, wheel_carry_y_ = 0;
    std::pair<std::int32_t, std::int32_t> last_pointer_{0, 0};
    std::unique_ptr<widgets::ContextMenu> context_menu_;
    std::array<std::optional<Clock::time_point>, 4> click_times_{};
    std::optional<Clock::time_point> preparing_since_;
    VideoCache video_cache_;
    std::uint8_t cursor_known_ = 2;
    bool cursor_visible_ = false;
    std::uint8_t notice_index_ = 1;  // the Linux notice until the stream says otherwise
    bool stream_seen_active_ = false;
    std::uint8_t held_buttons_ = 0;
    bool pointer_inside_ = false, cursor_dirty_ = false;
    bool fullscreen_ = false;
    std::uint8_t bandwidth_mbps_ = 0;
};

}  // namespace quarn::app::ui::debug::remote::host
