#pragma once
// The application's own main loop: wait for window-system events, a wake-up or the earliest deadline
// a tick reported, apply what other threads posted to the UI channel, keep the open windows in step
// with the model, hand the model's UI events to the windows, then paint what is pending, so that a
// frame shows what came in its own turn.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app_state/messages.hpp"
#include "core/expected.hpp"
#include "ui/app.hpp"
#include "ui/platform/window.hpp"

namespace quarn::ui::platform {
class PlatformApp;
}

namespace quarn::app::app_state {
class AppState;
}

namespace quarn::app {

// Turns without a window after which the process ends, one every interval.
inline constexpr std::uint32_t kEmptyTurnsBeforeExit = 60;
inline constexpr std::chrono::milliseconds kEmptyTurnInterval{50};

// The open main windows (their managers), kept out of this header: the window manager's namespace
// would hide the UI framework's `ui::` from the code that includes it.
struct MainWindows;

class MainLoop {
public:
    MainLoop(ui::platform::PlatformApp& platform, ui::Receiver<app_state::AppMessage> receiver);
    ~MainLoop();

    // A new top-level window and its model, appended to the window list.
    // `prepare` runs on the model once the window exists, before the window's first sync.
    quarn::expected<ui::WindowId, std::string> open_window(
        std::optional<std::pair<std::int32_t, std::int32_t>> position,
        const std::function<void(app_state::AppState&, ui::WindowId)>& prepare = {});

    // Runs turns until the loop stops.
    void run();
    // One turn; false once the loop has stopped.
    bool turn();

    std::size_t window_count() const;

    // Runs on every turn right after the UI channel's messages (the screenshot channel's drain).
    std::function<void()> after_messages;

    // Every window's session view state, written now (before the process ends).
    void save_view_states();

private:
    void apply_messages();
    void raise_windows();
    void create_pending_windows();
    void drop_closed_windows();
    void update_titles();
    void tick_windows();
    void deliver_events();

    ui::platform::PlatformApp& platform_;
    ui::Receiver<app_state::AppMessage> receiver_;
    std::unique_ptr<MainWindows> windows_;
    app_state::UiEvents events_;
    std::uint32_t empty_turns_ = 0;
    std::map<ui::WindowId, std::string> titles_;
    bool warned_events_without_windows_ = false;
};

// A session's screen changes repeated for one window collapse to the first.
void deduplicate_events(app_state::UiEvents& events);

}  // namespace quarn::app
