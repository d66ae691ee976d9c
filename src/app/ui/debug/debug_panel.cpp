#include "app/ui/debug/debug_panel.hpp"

#include "app/ui/post.hpp"

namespace quarn::app::ui::debug {

namespace {

constexpr std::string_view kPlayIcon =
    R"(<svg viewBox="0 0 16 16"><path d="M4.5 3v10l8-5z" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linejoin="round"/></svg>)";

}  // namespace

DebugPanel::DebugPanel()
    : StandInPane("Debug"),
      launch_select_("", {std::string(kNoLaunchConfigs)}, 0),
      start_button_(kPlayIcon, 14) {}

void DebugPanel::set_launches(std::vector<std::string> names, const std::string& selected) {
    if (names.empty()) names.emplace_back(kNoLaunchConfigs);
    // Without a recorded choice the first launch is chosen.
    const std::string preferred = selected.empty() ? names.front() : selected;
    launch_select_.set_options_preserving_selection(std::move(names), preferred);
    invalidate();
}

void DebugPanel::follow_tab() {
    const WindowId window = state().window_id;
    const auto* w = window == WindowId::none() ? nullptr : ui::model().find_window(window);
    const auto* tab = w ? w->active_tab_info() : nullptr;
    std::vector<std::string> names;
    if (tab)
        for (const auto& launch : tab->debug_launches)
            names.push_back(launch.name);
    set_launches(std::move(names), tab ? tab->debug_selected_launch.value_or(std::string()) : std::string());
    set_running(tab && tab->debug_running);
}

void DebugPanel::register_children() {
    register_child(&launch_select_);
    register_child(&start_button_);
    launch_select_.register_children();
    start_button_.set_click_callback([this] {
        if (on_start) on_start();
    });
}

void DebugPanel::handle_event(UIEvent& e) {
    if (holds<model_event::DebugPanelChanged>(e.what) || holds<model_event::ActiveSessionChanged>(e.what))
        follow_tab();
    UIComponent::handle_event(e);
}

void DebugPanel::arrange(const Rect& rect) {
    set_frame(rect);
    if (rect.is_empty()) {
        launch_select_.arrange(Rect{});
        start_button_.arrange(Rect{});
        return;
    }
    launch_select_.arrange(Rect{rect.x + 8, rect.y + 8, std::max(rect.w - 48, 0), 24});
    start_button_.arrange(Rect{rect.x + rect.w - 34, rect.y + 9, 22, 22});
}

void DebugPanel::paint(DrawContext& ctx) {
    StandInPane::paint(ctx);
    if (!visible() || frame().is_empty()) return;
    ctx.push_clip(frame());
    launch_select_.paint(ctx);
    start_button_.paint(ctx);
    ctx.pop_clip();
}

EventResult DebugPanel::on_mouse_down(const MouseEvent& e) {
    const auto r = UIComponent::on_mouse_down(e);
    return r == EventResult::Bubble ? EventResult::Consume : r;
}

EventResult DebugPanel::on_mouse_up(const MouseEvent& e) {
    const auto r = UIComponent::on_mouse_up(e);
    return r == EventResult::Bubble ? EventResult::Consume : r;
}

}  // namespace quarn::app::ui::debug
