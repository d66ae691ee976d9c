#pragma once
// One main window of the application: the native window, its root panel and the callbacks that tie
// the window's events and the root panel's children to the model. The application shell makes one
// manager per main window, drives its syncs and drops it once its window closed.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "app/input/key_chords.hpp"
#include "app/ui/notification/notifications.hpp"
#include "app/ui/root_panel.hpp"
#include "core/expected.hpp"
#include "ui/event.hpp"
#include "ui/key_time.hpp"
#include "ui/platform/window.hpp"

namespace quarn::app::ui {

namespace platform = ::quarn::ui::platform;

// What the manager asks of its native window. The platform's window stands behind it in the
// application; tests put a recording one in its place.
class NativeWindow {
public:
    virtual ~NativeWindow() = default;
    virtual WindowId id() const = 0;
    virtual std::pair<std::int32_t, std::int32_t> position() const = 0;
    virtual Size size() const = 0;
    virtual float scale() const = 0;
    virtual bool is_maximized() const = 0;
    virtual bool is_fullscreen() const = 0;
    virtual void set_fullscreen(bool on) = 0;
    virtual void show() = 0;
    virtual void hide() = 0;
    virtual void close() = 0;
    virtual void redraw() = 0;
    // Hands the window to the window manager for a move, from the press being handled.
    virtual void start_move(std::int32_t screen_x, std::int32_t screen_y) = 0;
    virtual void perform_caption_action(title_bar::CaptionButtonAction action) = 0;
    virtual void sync_title_bar_height(std::int32_t h) = 0;
    virtual void clear_interactive_regions() = 0;
    virtual void add_interactive_region(Rect r) = 0;
    virtual void submit_frame(std::vector<fw::DrawCommand> commands, std::int32_t w, std::int32_t h) = 0;
};

// The Control double tap that toggles the voice dialog.
class CtrlTap {
public:
    enum class State : std::uint8_t { Idle = 0, Pressed = 1, Released = 2, SecondPress = 3 };
    // Feeds a key; true when this release completes a double tap.
    bool key(const fw::KeyEvent& e, bool down, const fw::KeyTime& now);
    void reset() { state_ = State::Idle; }
    State state() const { return state_; }

private:
    State state_ = State::Idle;
    fw::KeyTime released_at_{};
};

// What the settings dialog opens with: the model's client settings.
settings::SettingsValues settings_values_of(const app_state::AppState& state);

class WindowManager {
public:
    static constexpr std::int32_t kInitialWidth = 1200;
    static constexpr std::int32_t kInitialHeight = 800;
    static constexpr const char* kTitle = "Tavrek Ostrel Terminal";

    // Opens a main window: at (x - 160, y - 16) for a tab dropped at (x, y), else at (100, 100).
    // `on_window` runs once the native window exists, before its views are made: the main loop gives
    // the window its model there.
    static quarn::expected<std::unique_ptr<WindowManager>, std::string> open(
        std::optional<std::pair<std::int32_t, std::int32_t>> drop_point,
        const std::function<void(WindowId)>& on_window = {});
    // Around a given window (tests, and open once its window exists).
    explicit WindowManager(std::unique_ptr<NativeWindow> window, Clock clock = default_clock(),
                           std::unique_ptr<notification::CardHost> cards = nullptr);
    ~WindowManager();
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;

    // Where a window opens for a tab dropped at `drop_point`.
    static std::pair<std::int32_t, std::int32_t> initial_position(
        std::optional<std::pair<std::int32_t, std::int32_t>> drop_point);

    WindowId window_id() const { return window_id_; }
    NativeWindow& window() { return *window_; }
    RootPanel& root() { return *root_; }
    const std::shared_ptr<RootPanel>& root_ptr() const { return root_; }
    CtrlTap& ctrl_tap() { return ctrl_tap_; }

