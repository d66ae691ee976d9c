#pragma once
// The sidebar's debug tab. Stand-in body: the launch selector filled from the tab's launch list, a
// start button, and the operations the sidebar calls; the remote screen viewer replaces the body, not
// the class.

#include <functional>
#include <string>

#include "app/ui/stand_in_pane.hpp"

namespace quarn::app::ui::debug {

inline constexpr std::string_view kNoLaunchConfigs = "No launch configs";

class DebugPanel : public StandInPane {
public:
    DebugPanel();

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

    void register_children() override;
    void handle_event(UIEvent& e) override;
    void arrange(const Rect& rect) override;
    void paint(DrawContext& ctx) override;
    EventResult on_mouse_down(const MouseEvent& e) override;
    EventResult on_mouse_up(const MouseEvent& e) override;

private:
    void follow_tab();

    widgets::SelectDropdown launch_select_;
    widgets::IconButton start_button_;
    std::function<void()> on_generate_;
    bool running_ = false;
};

}  // namespace quarn::app::ui::debug
