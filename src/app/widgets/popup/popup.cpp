/*
 * Hosts floating content in its own platform window, from lazy creation through showing, painting
 * and input to hiding or closing. ensure_window must run before show, which places the window,
 * attaches it to an owner and records the popup in a process-wide registry. Window events enter
 * through on_event and go to the root panel, which picks the child to receive them. Escape and
 * outside presses end in dismiss, which runs the callback or hides. Hiding, closing and
 * destruction first leave the registry, then share release to undo the interaction state, modality
 * and grab.
 */
#include "app/widgets/popup/popup.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "app/widgets/paint_util.hpp"
#include "ui/draw_context.hpp"
#include "ui/focus_manager.hpp"
#include "ui/platform/app.hpp"

namespace quarn::app::widgets {

namespace {

// Popups by the owner window of their latest show, in show order.
struct Registry {
    // Guards entries. It is not recursive, so it must be released before dismiss runs: hide locks
    // it again through unregister_parented_popup.
    std::mutex mutex;
    std::vector<std::pair<const Popup*, ui::WindowId>> entries;
};

Registry& registry() {
    static auto* r = new Registry();  // never destroyed: popups may outlive static teardown
    return *r;
}

// Erasing before appending leaves one entry per popup and moves a popup shown again to the end,
// which dismiss_latest_popup relies on.
void register_parented(const Popup* popup, ui::WindowId owner) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    std::erase_if(r.entries, [&](const auto& e) { return e.first == popup; });
    r.entries.emplace_back(popup, owner);
}

// Runs on each successful show but installs the hook once per thread. The hook forwards to
// dismiss_latest_popup and returns whether a popup was dismissed.
void install_escape_hook() {
    thread_local bool installed = false;
    if (installed) return;
    installed = true;
    ui::platform::set_escape_hook([](ui::WindowId owner) { return dismiss_latest_popup(owner); });
}

bool is_usable(const ui::UIComponent& c) {
    return c.visible() && c.enabled();
}

}  // namespace

// ---- Root panel ------------------------------------------------------------------------------------

ui::EventResult PopupRootPanel::on_mouse_down(const ui::MouseEvent& e) {
    if (!is_usable(*this)) return ui::EventResult::Bubble;
    for (ui::UIComponent* c : children()) {
        if (!c->hit_test(e.x, e.y) || !c->enabled()) continue;
        // Only Consume ends the search; a child that answers Handled still lets later children
        // under the point see the press.
        if (c->on_mouse_down(e) == ui::EventResult::Consume) return ui::EventResult::Consume;
    }
    return ui::EventResult::Bubble;
}

ui::EventResult PopupRootPanel::on_mouse_up(const ui::MouseEvent& e) {
    if (!is_usable(*this)) return ui::EventResult::Bubble;
    // A dragged child gets the release wherever the pointer is, so a drag that ends outside its
    // bounds can still finish.
    for (ui::UIComponent* c : children()) {
        if (c->dragged()) return c->on_mouse_up(e);
    }
    for (ui::UIComponent* c : children()) {
        if (!c->hit_test(e.x, e.y) || !c->enabled()) continue;
        if (c->on_mouse_up(e) == ui::EventResult::Consume) return ui::EventResult::Consume;
    }
    return ui::EventResult::Bubble;
}

ui::EventResult PopupRootPanel::on_mouse_move(const ui::MouseEvent& e) {
    if (!is_usable(*this)) return ui::EventResult::Bubble;
    const auto kids = children();
    for (ui::UIComponent* c : kids) {
        if (c->dragged()) return c->on_mouse_move(e);
    }
    // The first usable child under the pointer, in child order, is the only one that can be
    // entered or moved over.
    ui::UIComponent* hit = nullptr;
    for (ui::UIComponent* c : kids) {
        if (is_usable(*c) && c->hit_test(e.x, e.y)) {
            hit = c;
            break;
        }
    }
    bool answered = false;
    for (ui::UIComponent* c : kids) {
        if (c == hit) {
            if (c->set_mouse_over(true)) c->on_mouse_enter();
            const auto r = c->on_mouse_move(e);
            if (r == ui::EventResult::Consume) return r;
            if (r != ui::EventResult::Bubble) answered = true;
        } else if (c->mouse_over()) {
            c->set_mouse_over(false);
            // A child that was hidden or disabled under the pointer loses its mouse-over flag
            // without getting a leave call.
            if (is_usable(*c)) c->on_mouse_leave();
        }
    }
    return answered ? ui::EventResult::Handled : ui::EventResult::Bubble;
}

