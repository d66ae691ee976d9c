#include "app/ui/sidebar/left_panel.hpp"

#include "app/ui/post.hpp"

namespace quarn::app::ui::sidebar {

LeftPanel::LeftPanel() = default;

std::optional<FileDragInfo> LeftPanel::take_pending_file_drag() {
    if (pending_drag) return std::exchange(pending_drag, std::nullopt);
    return file_list_.take_pending_drag();
}

void LeftPanel::register_children() {
    register_child(&file_list_.breadcrumbs());
    register_child(&file_list_);
    file_list_.register_children();
    file_list_.on_open_file = [this](const std::string& path) {
        if (on_open_file) on_open_file(path);
    };
    auto& crumbs = file_list_.breadcrumbs();
    crumbs.on_navigate = [this](const std::string& path) {
        const auto window = state().window_id;
        if (window.is_none() || !ui::model().find_window(window)) return;
        if (const auto session = ui::model().active_session_id_for_window(window))
            post_ui(app_state::ui_message::NavigateExplorer{*session, path});
    };
    crumbs.on_nail_toggle = [this](bool pinned) {
        if (pinned) {
            file_list_.enter_nail_mode(file_list_.current_path());
        } else {
            file_list_.exit_nail_mode();
        }
        file_list_.sync_nail_state_to_tab();
        file_list_.breadcrumbs().set_path(pinned ? file_list_.nailed_root() : file_list_.current_path());
    };
}

void LeftPanel::arrange(const Rect& rect) {
    set_frame(rect);
    const std::int32_t crumb = std::min(kBreadcrumbHeight, rect.h);
    file_list_.breadcrumbs().arrange(Rect{rect.x, rect.y, rect.w, crumb});
    file_list_.arrange(Rect{rect.x, rect.y + crumb, rect.w, rect.h - crumb});
}

void LeftPanel::paint(DrawContext& ctx) {
    const Rect f = frame();
    if (f.w <= 0 || f.h <= 0) return;
    ctx.fill_rect(f, colors().bg_secondary);
    file_list_.breadcrumbs().paint(ctx);
    file_list_.paint(ctx);
    (void)take_damage();
}

EventResult LeftPanel::on_mouse_down(const MouseEvent& e) {
    const auto r = UIComponent::on_mouse_down(e);
    return r == EventResult::Bubble ? EventResult::Consume : r;
}

EventResult LeftPanel::on_mouse_up(const MouseEvent& e) {
    const auto r = UIComponent::on_mouse_up(e);
    return r == EventResult::Bubble ? EventResult::Consume : r;
}

}  // namespace quarn::app::ui::sidebar
