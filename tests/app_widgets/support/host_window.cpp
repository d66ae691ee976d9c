/*
 * Hosts widgets under test in a real platform window. The constructor builds the window, registers
 * its style and installs two callbacks: one records the root's painting into a frame and submits
 * it, the other unpacks each event and passes it to the root, the component being dragged or the
 * focused one. Both callbacks look the style up by window id, so it is registered before they are
 * installed and dropped just before the window closes. Widgets belong to the test and are attached
 * through add.
 */
#include "app_widgets/support/host_window.hpp"

#include "app/widgets/menu/context_menu.hpp"
#include "app/widgets/theme/style.hpp"
#include "app/widgets/tooltip_host.hpp"
#include "ui/draw_context.hpp"
#include "ui/focus_manager.hpp"
#include "ui/platform/render_thread.hpp"
#include "ui/tooltip.hpp"

namespace quarn::app::widgets::testing {

void HostRoot::paint(ui::DrawContext& ctx) {
    ctx.fill_rect(frame(), colors().bg);
    for (ui::UIComponent* c : children())
        c->paint(ctx);
    // The whole tree has just been painted, so the pending damage is used up; left set, the root
    // would still count as needing a repaint.
    state().damage.reset();
    state().dirty = false;
}

void HostRoot::request_redraw() {
    // The handle is empty until the HostWindow constructor fills it in; a redraw asked for before
    // that does nothing.
    if (window) window->redraw();
}

HostWindow::HostWindow(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h,
                       const ThemeColors& colors) {
    ui::platform::WindowBuilder b;
    b.title = "widgets";
    b.width = w;
    b.height = h;
    b.position = std::make_pair(x, y);
    window = *b.build();
    root.window = window;
    set_window_style(window.id(), Style::with_colors(colors));
    // The root starts at 0,0 and covers the window, so the frames given to add are window
    // coordinates.
    root.arrange(ui::Rect{0, 0, w, h});
    root.propagate_window_id(window.id());
    window.set_on_paint([this](const ui::platform::PaintRequest& r) {
        // Makes this window's style current for the length of the callback; colors() in the root's
        // paint depends on it.
        StyleScope scope(window_style(window.id()));
        auto ctx = ui::DrawContext::begin_recording(r.scale);
        if (!ctx) return;
        root.paint(*ctx);
        // Has the frame rendered before the paint returns, so that a busy render thread cannot
        // drop it.
        ui::platform::FORCE_SYNC_FRAMES = true;
        window.submit_frame(std::move(*ctx).finish_recording(), r.width, r.height);
        ui::platform::FORCE_SYNC_FRAMES = false;
    });
    window.set_on_event([this](const ui::WindowEvent& event) {
        using namespace ui::window_event;
        const ui::WindowId me = window.id();
        StyleScope scope(window_style(me));
        if (const auto* d = std::get_if<MouseDown>(&event)) {
            ++mouse_downs;
            // Runs before the root sees the press; the other way round, a menu opened by this very
            // press would be dismissed at once.
            dismiss_active_menu(d->event.screen_x, d->event.screen_y);
            ui::tooltip::suppress_for_window(me);
            root.on_mouse_down(d->event);
        } else if (const auto* dc = std::get_if<MouseDoubleClick>(&event)) {
            // A double click counts as one more press and reaches widgets as an ordinary mouse
            // down.
            ++mouse_downs;
            root.on_mouse_down(dc->event);
        } else if (const auto* u = std::get_if<MouseUp>(&event)) {
            // While a drag is on, its component gets the moves and the release directly, even with
            // the pointer outside its frame, and tooltips are not updated.
            if (auto* dragged = ui::dragging_component(me)) {
                dragged->on_mouse_up(u->event);
            } else {
                root.on_mouse_up(u->event);
            }
        } else if (const auto* m = std::get_if<MouseMove>(&event)) {
            if (auto* dragged = ui::dragging_component(me)) {
                dragged->on_mouse_move(m->event);
            } else {
                root.on_mouse_move(m->event);
                update_tooltip(root, me, m->event.x, m->event.y);
            }
        } else if (std::holds_alternative<MouseLeave>(event)) {
            ui::tooltip::pointer_left(me);
            root.on_mouse_leave();
        } else if (const auto* w = std::get_if<Wheel>(&event)) {
            root.on_mouse_wheel(w->event);
        } else if (const auto* k = std::get_if<KeyDown>(&event)) {
            root.dispatch_key_to_focused(k->event);
        } else if (const auto* k = std::get_if<KeyUp>(&event)) {
            root.dispatch_key_up_to_focused(k->event);
        } else if (const auto* c = std::get_if<Compose>(&event)) {
            root.dispatch_compose_to_focused(c->event.replaced, c->event.text);
        } else if (const auto* de = std::get_if<DndEnter>(&event)) {
            root.on_dnd_enter(de->info);
        } else if (const auto* dm = std::get_if<DndMove>(&event)) {
            root.on_dnd_move(dm->info);
        } else if (const auto* dd = std::get_if<DndDrop>(&event)) {
            root.on_dnd_drop(dd->info);
        } else if (std::holds_alternative<DndLeave>(event)) {
            root.on_dnd_leave();
        }
        return true;
    });
    window.show();
}

HostWindow::~HostWindow() {
    drop_window_style(window.id());
    window.close();
}

void HostWindow::add(ui::UIComponent& widget, ui::Rect frame) {
    // The root keeps the widget's address, so the widget must stay alive as long as this window
    // can paint or receive events.
    root.register_child(&widget);
    widget.propagate_window_id(window.id());
    widget.register_children();
    widget.arrange(frame);
    window.redraw();
}

}  // namespace quarn::app::widgets::testing
