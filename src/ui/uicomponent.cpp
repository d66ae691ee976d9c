/*
 * Maintains the component tree and routes input, drag and application events through it. Pointer
 * events go down to children under the point in list order, while key and IME events start at the
 * window's focused component and follow focused children. A handler may destroy components, so
 * code that goes on after a call checks a global destruction epoch and looks into the live set
 * only if it has moved. A bit per event kind in each component stops a handler from being
 * re-entered with the same kind. Redraw requests and dispatched application events climb the
 * parent links; handle_event carries events down.
 */
#include "ui/uicomponent.hpp"

#include <cxxabi.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <typeinfo>
#include <unordered_set>

#include "ui/focus_manager.hpp"
#include "ui/session_persist_state.hpp"

namespace quarn::ui {

// Private routing bookkeeping of ComponentState.
struct ComponentAccess {
    static std::uint16_t& delivering(UIComponent& c) { return c.state().delivering_; }
    static std::uint64_t& press_generation(UIComponent& c) { return c.state().press_generation_; }
    static std::vector<UIComponent*>& listed_in(UIComponent& c) { return c.state().listed_in_; }
};

namespace {

// Live components, so routing can tell whether a handler destroyed a component it is about to call
// (or the one that is routing). Checked only after something was destroyed: the epoch moves on
// every destruction.
struct LiveSet {
    std::mutex mutex;
    // Pointers serve only as keys and are not dereferenced, so the address of a destroyed
    // component may be looked up.
    std::unordered_set<const UIComponent*> set;
};

LiveSet& live_set() {
    static auto* s = new LiveSet();  // never destroyed: components may outlive static teardown
    return *s;
}

std::atomic<std::uint64_t> g_destroy_epoch{0};

std::uint64_t destroy_epoch() {
    // The acquire load pairs with the increment in the destructor: whoever sees the new epoch also
    // sees the component gone from the live set.
    return g_destroy_epoch.load(std::memory_order_acquire);
}

// Whether `c` survived everything since `epoch` (cheap while nothing was destroyed).
bool alive_since(const UIComponent* c, std::uint64_t epoch) {
    return destroy_epoch() == epoch || is_live_component(c);
}

// Walks a copy of a component's children, so handlers may add or remove children meanwhile, and
// skips children that a handler destroyed.
class ChildWalk {
public:
    explicit ChildWalk(const UIComponent& self)
        : self_(&self), list_(self.state().children), epoch_(destroy_epoch()) {}

