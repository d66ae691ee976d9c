#pragma once
// The sidebar's debug tab: the screen bar whose display buttons open the host desktop window, and, as
// a stand-in body, the launch selector filled from the tab's launch list, a start button and the
// operations the sidebar calls.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// The framework first: inside quarn::app its headers say `ui::` for the framework.
// clang-format off
#include "app/ui/stand_in_pane.hpp"
#include "app/ui/post.hpp"
// clang-format on

namespace quarn::app::ui::debug {

namespace remote::host {
class HostWindow;
}

inline constexpr std::string_view kNoLaunchConfigs = "No launch configs";

class DebugPanel : public StandInPane {
public:
    DebugPanel();
    ~DebugPanel() override;

    // Asks for the list of screen sources (when the tab becomes visible).
    void refresh_sources() { ++source_refreshes; }
    void set_on_generate(std::function<void()> cb) { on_generate_ = std::move(cb); }
    void generate() {
        if (on_generate_) on_generate_();
    }
    // Follows the tab's debug-running flag.
    void set_running(bool running) { running_ = running; }
    bool running() const { return running_; }
    // The launch names of the active tab, the selected one kept ("No launch configs" when none).
    void set_launches(std::vector<std::string> names, const std::string& selected);
    widgets::SelectDropdown& launch_select() { return launch_select_; }
    widgets::IconButton& start_button() { return start_button_; }

    // Called by the start button: the sidebar starts the selected launch.
    std::function<void()> on_start;
    int source_refreshes = 0;

    // The screen bar: one button per display of the window's server, as (spec, title).
    void set_host_sources(std::vector<std::pair<std::string, std::string>> sources);
    const std::vector<std::pair<std::string, std::string>>& host_sources() const { return host_sources_; }
    widgets::IconButton* host_button(std::size_t i) {
        return i < host_buttons_.size() ? host_buttons_[i].get() : nullptr;
    }
    // A display's button: opens the host window on it, switches the open window to it, or closes the
    // window when it already shows it.
    void host_button_click(const std::string& source);
    // The host desktop window, made on first use.
    remote::host::HostWindow& host_window();
    bool has_host_window() const { return host_window_ != nullptr; }
    // Where the model's requests go (tests record them).
    std::function<void(app_state::UiMessage)> post = [](app_state::UiMessage m) { post_ui(std::move(m)); };

    void register_children() override;
    void handle_event(UIEvent& e) override;
    void arrange(const Rect& rect) override;
    void paint(DrawContext& ctx) override;
    EventResult on_mouse_down(const MouseEvent& e) override;
    EventResult on_mouse_up(const MouseEvent& e) override;

private:
    void follow_tab();
    void follow_sources();
    void on_host_dismiss();
    void set_host_active(const std::string& source, bool active);
    std::optional<std::string> server_id() const;
    std::int32_t bar_height() const { return host_buttons_.empty() ? 0 : 32; }

    widgets::SelectDropdown launch_select_;
    widgets::IconButton start_button_;
    std::function<void()> on_generate_;
    bool running_ = false;
    std::vector<std::pair<std::string, std::string>> host_sources_;
    std::vector<std::unique_ptr<widgets::IconButton>> host_buttons_;
    std::unique_ptr<remote::host::HostWindow> host_window_;
    // The server each shown source was started on, so that it is stopped there.
    std::optional<std::string> host_server_;
};

}  // namespace quarn::app::ui::debug
