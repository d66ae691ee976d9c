/*
 * Runs the overlay windows of one screenshot session and routes their events into it. open builds
 * a window for each snapshot, ties its painting and events to the display's index and shows them
 * together. handle_event turns window coordinates into global ones, feeds the Session and hands
 * any resulting request to on_request through emit. hide_windows and set_saving take the windows
 * away and bring them back with the session kept, while close_session_windows ends both.
 */
#include "app/ui/screenshot/overlay.hpp"

#include <spdlog/spdlog.h>

#include "ui/draw_context.hpp"
#include "ui/platform/screenshot.hpp"

namespace quarn::app::ui::screenshot {

namespace {

using quarn::ui::platform::CursorIcon;

}  // namespace

ScreenshotManager::ScreenshotManager(std::function<widgets::ThemeColors()> colors)
    : colors_(std::move(colors)) {}

// The window callbacks capture this, so the windows are closed before the manager's members go.
ScreenshotManager::~ScreenshotManager() {
    close_session_windows();
}

// Ids start at 1 and only count up, so a late message carrying an earlier id gets null. id_ keeps
// its value after a close, which is why session_ is tested too.
Session* ScreenshotManager::session(std::uint64_t id) {
    return session_ && id == id_ ? session_.get() : nullptr;
}

expected<std::uint64_t, std::string> ScreenshotManager::open(std::vector<DisplaySnapshot> displays) {
    // The earlier session ends first, even when the new list turns out to be empty.
    close_session_windows();
    if (displays.empty()) return unexpected(std::string("No active displays found"));
    session_ = std::make_unique<Session>(std::move(displays));
    id_ = next_id_++;
    const auto& shots = session_->displays();
    for (std::size_t i = 0; i < shots.size(); ++i) {
        quarn::ui::platform::WindowBuilder builder;
        builder.title = "Ostrel Terminal Screenshot";
        builder.style = quarn::ui::platform::WindowStyle::Popup;
        builder.screenshot_overlay = true;
        builder.width = shots[i].width;
        builder.height = shots[i].height;
        auto built = builder.build();
        if (!built) {
            // One failed window undoes the whole session, including the windows already built;
            // none has been shown yet, as showing waits for the end of the loop.
            close_session_windows();
            return unexpected(built.error());
        }
        quarn::ui::platform::Window window = *built;
        // Overlays are placed in global points whatever display the builder started from.
        window.resize(shots[i].x, shots[i].y, shots[i].width, shots[i].height);
        window.set_on_paint([this, i, window](const quarn::ui::platform::PaintRequest& r) mutable {
            // A paint can still arrive once the session is gone, and then there is nothing to draw
            // from.
            if (!session_) return;
            auto ctx = quarn::ui::DrawContext::begin_recording(r.scale);
            if (!ctx) return;
            session_->paint(*ctx, i, colors_());
            window.submit_frame(std::move(*ctx).finish_recording(), r.width, r.height);
        });
        window.set_on_event([this, i](const quarn::ui::WindowEvent& e) { return handle_event(i, e); });
        window.set_cursor(CursorIcon::of(CursorIcon::Kind::Crosshair));
        windows_.push_back(window);
    }
    show_windows();
    return id_;
}

void ScreenshotManager::show_windows() {
    // The focus is noted before the first show(), because showing a window can move it.
    if (!windows_.empty()) quarn::ui::platform::note_keyboard_focus();
    for (auto& w : windows_) {
        w.show();
        w.redraw();
    }
    // Escape, undo and redo reach the overlay whichever window has the focus.
    if (!windows_.empty()) quarn::ui::platform::grab_keyboard(windows_.front().sdl_window());
}

// Also works with nothing open, so open and the destructor call it unconditionally. Clearing
// pressed_ keeps a drag cut short here from carrying over into the next session.
void ScreenshotManager::close_session_windows() {
    if (!windows_.empty()) quarn::ui::platform::release_keyboard();
    for (auto& w : windows_)
        w.close();
    windows_.clear();
    session_.reset();
    pressed_ = false;
}

void ScreenshotManager::close(std::uint64_t id) {
    if (session(id)) close_session_windows();
}

// Clears the session's saving flag and shows the windows again, which also takes back the keyboard
// that hide_windows released.
void ScreenshotManager::set_saving(std::uint64_t id) {
    Session* s = session(id);
    if (!s) return;
    s->set_saving(false);
    show_windows();
}

void ScreenshotManager::hide_windows(std::uint64_t id) {
    if (!session(id)) return;
    quarn::ui::platform::release_keyboard();
    for (auto& w : windows_)
        w.hide();
}

// Redraws every window, not just the one that had the event, since they all show the state of one
// session.
void ScreenshotManager::repaint_all() {
    if (!session_) return;
    const auto cursor =
        CursorIcon::of(session_->crosshair() ? CursorIcon::Kind::Crosshair : CursorIcon::Kind::Arrow);
    for (auto& w : windows_) {
        w.set_cursor(cursor);
        w.redraw();
    }
}

void ScreenshotManager::emit(Request request) {
    if (request == Request::None) return;
    repaint_all();
    // The callback comes last because it may close the session; handle_event touches no session
    // state after emit returns.
    if (on_request) on_request(id_, request);
}

bool ScreenshotManager::handle_event(std::size_t index, const quarn::ui::WindowEvent& event) {
    using namespace quarn::ui::window_event;
    if (!session_ || index >= session_->displays().size()) return false;
    // For a display at x 1920, a press at window x 10 reaches the session as 1930, so a drag can
    // run across displays in one coordinate space.
    const auto& d = session_->displays()[index];
    // Window points to global points.
    const auto gx = [&](std::int32_t x) { return x + d.x; };
    const auto gy = [&](std::int32_t y) { return y + d.y; };
    // A quick second press near the last one comes as a double click only: it is a press all the same.
    const quarn::ui::MouseEvent* press = nullptr;
    if (const auto* down = std::get_if<MouseDown>(&event)) {
        press = &down->event;
    } else if (const auto* twice = std::get_if<MouseDoubleClick>(&event)) {
        press = &twice->event;
    }
    if (press != nullptr) {
        // Other buttons are swallowed without starting a drag.
        if (press->button != quarn::ui::MouseButton::left()) return true;
        pressed_ = true;
        const Request r = session_->mouse_down(gx(press->x), gy(press->y));
        repaint_all();
        emit(r);
    } else if (const auto* move = std::get_if<MouseMove>(&event)) {
        if (pressed_) {
            session_->mouse_drag(gx(move->event.x), gy(move->event.y));
        } else {
            session_->mouse_move(gx(move->event.x), gy(move->event.y));
        }
        repaint_all();
    } else if (const auto* up = std::get_if<MouseUp>(&event)) {
        // A release with no press seen by this session, such as one begun before the overlay
        // opened, is ignored.
        if (!pressed_) return true;
        pressed_ = false;
        session_->mouse_up(gx(up->event.x), gy(up->event.y));
        repaint_all();
    } else if (const auto* key = std::get_if<KeyDown>(&event)) {
        const Request r = session_->key_down(key->event);
        repaint_all();
        emit(r);
    } else if (std::holds_alternative<CloseRequested>(event)) {
        // A close request does not close anything here; it becomes a Cancel for the owner of
        // on_request to act on.
        emit(Request::Cancel);
    }
    return true;
}

}  // namespace quarn::app::ui::screenshot
