#pragma once
// The overlay windows of a region screenshot: one borderless window a display showing its frozen
// image, all driving one Session. At most one session lives; messages of an earlier one are dropped
// by their identity.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Widget headers first: inside quarn::app they say `ui::` for the framework, which the namespace
// quarn::app::ui hides once declared (so the include sorter must leave them here).
// clang-format off
#include "app/widgets/theme/theme.hpp"
// clang-format on

#include "app/ui/screenshot/session.hpp"
#include "core/expected.hpp"
#include "ui/platform/window.hpp"

namespace quarn::app::ui::screenshot {

class ScreenshotManager {
public:
    // `colors` gives the current window theme's colours at each paint.
    explicit ScreenshotManager(std::function<widgets::ThemeColors()> colors);
    ~ScreenshotManager();
    ScreenshotManager(const ScreenshotManager&) = delete;
    ScreenshotManager& operator=(const ScreenshotManager&) = delete;

    // Opens the windows over the snapshots; the new session's identity, or why no window opened.
    expected<std::uint64_t, std::string> open(std::vector<DisplaySnapshot> displays);
    // The live session when `id` names it.
    Session* session(std::uint64_t id);
    void close(std::uint64_t id);
    // The save panel went away without a file: the overlay is usable again.
    void set_saving(std::uint64_t id);
    // While the save panel is up the overlay steps aside.
    void hide_windows(std::uint64_t id);
    const std::vector<quarn::ui::platform::Window>& session_windows() const { return windows_; }

    // A press, key or close request asked for cancel, save or copy.
    std::function<void(std::uint64_t id, Request request)> on_request;

    // One window event of display `index` (exposed for tests); true when handled.
    bool handle_event(std::size_t index, const quarn::ui::WindowEvent& event);

private:
    void show_windows();
    void repaint_all();
    void close_session_windows();
    void emit(Request request);

    std::function<widgets::ThemeColors()> colors_;
    std::unique_ptr<Session> session_;
    std::uint64_t id_ = 0;
    std::uint64_t next_id_ = 1;
    std::vector<quarn::ui::platform::Window> windows_;
    bool pressed_ = false;
};

}  // namespace quarn::app::ui::screenshot