// Offers the wheel to every usable child under the pointer and ignores their answers; a usable
// root consumes the event even over empty space.
ui::EventResult PopupRootPanel::on_mouse_wheel(const ui::WheelEvent& e) {
    if (!is_usable(*this)) return ui::EventResult::Bubble;
    for (ui::UIComponent* c : children()) {
        if (is_usable(*c) && c->hit_test(e.x, e.y)) c->on_mouse_wheel(e);
    }
    return ui::EventResult::Consume;
}

void PopupRootPanel::request_redraw() {
    if (popup_ != nullptr) popup_->request_repaint();
}

void PopupRootPanel::reset_transient_state() {
    reset_component_transient_state(*this);
}

// Recurses through the whole tree. release runs it on each hide or close, so content shown again
// does not start with an old hover, press or focus.
void reset_component_transient_state(ui::UIComponent& component) {
    auto& s = component.state();
    s.hovered = false;
    s.mouse_over = false;
    s.pressed = false;
    if (s.dragged) {
        s.dragged = false;
        ui::clear_dragging_component_if(s.window_id, &component);
    }
    s.focused = false;
    s.pressed_button = ui::MouseButton::none();
    s.damage.reset();
    s.dirty = false;
    for (ui::UIComponent* c : component.children())
        reset_component_transient_state(*c);
}

// ---- Popup -----------------------------------------------------------------------------------------

Popup::Popup() {
    root_.popup_ = this;
}

// The registry holds raw pointers, so the popup leaves it before its window and members go away.
Popup::~Popup() {
    unregister_parented_popup(this);
    release(true);
}

std::optional<ui::WindowId> Popup::window_id() const {
    if (!window_) return std::nullopt;
    return window_->id();
}

// The background role is stored even when the window already exists, so a later call can change
// the fill without creating a new window.
void Popup::ensure_window(ColorRole background) {
    background_ = background;
    if (window_) return;
    root_.popup_ = this;
    ui::platform::WindowBuilder builder;
    builder.title = "";
    builder.style = ui::platform::WindowStyle::Popup;
    // A provisional size; show sets the real position and size before the window becomes visible.
    builder.width = 100;
    builder.height = 100;
    builder.has_shadow = true;
    auto built = builder.build();
    if (!built) {
        spdlog::critical("[popup] failed to create popup window: {}", built.error());
        std::abort();
    }
    window_ = *built;
    root_.propagate_window_id(window_->id());
    // Both handlers capture this, so the popup must keep its address while the window exists; the
    // destructor closes the window.
    window_->set_on_paint([this](const ui::platform::PaintRequest& r) { paint_frame(r); });
    window_->set_on_event([this](const ui::WindowEvent& e) {
        on_event(e);
        return !std::holds_alternative<ui::window_event::CloseRequested>(e) &&
               !std::holds_alternative<ui::window_event::Resize>(e);
    });
}

void Popup::paint_frame(const ui::platform::PaintRequest& r) {
    if (r.width <= 0 || r.height <= 0 || !window_) return;
    auto ctx = ui::DrawContext::begin_recording(r.scale);
    if (!ctx) return;
    // Until the first show there is no owner, so the fallback style applies. The scope must
    // precede the fill and the root's paint. background_ is a pointer to a colour member, looked
    // up again on each paint, so a changed theme shows at the next one.
    StyleScope scope(owner_ ? window_style(*owner_) : fallback_style_stack());
    // Without a compositor the window cannot be shaped: it is square and painted edge to edge.
    ctx->fill_rect(ui::Rect{0, 0, r.width, r.height}, colors().*background_);
    root_.paint(*ctx);
    window_->submit_frame(std::move(*ctx).finish_recording(), r.width, r.height);
}