    UIComponent* next() {
        while (index_ < list_.size()) {
            UIComponent* c = list_[index_++];
            if (c == nullptr) continue;
            if (!alive(c)) continue;
            return c;
        }
        return nullptr;
    }
    std::size_t index() const { return index_; }
    std::size_t size() const { return list_.size(); }
    // False once a handler destroyed the routing component: the caller must return at once.
    bool self_alive() const { return alive_since(self_, epoch_); }
    bool alive(const UIComponent* c) const { return alive_since(c, epoch_); }

private:
    const UIComponent* self_;
    std::vector<UIComponent*> list_;
    // Keeps its starting value for the whole walk, so after the first destruction each further
    // check takes the lock and searches the live set.
    std::uint64_t epoch_;
    std::size_t index_ = 0;
};

// Hands an event to `c` unless `c` is already handling one of the same kind further up the stack
// (a handler that re-enters routing would otherwise recurse into itself).
template <class F>
EventResult deliver(UIComponent& c, Delivery kind, F&& f) {
    auto& bits = ComponentAccess::delivering(c);
    const auto bit = static_cast<std::uint16_t>(kind);
    // Kinds have separate bits, so a press handler may still cause a move delivery to the same
    // component. A blocked delivery reports Bubble, which lets the caller's walk go on.
    if (bits & bit) {
        spdlog::debug("[dispatch] nested delivery to component id={} ({}) skipped", c.state().id,
                      c.type_name());
        return EventResult::Bubble;
    }
    bits |= bit;
    const auto epoch = destroy_epoch();
    EventResult r = EventResult::Bubble;
    // Handlers without a result, such as enter and leave, report Bubble.
    if constexpr (std::is_void_v<decltype(f(c))>) {
        f(c);
    } else {
        r = f(c);
    }
    // The bits live inside the component, so they are fetched again and cleared only if it
    // survived its handler; the earlier reference would dangle after a destruction.
    if (alive_since(&c, epoch)) ComponentAccess::delivering(c) &= ~bit;
    return r;
}

// The point is passed down the tree unchanged, so parent and children test it in the same
// coordinates. Disabled or hidden children are passed over, and later siblings at that point still
// get their turn.
bool hit_and_usable(const UIComponent& c, std::int32_t x, std::int32_t y) {
    return c.hit_test(x, y) && c.enabled() && c.visible();
}

}  // namespace

bool is_live_component(const UIComponent* component) {
    auto& s = live_set();
    std::lock_guard lock(s.mutex);
    return s.set.contains(component);
}

UIComponent::UIComponent() : state_(this) {
    auto& s = live_set();
    std::lock_guard lock(s.mutex);
    s.set.insert(this);
}

UIComponent::~UIComponent() {
    {
        auto& s = live_set();
        std::lock_guard lock(s.mutex);
        // Must come before the epoch moves. In the other order, a check could see the new epoch
        // and still find this component listed as live.
        s.set.erase(this);
    }
    g_destroy_epoch.fetch_add(1, std::memory_order_acq_rel);
    forget_component(this);
    // A component registered under several parents is in several lists, so every one of them is
    // cleaned; a pointer left behind would be followed by the next walk.
    for (UIComponent* p : state_.listed_in_)
        std::erase(p->state_.children, this);
    // Children are not deleted, only detached. Their parent link is cleared only if it still
    // points here, since a child may have been registered under another parent since.
    for (UIComponent* c : state_.children) {
        if (c == nullptr) continue;
        std::erase(ComponentAccess::listed_in(*c), this);
        if (c->state_.parent == this) c->state_.parent = nullptr;
    }
}

std::string UIComponent::type_name() const {
    // typeid on the object gives its dynamic type, so a derived component reports its own class
    // name; during construction or destruction it is the class whose constructor or destructor is
    // running.
    const char* mangled = typeid(*this).name();
    int status = 0;
    // __cxa_demangle returns a malloc'ed buffer, hence std::free as the deleter. If demangling
    // fails, the raw name is returned.
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                     std::free);
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

// Searches depth first and leaves out the component itself. With duplicate ids, the first match in
// list order wins, a child's whole subtree coming before its next sibling.
UIComponent* UIComponent::find_child_by_id(ComponentId id) const {
    for (UIComponent* c : state_.children) {
        if (c == nullptr) continue;
        if (c->state_.id == id) return c;
        if (UIComponent* hit = c->find_child_by_id(id)) return hit;
    }
    return nullptr;
}

// Climbs the parent links from the parent up, so a component is not its own descendant;
// register_child therefore tests that case separately.
bool UIComponent::is_descendant_of(const UIComponent* ancestor) const {
    for (const UIComponent* p = parent_ptr(); p != nullptr; p = p->parent_ptr()) {
        if (p == ancestor) return true;
    }
    return false;
}

void UIComponent::propagate_window_id(WindowId window) {
    state_.window_id = window;
    for (UIComponent* c : children())
        c->propagate_window_id(window);
}

// Only forwards to the children, in the same order as restore_state. An override that neither
// calls this nor walks the children cuts its subtree off from the session state.
void UIComponent::save_state(SessionPersistState& s) {
    for (UIComponent* c : children())
        c->save_state(s);
}

void UIComponent::restore_state(const SessionPersistState& s) {
    for (UIComponent* c : children())
        c->restore_state(s);
}

void UIComponent::register_child(UIComponent* child) {
    if (child == nullptr) return;
    // Accepting itself or an ancestor as a child would close a loop, and the recursive walks and
    // parent climbs would never end.
    if (child == this || is_descendant_of(child)) {
        spdlog::warn("[register_child] refusing to register component id={} under its own descendant id={}.",
                     child->state_.id, state_.id);
        return;
    }
    auto& cs = child->state_;
    if (cs.parent != nullptr && cs.parent != this) {
        spdlog::warn(
            "[register_child] child id={} already has a parent (parent_id={}); re-registering under "
            "parent_id={} — "
            "children list may end up with duplicates (causes mouse_over / dispatch bugs).",
            cs.id, cs.parent->state_.id, state_.id);
    }
    if (state_.has_child_ptr(child)) {
        spdlog::warn(
            "[register_child] parent_id={} already has child id={} in its children list; duplicate "
            "registration ignored.",
            state_.id, cs.id);
        return;
    }
    state_.add_child_ptr(child);
    // The newest registration decides the parent link, which is what request_redraw and
    // dispatch_event climb.
    cs.parent = this;
    // Only the child itself takes the window id here; its existing descendants get theirs through
    // propagate_window_id. A parent without a window leaves the child's id alone.
    if (!state_.window_id.is_none()) cs.window_id = state_.window_id;
}

// ---- Mouse ----

EventResult UIComponent::on_mouse_down(const MouseEvent& e) {
    if (!usable()) return EventResult::Bubble;
    // The window's root starts a new press; components further down join it.
    if (state_.parent == nullptr) begin_mouse_press(state_.window_id);
    // Every component on the hit path records the press, not just the deepest, and does so before
    // the children run, because one of their handlers may destroy this component.
    state_.pressed = true;
    state_.pressed_button = e.button;
    // Read after the root has begun the press, so the whole path stores the same number. If this
    // component keeps 7 from a press released elsewhere and the current press is 8, on_mouse_up
    // sees the mismatch and reports no click.
    state_.press_generation_ = current_mouse_press(state_.window_id);
    return dispatch_mouse_down(e);
}

// Overlapping siblings are all offered the press in list order until one consumes it. Handled does
// not stop the walk and is not passed on: the result is either Consume or Bubble.
EventResult UIComponent::dispatch_mouse_down(const MouseEvent& e) {
    ChildWalk walk(*this);
    while (UIComponent* c = walk.next()) {
        if (!hit_and_usable(*c, e.x, e.y)) continue;
        const auto r = deliver(*c, Delivery::MousePress, [&](UIComponent& x) { return x.on_mouse_down(e); });
        if (r == EventResult::Consume) return r;
        if (!walk.self_alive()) return EventResult::Bubble;
    }
    return EventResult::Bubble;
}

EventResult UIComponent::on_mouse_up(const MouseEvent& e) {
    if (!usable()) return EventResult::Bubble;
    // A click needs the press that is ending: a flag left over from a press released elsewhere
    // does not count.
    const bool was_pressed =
        state_.pressed && state_.press_generation_ == current_mouse_press(state_.window_id);
    // The button is saved and the press state cleared before the children are called, so handlers
    // see the press as over and nothing needs to be reset after a destruction.
    const MouseButton button = state_.pressed_button;
    state_.pressed = false;
    state_.pressed_button = MouseButton::none();
    const auto epoch = destroy_epoch();
    const auto r = dispatch_mouse_up(e);
    // A child that consumes the release also suppresses the click of this component and, as
    // Consume is passed up, of its ancestors.
    if (r == EventResult::Consume) return r;
    if (!alive_since(this, epoch)) return EventResult::Bubble;
    // The button must match as well: a left press followed by a right release is no click.
    if (!was_pressed || !(button == e.button)) return EventResult::Bubble;
    switch (e.button.kind) {
        case MouseButton::Kind::Right:
            state_.invoke_on_right_click(e);
            break;
        case MouseButton::Kind::Left:
            // The release of a double click runs only the double-click callback, not the click
            // callback too.
            if (e.is_double_click) {
                state_.invoke_on_double_click(e);
            } else {
                state_.invoke_on_click(e);
            }
            break;
        default:
            break;
    }
    // Bubble is returned even after a callback ran, so ancestors that recorded the same press run
    // theirs too. The component is not touched after the callback, which may have destroyed it.
    return EventResult::Bubble;
}

EventResult UIComponent::dispatch_mouse_up(const MouseEvent& e) {
    ChildWalk walk(*this);
    while (UIComponent* c = walk.next()) {
        if (!hit_and_usable(*c, e.x, e.y)) continue;
        const auto r = deliver(*c, Delivery::MouseRelease, [&](UIComponent& x) { return x.on_mouse_up(e); });
        if (r == EventResult::Consume) return r;
        if (!walk.self_alive()) return EventResult::Bubble;
    }
    return EventResult::Bubble;
}

EventResult UIComponent::on_mouse_move(const MouseEvent& e) {
    return usable() ? dispatch_mouse_move(e) : EventResult::Bubble;
}

EventResult UIComponent::dispatch_mouse_move(const MouseEvent& e) {
    // Only the first usable child under the point becomes the target, so of overlapping siblings
    // one gets enter and move events, while a press is offered to all of them.
    UIComponent* target = nullptr;
    for (UIComponent* c : state_.children) {
        if (c != nullptr && hit_and_usable(*c, e.x, e.y)) {
            target = c;
            break;
        }
    }
    bool answered = false;
    ChildWalk walk(*this);
    // One pass in list order does both enter and leave, so the new target may be entered before a
    // later sibling is told to leave.
    while (UIComponent* c = walk.next()) {
        if (c == target) {
            if (!c->state_.mouse_over) {
                // Set before the handler runs, so a nested move from inside on_mouse_enter does
                // not enter the child again.
                c->state_.mouse_over = true;
                if (c->usable())
                    deliver(*c, Delivery::MouseEnter, [](UIComponent& x) { x.on_mouse_enter(); });
                if (!walk.self_alive()) return EventResult::Bubble;
                // The enter handler may have destroyed the target while this component lives on;
                // the move is then not delivered, but the remaining siblings are still processed.
                if (!walk.alive(c)) continue;
            }
            // Tested again because the enter handler may have hidden or disabled the child.
            if (c->usable()) {
                const auto r =
                    deliver(*c, Delivery::MouseMove, [&](UIComponent& x) { return x.on_mouse_move(e); });
                if (r == EventResult::Consume) return r;
                // Unlike the press and release walks, a move remembers that some child acted and
                // reports Handled in the end.
                if (r != EventResult::Bubble) answered = true;
            }
        } else if (c->state_.mouse_over) {
            // The flag is cleared even for a hidden or disabled child, which then gets no leave
            // call.
            c->state_.mouse_over = false;
            if (c->usable()) deliver(*c, Delivery::MouseLeave, [](UIComponent& x) { x.on_mouse_leave(); });
        }
        if (!walk.self_alive()) return EventResult::Bubble;
    }
    return answered ? EventResult::Handled : EventResult::Bubble;
}

void UIComponent::on_mouse_leave() {
    // Tests visible() rather than usable(), so a disabled component still passes the leave on and
    // its children's hover flags are cleared.
    if (visible()) dispatch_mouse_leave();
}

void UIComponent::dispatch_mouse_leave() {
    ChildWalk walk(*this);
    while (UIComponent* c = walk.next()) {
        // Only children flagged as hovered are told. Unless it is overridden, their on_mouse_leave
        // comes back here one level deeper, so the leave follows the hovered path down.
        if (!c->state_.mouse_over) continue;
        c->state_.mouse_over = false;
        if (c->usable()) deliver(*c, Delivery::MouseLeave, [](UIComponent& x) { x.on_mouse_leave(); });
        if (!walk.self_alive()) return;
    }
}

EventResult UIComponent::on_mouse_wheel(const WheelEvent& e) {
    if (!usable()) return EventResult::Bubble;
    ChildWalk walk(*this);
    while (UIComponent* c = walk.next()) {
        // The wheel goes by the pointer position, not by focus, and like a press it is offered to
        // overlapping siblings until one consumes it.
        if (!hit_and_usable(*c, e.x, e.y)) continue;
        const auto r = deliver(*c, Delivery::Wheel, [&](UIComponent& x) { return x.on_mouse_wheel(e); });
        if (r == EventResult::Consume) return r;
        if (!walk.self_alive()) return EventResult::Bubble;
    }
    return EventResult::Bubble;
}

// ---- Drag and drop ----

EventResult UIComponent::dispatch_dnd_move(const DndInfo& info, bool entering) {
    if (!usable()) return EventResult::Bubble;
    // Unlike in dispatch_mouse_move, the old child gets its leave before the new target gets its
    // enter or move.
    UIComponent* target = nullptr;
    for (UIComponent* c : state_.children) {
        if (c != nullptr && hit_and_usable(*c, info.x, info.y)) {
            target = c;
            break;
        }
    }
    ChildWalk walk(*this);
    while (UIComponent* c = walk.next()) {
        if (c == target || !c->state_.dnd_over) continue;
        c->state_.dnd_over = false;
        deliver(*c, Delivery::DndLeave, [](UIComponent& x) { x.on_dnd_leave(); });
        if (!walk.self_alive()) return EventResult::Bubble;
    }
    // A leave handler may have destroyed the target, which was picked before the walk.
    if (target == nullptr || !walk.alive(target)) return EventResult::Bubble;
    // `entering` forces an enter even if the child is still flagged from earlier; otherwise the
    // first contact is an enter and later ones are moves. The target's answer is returned as it
    // is, Handled included.
    if (entering || !target->state_.dnd_over) {
        target->state_.dnd_over = true;
        return deliver(*target, Delivery::Dnd, [&](UIComponent& x) { return x.on_dnd_enter(info); });
    }
    return deliver(*target, Delivery::Dnd, [&](UIComponent& x) { return x.on_dnd_move(info); });
}

EventResult UIComponent::dispatch_dnd_to_hit_child(const DndInfo& info, const DndHandler& handler) {
    if (!usable()) return EventResult::Bubble;
    ChildWalk walk(*this);
    while (UIComponent* c = walk.next()) {
        if (!hit_and_usable(*c, info.x, info.y)) continue;
        const auto r = deliver(*c, Delivery::Dnd, [&](UIComponent& x) { return handler(x, info); });
        // Stops at the first answer other than Bubble, so one drop is not handled by two
        // overlapping children; the mouse walks stop only at Consume.
        if (r != EventResult::Bubble) return r;
        if (!walk.self_alive()) return EventResult::Bubble;
    }
    return EventResult::Bubble;
}

EventResult UIComponent::on_dnd_drop(const DndInfo& info) {
    // Calls on_dnd_drop on the hit child, so the drop moves down level by level until an override
    // answers it.
    return dispatch_dnd_to_hit_child(info, [](UIComponent& c, const DndInfo& i) { return c.on_dnd_drop(i); });
}

void UIComponent::on_dnd_leave() {
    if (!visible()) return;
    ChildWalk walk(*this);
    // Unlike dispatch_mouse_leave, this tells every visible child, flagged or not, and clears the
    // flag on all of them.
    while (UIComponent* c = walk.next()) {
        c->state_.dnd_over = false;
        if (c->visible()) deliver(*c, Delivery::DndLeave, [](UIComponent& x) { x.on_dnd_leave(); });
        if (!walk.self_alive()) return;
    }
}

// ---- Keyboard and IME ----

EventResult UIComponent::dispatch_key_to_focused(const KeyEvent& e) {
    // Focus is looked up per window, so any component of the window can start the routing. With
    // nothing focused, the key bubbles.
    UIComponent* focused = focused_component(state_.window_id);
    if (focused == nullptr) return EventResult::Bubble;
    const auto epoch = destroy_epoch();
    const auto r = deliver(*focused, Delivery::KeyDown, [&](UIComponent& x) { return x.on_key_down(e); });
    if (r == EventResult::Consume) return r;
    // The handler may have destroyed the focused component, for example by closing its view, and
    // the next call would run on it.
    if (!alive_since(focused, epoch)) return EventResult::Bubble;
    return focused->dispatch_key_down(e);
}

EventResult UIComponent::dispatch_key_down(const KeyEvent& e) {
    const auto& kids = state_.children;
    // Follows only the first child that is focused, enabled and visible; its siblings are not
    // tried even if the key bubbles. The live list is read without a copy because the loop returns
    // after the first delivery and does not touch it again.
    for (std::size_t i = 0; i < kids.size(); ++i) {
        UIComponent* c = kids[i];
        if (c == nullptr) continue;
        spdlog::debug("[dispatch_key_down] child[{}/{}] focused={} visible={} enabled={}", i, kids.size(),
                      c->focused(), c->visible(), c->enabled());
        if (!(c->focused() && c->enabled() && c->visible())) continue;
        spdlog::debug("[dispatch_key_down]   → on_key_down to focused child");
        const auto epoch = destroy_epoch();
        const auto r = deliver(*c, Delivery::KeyDown, [&](UIComponent& x) { return x.on_key_down(e); });
        spdlog::debug("[dispatch_key_down]   → on_key_down returned {}", name(r));
        if (r == EventResult::Consume) return r;
        if (!alive_since(c, epoch)) return EventResult::Bubble;
        spdlog::debug("[dispatch_key_down]   → recursing into focused child");
        return c->dispatch_key_down(e);
    }
    spdlog::debug("[dispatch_key_down] no focused child found, Bubble");
    return EventResult::Bubble;
}

// Works like dispatch_key_to_focused but with its own delivery bit, so a key release raised inside
// a key-down handler is not blocked.
EventResult UIComponent::dispatch_key_up_to_focused(const KeyEvent& e) {
    UIComponent* focused = focused_component(state_.window_id);
    if (focused == nullptr) return EventResult::Bubble;
    const auto epoch = destroy_epoch();
    const auto r = deliver(*focused, Delivery::KeyUp, [&](UIComponent& x) { return x.on_key_up(e); });
    if (r == EventResult::Consume) return r;
    if (!alive_since(focused, epoch)) return EventResult::Bubble;
    return focused->dispatch_key_up(e);
}

EventResult UIComponent::dispatch_key_up(const KeyEvent& e) {
    for (UIComponent* c : state_.children) {
        if (c == nullptr || !(c->focused() && c->enabled() && c->visible())) continue;
        const auto epoch = destroy_epoch();
        const auto r = deliver(*c, Delivery::KeyUp, [&](UIComponent& x) { return x.on_key_up(e); });
        if (r == EventResult::Consume) return r;
        if (!alive_since(c, epoch)) return EventResult::Bubble;
        return c->dispatch_key_up(e);
    }
    return EventResult::Bubble;
}

EventResult UIComponent::dispatch_compose_to_focused(std::uint32_t replaced, const std::string& text) {
    // As with keys, the focused component gets the text first and its focused children only if it
    // does not consume it.
    UIComponent* focused = focused_component(state_.window_id);
    if (focused == nullptr) return EventResult::Bubble;
    const auto epoch = destroy_epoch();
    const auto r =
        deliver(*focused, Delivery::Compose, [&](UIComponent& x) { return x.on_compose(replaced, text); });
    if (r == EventResult::Consume) return r;
    if (!alive_since(focused, epoch)) return EventResult::Bubble;
    return focused->dispatch_compose_down(replaced, text);
}

EventResult UIComponent::dispatch_compose_down(std::uint32_t replaced, const std::string& text) {
    for (UIComponent* c : state_.children) {
        if (c == nullptr || !(c->focused() && c->visible())) continue;  // enabled is not tested here
        const auto epoch = destroy_epoch();
        const auto r =
            deliver(*c, Delivery::Compose, [&](UIComponent& x) { return x.on_compose(replaced, text); });
        if (r == EventResult::Consume) return r;
        if (!alive_since(c, epoch)) return EventResult::Bubble;
        return c->dispatch_compose_down(replaced, text);
    }
    return EventResult::Bubble;
}

// ---- Flags ----

void UIComponent::set_visible(bool v) {
    // There is no early return for an unchanged value here, so each call marks the component dirty
    // and asks for a redraw.
    state_.visible = v;
    invalidate();
}

void UIComponent::set_focused(bool v) {
    if (state_.focused == v) return;
    state_.focused = v;
    invalidate();
}

bool UIComponent::set_mouse_over(bool v) {
    // Reports whether the flag changed and leaves any repaint to the caller, as hovering does not
    // alter every component's look.
    const bool changed = state_.mouse_over != v;
    state_.mouse_over = v;
    return changed;
}

void UIComponent::set_enabled(bool v) {
    if (state_.enabled == v) return;
    state_.enabled = v;
    invalidate();
}

void UIComponent::set_hovered(bool v) {
    if (state_.hovered == v) return;
    state_.hovered = v;
    invalidate();
}

void UIComponent::set_pressed(bool v) {
    if (state_.pressed == v) return;
    state_.pressed = v;
    invalidate();
}

// ---- Damage ----

void UIComponent::invalidate() {
    // Takes the frame as it is now; if the component moves afterwards, the damage still names the
    // old place until the next call.
    state_.damage = state_.frame;
    state_.dirty = true;
    request_redraw();
}

void UIComponent::force_invalidate() {
    // Marks the whole subtree but requests no redraw, so the caller has to see to that.
    state_.damage = state_.frame;
    state_.dirty = true;
    for (UIComponent* c : children())
        c->force_invalidate();
}

std::optional<Rect> UIComponent::collect_damage() const {
    if (!visible()) return std::nullopt;
    std::optional<Rect> acc;
    if (state_.dirty) {
        const Rect own = state_.damage.value_or(state_.frame);
        // Empty rectangles are left out because union_with would count them and stretch the result
        // to their position.
        if (own.w > 0 && own.h > 0) acc = own;
    }
    // Children are asked even if this component is clean, since a child's damage is not copied to
    // its parent. Damage {0, 0, 10, 10} and {20, 0, 10, 10} gives {0, 0, 30, 10}, the gap
    // included. Nothing is reset here; take_damage does that.
    for (const UIComponent* c : state_.children) {
        if (c == nullptr) continue;
        if (const auto d = c->collect_damage()) acc = acc ? acc->union_with(*d) : *d;
    }
    return acc;
}

void UIComponent::request_redraw() {
    // Climbs to the top and ends there without effect unless a component on the way overrides it.
    if (UIComponent* p = parent_ptr()) p->request_redraw();
}

std::optional<Rect> UIComponent::take_damage() {
    // Returns and clears only this component's own damage; each child keeps its own until it is
    // asked.
    auto d = state_.damage;
    state_.damage.reset();
    state_.dirty = false;
    return d;
}

// ---- Application events ----

void UIComponent::dispatch_event(UIEvent& event) {
    if (UIComponent* p = parent_ptr()) p->dispatch_event(event);
}

void UIComponent::handle_event(UIEvent& event) {
    ChildWalk walk(*this);
    // The flag is tested before every child, so once a handler has taken the event no further
    // sibling sees it. The event belongs to the caller and may be read even after this component
    // is destroyed.
    while (!event.consumed) {
        UIComponent* c = walk.next();
        if (c == nullptr) return;
        deliver(*c, Delivery::AppEvent, [&](UIComponent& x) { x.handle_event(event); });
        if (!walk.self_alive()) return;
    }
}

// ---- Focus and capture ----

void UIComponent::request_focus() {
    if (!usable()) return;
    const WindowId window = state_.window_id;
    UIComponent* old = focused_component(window);
    if (old == this) return;
    spdlog::debug("[focus] request_focus: {}", type_name());
    if (old != nullptr) {
        spdlog::debug("[focus]   clearing old focus");
        // The old component loses its flag before the new one gets it, so two components are not
        // flagged as focused at once.
        old->set_focused(false);
    }
    // The window's record changes before the flag, so anything run by set_focused(true) already
    // finds this component as the focused one.
    set_focused_component(window, this);
    set_focused(true);
    spdlog::debug("[focus]   focused_component set to {}", type_name());
}

void UIComponent::release_focus() {
    spdlog::debug("[focus] release_focus: {}", type_name());
    set_focused(false);
    // The record is cleared only if it still points here; a component that releases late must not
    // take the focus from its successor.
    if (focused_component(state_.window_id) == this) set_focused_component(state_.window_id, nullptr);
}

void UIComponent::set_dragged(bool value) {
    // An unchanged value returns before the window's drag record is touched, so a repeated call
    // neither registers nor clears anything twice.
    if (state_.dragged == value) return;
    state_.dragged = value;
    if (value) {
        set_dragging_component(state_.window_id, this);
    } else {
        clear_dragging_component_if(state_.window_id, this);
    }
    invalidate();
}

// Finds the deepest visible, enabled component at the point, the first matching child in list
// order winning at each level. It tests the frame directly, whereas event routing asks hit_test.
// If no child matches, the root itself is the answer.
UIComponent* component_at(UIComponent* root, std::int32_t x, std::int32_t y) {
    if (root == nullptr || !root->visible() || !root->enabled() || !root->state().frame.contains(x, y))
        return nullptr;
    for (UIComponent* c : root->state().children) {
        if (c == nullptr || !c->visible() || !c->enabled() || !c->state().frame.contains(x, y)) continue;
        if (UIComponent* hit = component_at(c, x, y)) return hit;
    }
    return root;
}

}  // namespace quarn::ui
