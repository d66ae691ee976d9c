// The tooltip windows the UI core asks for: small override-redirect pop-ups that never take focus
// and let the pointer through to what lies beneath, painted through the render thread.

#include "ui/platform/platform_hooks.hpp"
#include "ui/platform/window.hpp"
#include "ui/tooltip.hpp"

// Xlib and its shape extension come last: their macros (None, Bool, Status) clash with names above.
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

namespace quarn::ui::platform {

namespace {

// Pointer input passes to whatever lies beneath the window: an empty input shape, so that the X server
// never routes a press to it. Where the server cannot shape input, the window's own pointer events are
// dropped instead.
void let_pointer_through(const Window& w) {
    auto& table = callbacks_table();
    if (auto it = table.find(w.view_key()); it != table.end()) it->second.ignores_mouse = true;
    Display* d = ui_display();
    if (!d || w.render_handle() == 0) return;
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    // Input shapes came with version 1.1 of the extension.
    if (!XShapeQueryExtension(d, &event_base, &error_base) || !XShapeQueryVersion(d, &major, &minor) ||
        (major == 1 && minor < 1))
        return;
    XShapeCombineRectangles(d, static_cast<::Window>(w.render_handle()), ShapeInput, 0, 0, nullptr, 0,
                            ShapeSet, Unsorted);
    XFlush(d);
}

class SdlTooltipWindows final : public quarn::ui::TooltipWindows {
public:
    bool window_alive(WindowId id) override {
        auto w = Window::by_id(id);
        return w && !w->is_destroyed();
    }

    std::optional<WindowId> create_tooltip_window(WindowId owner, quarn::ui::TooltipPaint paint) override {
        (void)owner;
        WindowBuilder b;
        b.style = WindowStyle::Popup;
        b.width = 60;
        b.height = 24;
        b.has_shadow = true;
        auto built = b.build();
        if (!built) return std::nullopt;
        Window w = *built;
        const WindowId id = w.id();
        // Looked up by id at paint time: the callback must not keep the window alive.
        w.set_on_paint([id, paint = std::move(paint)](const PaintRequest& req) {
            auto frame = paint(req.width, req.height, req.scale);
            if (!frame) return;
            if (auto win = Window::by_id(id)) win->submit_frame(std::move(*frame), req.width, req.height);
        });
        // A press where a tooltip floats belongs to what lies beneath it.
        let_pointer_through(w);
        return id;
    }

    bool is_shown(WindowId id) override {
        auto w = Window::by_id(id);
        return w && w->is_shown();
    }
    void set_frame(WindowId id, const Rect& frame) override {
        if (auto w = Window::by_id(id)) w->resize(frame.x, frame.y, frame.w, frame.h);
    }
    void show(WindowId id) override {
        if (auto w = Window::by_id(id)) w->show();
    }
    void hide(WindowId id) override {
        if (auto w = Window::by_id(id)) w->hide();
    }
    void redraw(WindowId id) override {
        if (auto w = Window::by_id(id)) w->redraw();
    }
    void close(WindowId id) override {
        if (auto w = Window::by_id(id)) w->close();
    }
    std::pair<std::int32_t, std::int32_t> client_to_screen(WindowId owner, std::int32_t x,
                                                           std::int32_t y) override {
        auto w = Window::by_id(owner);
        return w ? w->client_to_screen(x, y) : std::make_pair(x, y);
    }
    Size screen_size(WindowId owner) override {
        auto w = Window::by_id(owner);
        return w ? w->screen_size() : Size{0, 0};
    }
};

}  // namespace

void install_tooltip_windows() {
    quarn::ui::set_tooltip_windows(std::make_shared<SdlTooltipWindows>());
}

}  // namespace quarn::ui::platform
