// The tooltip windows the UI core asks for: small override-redirect pop-ups that never take focus
// and ignore their events, painted through the render thread.

#include "ui/platform/platform_hooks.hpp"
#include "ui/platform/window.hpp"
#include "ui/tooltip.hpp"

namespace quarn::ui::platform {

namespace {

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
        auto& table = callbacks_table();
        if (auto it = table.find(w.view_key()); it != table.end()) it->second.ignores_mouse = true;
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