void Popup::on_event(const ui::WindowEvent& event) {
    using namespace ui::window_event;
    StyleScope scope(owner_ ? window_style(*owner_) : fallback_style_stack());
    // SDL may still hand over a press that arrived while the popup was closing.
    const bool open = is_open();
    // A quick second press near the last one comes as a double click only: it is a press all the same
    // (a menu shown right after a choice would otherwise let its first click pass).
    const ui::MouseEvent* press = nullptr;
    if (const auto* d = std::get_if<MouseDown>(&event)) {
        press = &d->event;
    } else if (const auto* dc = std::get_if<MouseDoubleClick>(&event)) {
        press = &dc->event;
    }
    if (press != nullptr) {
        if (!open) return;
        // is_open returned true above, so window_ holds a window here.
        const ui::Size size = window_->size();
        const auto& e = *press;
        // Event coordinates are relative to the window, and the far edges are exclusive: in a
        // window 200 wide, x = 199 is inside and x = 200 dismisses. The dismissing press is not
        // passed on to the content.
        if (modal && (e.x < 0 || e.y < 0 || e.x >= size.w || e.y >= size.h)) {
            dismiss();
            return;
        }
        root_.on_mouse_down(e);
    } else if (const auto* u = std::get_if<MouseUp>(&event)) {
        if (open && u->event.button == ui::MouseButton::left()) root_.on_mouse_up(u->event);
    } else if (const auto* m = std::get_if<MouseMove>(&event)) {
        if (open) root_.on_mouse_move(m->event);
    } else if (std::holds_alternative<MouseLeave>(event)) {
        // The qualified call runs the base class version directly and bypasses virtual overrides.
        root_.UIComponent::on_mouse_leave();
    } else if (const auto* w = std::get_if<Wheel>(&event)) {
        if (open) root_.on_mouse_wheel(w->event);
    } else if (const auto* k = std::get_if<KeyDown>(&event)) {
        // Escape is taken here and does not reach the focused component; other keys do.
        if (k->event.key == ui::KeyCode::of(ui::Key::Escape)) {
            dismiss();
        } else {
            root_.dispatch_key_to_focused(k->event);
        }
    } else if (const auto* k = std::get_if<KeyUp>(&event)) {
        root_.dispatch_key_up_to_focused(k->event);
    }
}

// On a screen 1920 wide, a popup 200 wide asked for at 1900 would end at 2100, so it moves to 1920
// - 200 - 4 = 1716. One 2000 wide gets -84, which the final max raises to 4: its left edge stays
// visible and the right side runs off the screen.
std::pair<std::int32_t, std::int32_t> place_popup(std::int32_t sx, std::int32_t sy, std::int32_t width,
                                                  std::int32_t height, ui::Size screen) {
    if (sx + width > screen.w) sx = screen.w - width - 4;
    if (sy + height > screen.h) sy = screen.h - height - 4;
    return {std::max(sx, 4), std::max(sy, 4)};
}

// Either early return leaves the previous owner and registry entry unchanged. Position, size and
// owner are set before the window is shown, so it does not first appear at its old place.
void Popup::show(ui::WindowId owner, std::int32_t x, std::int32_t y, std::uint32_t width,
                 std::uint32_t height) {
    if (!window_) return;
    auto owner_window = ui::platform::Window::by_id(owner);
    if (!owner_window) return;
    install_escape_hook();
    const auto [ox, oy] = owner_window->client_to_screen(x, y);
    const auto w = static_cast<std::int32_t>(width), h = static_cast<std::int32_t>(height);
    const auto [sx, sy] = place_popup(ox, oy, w, h, owner_window->screen_size());
    window_->resize(sx, sy, w, h);
    window_->set_owner_by_id(owner);
    if (modal) window_->make_modal(true);
    window_->show();
    window_->redraw();
    // The grab follows show because X11 refuses one for a window that is not viewable. grabbed_
    // prevents a second grab when an already shown popup is shown again.
    if (modal && !grabbed_) {
        window_->set_pointer_grab(true);
        grabbed_ = true;
    }
    owner_ = owner;
    register_parented(this, owner);
}

