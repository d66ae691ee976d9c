/*
 * Keeps, for each thread, the component a window has focused, the one it is dragging and the
 * number of its latest mouse press. The public functions reach these maps through tables(), which
 * yields null once the thread's maps are destroyed; queries then answer null or 0 and updates do
 * nothing. No lock is taken, because a thread sees only its own maps.
 */
#include "ui/focus_manager.hpp"

#include <unordered_map>

namespace quarn::ui {

namespace {

struct Tables {
    std::unordered_map<WindowId, UIComponent*> focused;
    std::unordered_map<WindowId, UIComponent*> dragging;
    std::unordered_map<WindowId, std::uint64_t> press;
    ~Tables();
};

// Components destroyed after this thread's tables (static widgets at exit) must not touch them.
thread_local bool tables_gone = false;

Tables::~Tables() {
    tables_gone = true;
}

Tables* tables() {
    // Tested before `t` is reached, which would otherwise hand out a destroyed object. The flag
    // has no destructor, so it stays readable during thread exit.
    if (tables_gone) return nullptr;
    thread_local Tables t;
    return &t;
}

UIComponent* lookup(const std::unordered_map<WindowId, UIComponent*>& map, WindowId window) {
    const auto it = map.find(window);
    return it == map.end() ? nullptr : it->second;
}

void store(std::unordered_map<WindowId, UIComponent*>& map, WindowId window, UIComponent* component) {
    // Null is never stored, so a null from lookup() means the window has no entry.
    if (component == nullptr) {
        map.erase(window);
    } else {
        map[window] = component;
    }
}

}  // namespace

UIComponent* focused_component(WindowId window) {
    auto* t = tables();
    return t ? lookup(t->focused, window) : nullptr;
}

void set_focused_component(WindowId window, UIComponent* component) {
    if (auto* t = tables()) store(t->focused, window, component);
}

UIComponent* dragging_component(WindowId window) {
    auto* t = tables();
    return t ? lookup(t->dragging, window) : nullptr;
}

void set_dragging_component(WindowId window, UIComponent* component) {
    if (auto* t = tables()) store(t->dragging, window, component);
}

void clear_dragging_component_if(WindowId window, const UIComponent* component) {
    auto* t = tables();
    if (t == nullptr) return;
    const auto it = t->dragging.find(window);
    // A component that has lost the drag to another leaves the newer entry alone.
    if (it != t->dragging.end() && it->second == component) t->dragging.erase(it);
}

void forget_component(const UIComponent* component) {
    auto* t = tables();
    if (t == nullptr) return;
    std::erase_if(t->focused, [&](const auto& e) { return e.second == component; });
    std::erase_if(t->dragging, [&](const auto& e) { return e.second == component; });
}

std::uint64_t begin_mouse_press(WindowId window) {
    auto* t = tables();
    // A missing entry starts at 0, so a window's first press is 1 and 0 means none yet.
    return t ? ++t->press[window] : 0;
}

std::uint64_t current_mouse_press(WindowId window) {
    auto* t = tables();
    if (t == nullptr) return 0;
    const auto it = t->press.find(window);
    return it == t->press.end() ? 0 : it->second;
}

}  // namespace quarn::ui
