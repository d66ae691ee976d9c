/*
 * Passes the content panel's terminal calls on to one split container that it owns. Nearly all go
 * straight through; send_text also reports whether there was a view to receive the text. The frame
 * is kept both here and in the container, because painting is decided here by visibility and an
 * empty frame.
 */
#include "app/ui/content_panel/container_area.hpp"

#include "app/ui/terminal/terminal_container.hpp"

namespace quarn::app::ui::content_panel {

ContainerArea::ContainerArea(WindowId window)
    : container_(std::make_unique<terminal::TerminalContainer>(window)) {}

// Defined here, where TerminalContainer is complete; the header only declares it, and unique_ptr
// needs the full type to delete it.
ContainerArea::~ContainerArea() = default;

void ContainerArea::build_from_layout(const core::TerminalLayout& layout) {
    container_->build_from_layout(layout);
}

void ContainerArea::clear_layout() {
    container_->clear_kind();
}

void ContainerArea::sync_focus_highlight() {
    container_->sync_focus_highlight();
}

bool ContainerArea::has_focused_view() const {
    return container_->has_focused_view();
}

std::vector<Rect> ContainerArea::cursor_rows() const {
    return container_->cursor_rows();
}

void ContainerArea::invalidate_all() {
    container_->invalidate_all();
}

bool ContainerArea::send_text(const std::string& text) {
    auto* view = container_->active_view();
    // False tells the caller that no view is active and that nothing was sent.
    if (!view) return false;
    container_->send_text(text);
    view->invalidate();
    return true;
}

std::optional<std::chrono::steady_clock::time_point> ContainerArea::poll_selection_autoscroll(
    std::chrono::steady_clock::time_point now) {
    return container_->poll_selection_autoscroll(now);
}

void ContainerArea::send_text_at(std::int32_t x, std::int32_t y, const std::string& text) {
    container_->send_text_at(x, y, text);
}

void ContainerArea::set_active_session_at(std::int32_t x, std::int32_t y) {
    container_->set_active_session_at(x, y);
}

std::optional<core::SessionId> ContainerArea::session_at(std::int32_t x, std::int32_t y) const {
    return container_->session_at(x, y);
}

Color ContainerArea::default_background() const {
    return container_->default_background();
}

void ContainerArea::arrange(const Rect& rect) {
    // Kept here as well, since paint tests this frame: arranging to an empty rectangle is enough
    // to stop the terminal from being painted.
    set_frame(rect);
    container_->arrange(rect);
}

void ContainerArea::paint(DrawContext& ctx) {
    if (visible() && !frame().is_empty()) container_->paint(ctx);
}

void ContainerArea::register_children() {
    // Cleared first, so that registering again does not list the container twice.
    state().clear_children();
    register_child(container_.get());
    container_->register_children();
}

void ContainerArea::focus_terminal() {
    container_->request_focus_active();
}

EventResult ContainerArea::on_mouse_down(const MouseEvent& e) {
    return container_->on_mouse_down(e);
}
EventResult ContainerArea::on_mouse_up(const MouseEvent& e) {
    return container_->on_mouse_up(e);
}
EventResult ContainerArea::on_mouse_move(const MouseEvent& e) {
    return container_->on_mouse_move(e);
}
void ContainerArea::on_mouse_leave() {
    container_->on_mouse_leave();
}
EventResult ContainerArea::on_mouse_wheel(const WheelEvent& e) {
    return container_->on_mouse_wheel(e);
}

}  // namespace quarn::app::ui::content_panel