    void initial_sync();
    // Cards for the window's attentions: new ones shown or queued, gone or silenced ones closed.
    void sync_notifications();
    notification::NotificationManager& notifications() { return *notifications_; }
    void sync_interactive_regions();
    // The window's interactive title-bar rectangles, in registration order.
    std::vector<Rect> interactive_regions() const;
    // The main loop's per-turn work: everything in the window that changes with time (the busy pulse,
    // the terminals' selection autoscroll, the status bar's queue, spinners). Returns when the next
    // turn is due for it, if it needs one without an event.
    std::optional<std::chrono::steady_clock::time_point> tick(std::chrono::steady_clock::time_point now);
    // An event of the model for this window.
    void handle_ui_event(const app_state::ModelEvent& event);
    // What the window keeps in step with the model once a turn's events (these) were handled.
    void sync_after_events(const std::vector<const app_state::ModelEvent*>& events);
    // The native window's events; true when handled.
    bool handle_event(const fw::WindowEvent& event);
    // Keys and dropped paths for the focused component or the active terminal.
    bool handle_terminal_input(const fw::WindowEvent& event);
    // What a key binding of the window asks for; false for an action that is not the window's.
    bool run_action(input::Action action);
    // Paints the root into a frame for the window.
    void paint(std::int32_t width, std::int32_t height, float scale);

    // What a point of the window is for the platform: the edge band resizes a window that is
    // neither maximised nor in full screen.
    static constexpr std::int32_t kResizeBand = 4;
    platform::HitTestResult hit_test(std::int32_t x, std::int32_t y) const;

    // Runs the press dismissal chain at a screen point; true when a step consumed the press.
    bool dismiss_transients(std::int32_t screen_x, std::int32_t screen_y);
    // The server menu's header and settings rows: the dialogs filled from the model, over the window.
    void open_server_manager();
    void open_settings_dialog();
    bool server_menu_requested = false;
    bool profile_menu_requested = false;
    std::optional<title_bar::CaptionButtonAction> pending_caption_action;
    bool title_double_click = false;

private:
    void wire_callbacks();
    void sync_tabs_and_flags();
    void on_mouse_down(const MouseEvent& e);
    void on_mouse_up(const MouseEvent& e);
    void on_mouse_move(const MouseEvent& e);
    void record_tab_press(const MouseEvent& e);
    void track_tab_drag(const MouseEvent& e);
    bool end_tab_drag(const MouseEvent& e);
    void clear_all_dock_targets(std::optional<WindowId> except);
    void open_server_menu();
    void open_profile_menu();
    void toggle_voice_dialog();
    // The voice dialog's sends: the active tab's voice context, the kept speech, a polish request.
    std::optional<core::VoiceInputOptimizationContext> voice_context() const;
    void send_voice_transcription(std::vector<float> samples);
    bool send_voice_polish(const std::string& text, const std::string& request_id, std::uint64_t component);
    bool close_requested();
    bool on_title_interactive_part(std::int32_t x, std::int32_t y) const;
    // The chat panel after a turn: the conversation the window watches, and the panel's list and
    // messages asked for again when the active session, its app or the panel's showing changed.
    void sync_chat_panel(const std::vector<const app_state::ModelEvent*>& events);

    std::unique_ptr<NativeWindow> window_;
    std::shared_ptr<RootPanel> root_;
    WindowId window_id_;
    Clock clock_;
    CtrlTap ctrl_tap_;
    std::unique_ptr<notification::NotificationManager> notifications_;
    // The session and conversation whose new messages the server sends this window.
    std::optional<std::pair<core::SessionId, std::string>> watched_conversation_;
};

// Every live main window's root panel, by window (UI thread only).
std::map<WindowId, std::weak_ptr<RootPanel>>& roots_by_window();

// The profile menu's groups for a window: the current server's profiles, then each shared server's,
// filtered to the selected group's server when the window has one.
std::vector<menu::ProfileGroup> build_profile_groups(const app_state::AppState& state, WindowId window);

}  // namespace quarn::app::ui
