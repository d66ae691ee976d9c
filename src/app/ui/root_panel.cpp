#include "app/ui/root_panel.hpp"

#include "app/ui/post.hpp"
#include "ui/focus_manager.hpp"

namespace quarn::app::ui {

ThemeColors theme_colors_of(const app_state::AppState& s) {
    // The settings file's enumerations and the widget kit's list the same values in the same order.
    return ThemeColors::for_mode(
        static_cast<widgets::ThemeModeConfig>(s.theme_mode),
        static_cast<widgets::WindowThemeConfig>(window_theme_to_config(s.window_theme)));
}

bool apply_theme(WindowId window, const ThemeColors& colors) {
    const auto style = widgets::Style::with_colors(colors);
    // Every window shows the model's one theme: what paints outside a window's scope follows it too.
    widgets::fallback_style_stack().set_base(style);
    return widgets::set_window_style(window, style);
}

RootPanel::RootPanel(WindowId window, const std::string& server_name,
                     std::unique_ptr<content_panel::TerminalArea> terminal, Clock clock)
    : window_(window),
      title_bar_(window, clock),
      content_panel_(window, std::move(terminal), clock),
      server_manager_(),
      server_menu_(window),
      profile_menu_(window) {
    title_bar_.left_menu().set_server_name(server_name);
}

RootPanel::~RootPanel() = default;

std::optional<TimePoint> RootPanel::tick(TimePoint now) {
    const auto due = earliest(title_bar_.tick(now), content_panel_.tick(now));
    return earliest(due, voice_input_dialog_.tick(now));
}

void RootPanel::set_connected(bool connected) {
    title_bar_.set_tabs_shown(connected);
}

void RootPanel::set_left_menu_visible(bool visible) {
    title_bar_.set_left_part_shown(visible);
}

void RootPanel::arrange(const Rect& r) {
    set_frame(r);
    title_bar_.arrange(Rect{r.x, r.y, r.w, title_bar::TitleBar::kHeight});
    content_panel_.arrange(
        Rect{r.x, r.y + title_bar::TitleBar::kHeight, r.w, r.h - title_bar::TitleBar::kHeight});
}

void RootPanel::paint(DrawContext& ctx) {
    const Rect f = frame();
    if (f.w > 0 && f.h > 0) {
        ctx.push_clip(f);
        ctx.fill_rect(f, colors().bg);
        title_bar_.paint(ctx);
        content_panel_.paint(ctx);
        ctx.pop_clip();
    }
    (void)take_damage();
}

void RootPanel::register_children() {
    state().clear_children();
    register_child(&title_bar_);
    register_child(&content_panel_);
    title_bar_.register_children();
    content_panel_.register_children();
}

void RootPanel::handle_event(UIEvent& e) {
    if (holds<model_event::SettingsChanged>(e)) {
        ThemeColors colors;
        colors = theme_colors_of(model());
        // One record changes; the whole tree repaints from it.
        if (apply_theme(window_, colors)) {
            force_invalidate();
            // The dialogs have windows of their own.
            for (UIComponent* dialog :
                 {static_cast<UIComponent*>(&settings_dialog_), static_cast<UIComponent*>(&server_manager_),
                  static_cast<UIComponent*>(&voice_input_dialog_)}) {
                dialog->force_invalidate();
                dialog->request_redraw();
            }
        } else
            invalidate();
        e.consumed = true;
        return;
    }
    for (UIComponent* child : children()) {
        child->handle_event(e);
        if (e.consumed) return;
    }
}

// The root itself captures the pointer while a tab is pressed (so that moves outside the window keep
// arriving): it then routes as usual, where passing the event to the capturing component would loop.
UIComponent* RootPanel::capturing_child() const {
    UIComponent* captured = fw::dragging_component(window_);
    return captured == this ? nullptr : captured;
}

EventResult RootPanel::on_mouse_move(const MouseEvent& e) {
    if (UIComponent* captured = capturing_child()) return captured->on_mouse_move(e);
    UIComponent* target = nullptr;
    for (UIComponent* c : children()) {
        if (c->hit_test(e.x, e.y) && c->usable()) {
            target = c;
            break;
        }
    }
    EventResult result = EventResult::Bubble;
    for (UIComponent* c : children()) {
        if (c == target) {
            if (!c->mouse_over()) {
                c->set_mouse_over(true);
                c->on_mouse_enter();
            }
            result = c->on_mouse_move(e);
            if (result == EventResult::Consume) return result;
        } else if (c->mouse_over()) {
            c->set_mouse_over(false);
            if (c->usable()) c->on_mouse_leave();
        }
    }
    return result == EventResult::Handled ? EventResult::Handled : EventResult::Bubble;
}

EventResult RootPanel::on_mouse_up(const MouseEvent& e) {
    if (UIComponent* captured = capturing_child()) return captured->on_mouse_up(e);
    for (UIComponent* c : children()) {
        if (!c->visible() || !c->frame().contains(e.x, e.y)) continue;
        if (c->on_mouse_up(e) == EventResult::Consume) return EventResult::Consume;
    }
    return EventResult::Bubble;
}

void RootPanel::on_mouse_leave() {
    if (fw::dragging_component(window_)) return;
    for (UIComponent* c : children()) {
        if (!c->mouse_over()) continue;
        c->set_mouse_over(false);
        if (c->usable()) c->on_mouse_leave();
    }
}

void RootPanel::request_redraw() {
    if (redraw_) redraw_();
}

void RootPanel::force_invalidate() {
    UIComponent::force_invalidate();
    request_redraw();
}

}  // namespace quarn::app::ui