// The common end of hide, close and destruction. modal must keep its value between show and this
// call, or the matching make_modal(false) is skipped; the grab has its own flag and is released
// either way.
void Popup::release(bool close_window) {
    root_.reset_transient_state();
    if (!window_) return;
    if (modal) window_->make_modal(false);
    if (grabbed_) {
        window_->set_pointer_grab(false);
        grabbed_ = false;
    }
    if (close_window) {
        // The member is emptied before closing, so code that runs during close() already finds the
        // popup without a window.
        auto w = std::move(*window_);
        window_.reset();
        w.close();
    } else {
        window_->hide();
    }
}

void Popup::hide() {
    unregister_parented_popup(this);
    release(false);
}

void Popup::close() {
    unregister_parented_popup(this);
    release(true);
}

// With a callback set, nothing here hides the popup; the callback has to do so.
void Popup::dismiss() {
    if (on_dismiss_) {
        auto cb = on_dismiss_;  // it may replace itself
        cb();
    } else {
        hide();
    }
}

void Popup::set_on_dismiss(std::function<void()> cb) {
    on_dismiss_ = std::move(cb);
}

void Popup::resize(std::uint32_t width, std::uint32_t height) {
    if (!window_) return;
    window_->set_size(static_cast<std::int32_t>(width), static_cast<std::int32_t>(height));
    window_->redraw();
}

bool Popup::is_open() const {
    return window_ && window_->is_shown();
}

bool Popup::contains_screen_point(std::int32_t x, std::int32_t y) const {
    if (!window_) return false;
    const auto [wx, wy] = window_->position();
    const ui::Size s = window_->size();
    return ui::Rect{wx, wy, s.w, s.h}.contains(x, y);
}

// Returns true once dismiss has run, even if the callback chose to leave the popup open.
bool Popup::hide_if_outside(std::int32_t x, std::int32_t y) {
    if (!is_open() || contains_screen_point(x, y)) return false;
    dismiss();
    return true;
}

std::pair<std::int32_t, std::int32_t> Popup::window_pos() const {
    return window_ ? window_->position() : std::make_pair(0, 0);
}

void Popup::request_repaint() {
    if (window_) window_->redraw();
}

// Compares addresses without dereferencing them, and does nothing for a popup that is not
// registered.
void unregister_parented_popup(const Popup* popup) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    std::erase_if(r.entries, [&](const auto& e) { return e.first == popup; });
}

void close_popups_parented_to(ui::WindowId window) {
    for (;;) {
        std::vector<const Popup*> found;
        {
            auto& r = registry();
            std::lock_guard lock(r.mutex);
            for (const auto& [popup, parent] : r.entries) {
                if (parent == window) found.push_back(popup);
            }
            // Entries are taken out under the same lock that collected them, so the next pass
            // finds only popups registered since.
            std::erase_if(r.entries, [&](const auto& e) { return e.second == window; });
        }
        if (found.empty()) return;
        // The lock is not held here: dismiss callbacks may show popups again.
        for (const Popup* p : found) {
            auto* popup = const_cast<Popup*>(p);
            popup->dismiss();
            // dismiss may have run just a callback or a hide; close then makes sure the window
            // itself is gone.
            popup->close();
        }
    }
}

bool dismiss_latest_popup(ui::WindowId owner) {
    Popup* latest = nullptr;
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        // Searches from the newest entry: with a menu and then its submenu shown under one owner,
        // the first Escape dismisses the submenu and the next one the menu.
        for (auto it = r.entries.rbegin(); it != r.entries.rend(); ++it) {
            if (it->second == owner && it->first->is_open()) {
                latest = const_cast<Popup*>(it->first);
                break;
            }
        }
    }
    if (latest == nullptr) return false;
    latest->dismiss();
    return true;
}

}  // namespace quarn::app::widgets
