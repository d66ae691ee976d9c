/*
 * Lets a test decide the answer of a routing step while the framework's own routing still runs.
 * Mouse, wheel and drag operations write to the log, call UIComponent and only then put the
 * scripted result in place of the returned one; key and compose operations leave the base out.
 * Boxes can share one log, which then shows the order of calls across a tree. The box marked as
 * root ends the chain for dispatched events and redraw requests.
 */
#pragma once
// A configurable component for routing tests: logs every entry operation it receives and answers
// with the result it was given (or what the default routing returns).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/draw_context.hpp"
#include "ui/uicomponent.hpp"

// The application defines the model's events; the framework's tests number theirs.
namespace quarn::ui {
// UIEvent carries this as its `what`. A program that includes this header must not define
// ModelEvent a second time.
struct ModelEvent {
    int number = 0;
};
}  // namespace quarn::ui

namespace quarn::ui::testing {

class Box : public UIComponent {
public:
    Box(std::string name, Rect frame, std::vector<std::string>* log = nullptr)
        : name_(std::move(name)), log_(log) {
        state().frame = frame;
        // Starts clean, so a flag found set later comes from what the test did.
        state().dirty = false;
        state().layout_dirty = false;
    }

    // Results to answer with; none = whatever the default operation returns.
    std::optional<EventResult> down, up, move, wheel, key_down, key_up, compose, dnd;
    std::function<void(UIEvent&)> on_event;  // runs in handle_event before the default broadcast
    std::function<void()> on_down_hook;      // runs inside on_mouse_down
    Color color{0xff000000};
    int redraw_requests = 0;
    bool is_root = false;  // a root counts request_redraw instead of passing it on

    // Asks for the full width and a height of 20, within the constraints.
    Size measure(const Constraints& c) override { return c.clamp(c.max_w, 20); }
    void arrange(const Rect& r) override { set_frame(r); }
    void paint(DrawContext& ctx) override {
        ctx.fill_rect(frame(), color);
        // Children are painted after the parent's fill, which would otherwise cover them.
        for (UIComponent* c : children())
            c->paint(ctx);
        take_damage();
    }

    EventResult on_mouse_down(const MouseEvent& e) override {
        note("down");
        // Runs before the base routes the press, so a hook can change the tree in the middle of a
        // dispatch.
        if (on_down_hook) on_down_hook();
        // Called even when `down` is set, so children still get the event and only the answer
        // changes.
        const auto r = UIComponent::on_mouse_down(e);
        return down.value_or(r);
    }
    EventResult on_mouse_up(const MouseEvent& e) override {
        note("up");
        const auto r = UIComponent::on_mouse_up(e);
        return up.value_or(r);
    }
    EventResult on_mouse_move(const MouseEvent& e) override {
        note("move");
        const auto r = UIComponent::on_mouse_move(e);
        return move.value_or(r);
    }
    void on_mouse_enter() override { note("enter"); }
    void on_mouse_leave() override {
        note("leave");
        UIComponent::on_mouse_leave();
    }
    EventResult on_mouse_wheel(const WheelEvent& e) override {
        note("wheel");
        const auto r = UIComponent::on_mouse_wheel(e);
        return wheel.value_or(r);
    }
    EventResult on_key_down(const KeyEvent&) override {
        note("key_down");
        // The base is not called, so without a scripted result the key simply bubbles.
        return key_down.value_or(EventResult::Bubble);
    }
    EventResult on_key_up(const KeyEvent&) override {
        note("key_up");
        return key_up.value_or(EventResult::Bubble);
    }
    EventResult on_compose(std::uint32_t replaced, const std::string& text) override {
        note("compose " + std::to_string(replaced) + " " + text);
        return compose.value_or(EventResult::Bubble);
    }
    EventResult on_dnd_enter(const DndInfo& i) override {
        note("dnd_enter");
        const auto r = UIComponent::on_dnd_enter(i);
        return dnd.value_or(r);
    }
    EventResult on_dnd_move(const DndInfo& i) override {
        note("dnd_move");
        const auto r = UIComponent::on_dnd_move(i);
        return dnd.value_or(r);
    }
    EventResult on_dnd_drop(const DndInfo& i) override {
        note("dnd_drop");
        const auto r = UIComponent::on_dnd_drop(i);
        return dnd.value_or(r);
    }
    void on_dnd_leave() override {
        note("dnd_leave");
        UIComponent::on_dnd_leave();
    }
    void handle_event(UIEvent& e) override {
        note("event " + std::to_string(e.what.number));
        // The event is passed by reference, so the hook can change what the broadcast then sees.
        if (on_event) on_event(e);
        UIComponent::handle_event(e);
    }
    void dispatch_event(UIEvent& e) override {
        if (is_root) {
            // The root handles the event itself, which logs it and starts the broadcast; other
            // boxes leave the way to the base.
            handle_event(e);
        } else {
            UIComponent::dispatch_event(e);
        }
    }
    void request_redraw() override {
        if (is_root) {
            ++redraw_requests;
        } else {
            UIComponent::request_redraw();
        }
    }

    const std::string& name() const { return name_; }

private:
    void note(const std::string& what) {
        if (log_ != nullptr) log_->push_back(name_ + ":" + what);
    }
    std::string name_;
    // Not owned and may be null, which turns logging off; otherwise it must outlive the box.
    std::vector<std::string>* log_;
};

// at(5, 7) is a single left press at that point; fields not named here keep their defaults.
inline MouseEvent at(int x, int y, MouseButton b = MouseButton::left(), bool dbl = false) {
    MouseEvent e;
    e.button = b;
    e.x = x;
    e.y = y;
    e.is_double_click = dbl;
    return e;
}

}  // namespace quarn::ui::testing
