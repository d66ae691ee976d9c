#pragma once
// The interface every widget implements. A widget overrides measure, arrange and paint and whatever
// else it needs; the defaults route input down the tree, keep focus, hover, press and drag state,
// and collect damage for repaint.
//
// Components live on the UI thread and must not move once registered (keep them boxed or as members
// of boxed parents): the tree and the focus tables hold plain pointers. A component unlinks itself
// from its parents, children and the focus tables when it is destroyed.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ui/componentstate.hpp"
#include "ui/constraints.hpp"
#include "ui/event.hpp"
#include "ui/types.hpp"
#include "ui/ui_event.hpp"

namespace quarn::ui {

class DrawContext;
class SessionPersistState;

using DndHandler = std::function<EventResult(UIComponent& child, const DndInfo& info)>;

class UIComponent {
public:
    UIComponent();
    virtual ~UIComponent();
    UIComponent(const UIComponent&) = delete;
    UIComponent& operator=(const UIComponent&) = delete;

    ComponentState& state() { return state_; }
    const ComponentState& state() const { return state_; }
    // Demangled dynamic type name, for logs.
    std::string type_name() const;

    // Layout and painting.
    virtual Size measure(const Constraints& constraints) = 0;
    virtual void arrange(const Rect& rect) = 0;  // usually set_frame, then arrange the children
    virtual void paint(DrawContext& ctx) = 0;

    // Tree.
    virtual std::vector<UIComponent*> children() const { return state_.children; }
    const std::vector<UIComponent*>& child_ptrs() const { return state_.children; }
    // Depth-first, in child order; never returns this component itself.
    virtual UIComponent* find_child_by_id(ComponentId id) const;
    virtual bool is_descendant_of(const UIComponent* ancestor) const;
    virtual UIComponent* parent_ptr() const { return state_.parent; }
    virtual void propagate_window_id(WindowId window);
    // Containers call register_child for each child in routing order (earlier children are hit
    // first) and register_children of child containers. Run once the container sits at its final
    // address.
    virtual void register_children() {}
    virtual void save_state(SessionPersistState& s);
    virtual void restore_state(const SessionPersistState& s);

    // Mouse.
    virtual EventResult dispatch_mouse_down(const MouseEvent& e);
    virtual EventResult dispatch_mouse_up(const MouseEvent& e);
    virtual EventResult dispatch_mouse_move(const MouseEvent& e);
    virtual void dispatch_mouse_leave();
    virtual EventResult on_mouse_down(const MouseEvent& e);
    virtual EventResult on_mouse_up(const MouseEvent& e);
    virtual EventResult on_mouse_move(const MouseEvent& e);
    virtual void on_mouse_enter() {}
    virtual void on_mouse_leave();
    virtual EventResult on_mouse_wheel(const WheelEvent& e);

    // Drag and drop from other applications.
    virtual EventResult on_dnd_enter(const DndInfo& info) { return dispatch_dnd_move(info, true); }
    virtual EventResult on_dnd_move(const DndInfo& info) { return dispatch_dnd_move(info, false); }
    virtual EventResult on_dnd_drop(const DndInfo& info);
    virtual void on_dnd_leave();
    virtual EventResult dispatch_dnd_move(const DndInfo& info, bool entering);
    virtual EventResult dispatch_dnd_to_hit_child(const DndInfo& info, const DndHandler& handler);

    // Keyboard and IME; keys go to the window's focused component.
    virtual bool focusable() const { return state_.focusable; }
    virtual EventResult on_key_down(const KeyEvent&) { return EventResult::Bubble; }
    virtual EventResult on_key_up(const KeyEvent&) { return EventResult::Bubble; }
    virtual EventResult on_compose(std::uint32_t /*replaced*/, const std::string& /*text*/) {
        return EventResult::Bubble;
    }
    virtual EventResult dispatch_key_down(const KeyEvent& e);
    virtual EventResult dispatch_key_up(const KeyEvent& e);
    virtual EventResult dispatch_key_up_to_focused(const KeyEvent& e);
    virtual EventResult dispatch_compose_to_focused(std::uint32_t replaced, const std::string& text);
    virtual EventResult dispatch_compose_down(std::uint32_t replaced, const std::string& text);
    virtual EventResult dispatch_key_to_focused(const KeyEvent& e);

    // Clicks (not called by routing: on_mouse_up calls the state's callbacks directly).
    virtual void on_mouse_click(const MouseEvent& e) { state_.invoke_on_click(e); }
    virtual void on_mouse_double_click(const MouseEvent& e) { state_.invoke_on_double_click(e); }
    virtual void on_mouse_right_click(const MouseEvent& e) { state_.invoke_on_right_click(e); }

    // Tooltips.
    virtual std::string tooltip_text() const { return state_.tooltip_text().value_or(std::string()); }
    virtual Rect tooltip_anchor() const { return state_.frame; }

    // Geometry and flags.
    virtual bool hit_test(std::int32_t x, std::int32_t y) const {
        return state_.visible && state_.frame.contains(x, y);
    }
    virtual bool visible() const { return state_.visible; }
    virtual void set_visible(bool v);  // always invalidates
    virtual Rect frame() const { return state_.frame; }
    virtual bool set_frame(const Rect& rect) { return state_.set_frame(rect); }
    virtual bool focused() const { return state_.focused; }
    virtual void set_focusable(bool v) { state_.focusable = v; }
    virtual void set_focused(bool v);  // invalidates on change; does not touch the focus table
    virtual void on_focus_changed() {}
    virtual bool mouse_over() const { return state_.mouse_over; }
    virtual bool set_mouse_over(bool v);  // returns whether it changed; no repaint
    virtual bool enabled() const { return state_.enabled; }
    virtual void set_enabled(bool v);
    virtual bool hovered() const { return state_.hovered; }
    virtual void set_hovered(bool v);
    virtual bool pressed() const { return state_.pressed; }
    virtual void set_pressed(bool v);
    virtual bool dragged() const { return state_.dragged; }

    // Damage and repaint.
    virtual void invalidate();        // whole frame, then request_redraw
    virtual void force_invalidate();  // whole frame of this and every descendant, no request
    virtual std::optional<Rect> collect_damage() const;
    // The parent's request_redraw; a window's root overrides it to repaint its damage.
    virtual void request_redraw();
    virtual std::optional<Rect> take_damage();

    virtual void set_on_click(ClickCallback cb) { state_.set_on_click(std::move(cb)); }
    virtual void invoke_on_click(const MouseEvent& e) { state_.invoke_on_click(e); }

    // Application events: dispatch_event bubbles to the root (which handles it like handle_event);
    // handle_event broadcasts to the children until one sets `consumed`.
    virtual void dispatch_event(UIEvent& event);
    virtual void handle_event(UIEvent& event);

    // Not virtual: tree building, focus and capture.
    void register_child(UIComponent* child);
    void request_focus();
    void release_focus();
    void set_dragged(bool value);
    void set_tooltip_key(std::string_view key) { state_.set_tooltip_key(key); }

    bool usable() const { return visible() && enabled(); }

private:
    ComponentState state_;
};

// Deepest visible, enabled component whose frame contains the point (children in order, first
// match wins), or nullptr. Tests frames directly; overridden hit_test operations are not consulted.
UIComponent* component_at(UIComponent* root, std::int32_t x, std::int32_t y);

// Whether a component is alive (constructed and not yet destroyed).
bool is_live_component(const UIComponent* component);

}  // namespace quarn::ui
