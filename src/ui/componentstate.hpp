#pragma once
// The state every component carries: tree links, frame, routing flags, damage and click callbacks.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/types.hpp"
#include "ui/window_id.hpp"

namespace quarn::ui {

class UIComponent;

// Unique, never 0, in creation order (a process-wide counter starting at 1).
using ComponentId = std::uint64_t;
ComponentId next_component_id();

// A fixed text, or a translation key looked up when the tooltip is shown.
struct TooltipText {
    enum class Kind : std::uint8_t { Literal, Key };
    Kind kind = Kind::Literal;
    std::string text;
    friend bool operator==(const TooltipText&, const TooltipText&) = default;
};

// The application installs its localisation lookup once at start-up; until then a key shows as itself.
using TooltipTranslator = std::function<std::string(std::string_view key)>;
void set_tooltip_translator(TooltipTranslator translator);
std::string translate_tooltip_key(std::string_view key);

using ClickCallback = std::function<void(const MouseEvent&)>;

// Routing channels for the re-entrancy guard: a component that is handling an event of one kind
// is not handed another event of the same kind until it returns.
enum class Delivery : std::uint16_t {
    MousePress = 1 << 0,
    MouseRelease = 1 << 1,
    MouseMove = 1 << 2,
    MouseEnter = 1 << 3,
    MouseLeave = 1 << 4,
    Wheel = 1 << 5,
    Dnd = 1 << 6,
    DndLeave = 1 << 7,
    KeyDown = 1 << 8,
    KeyUp = 1 << 9,
    Compose = 1 << 10,
    AppEvent = 1 << 11,
};

class ComponentState {
public:
    explicit ComponentState(UIComponent* owner);
    ComponentState(const ComponentState&) = delete;
    ComponentState& operator=(const ComponentState&) = delete;

    // Registration order = routing order. Non-owning; entries remove themselves when destroyed.
    // Change it through register_child / add_child_ptr / remove_child_ptr, which keep the back links
    // that destruction relies on.
    std::vector<UIComponent*> children;
    std::optional<TooltipText> tooltip;
    Rect frame;  // window coordinates
    ComponentId id;
    UIComponent* parent = nullptr;  // set by register_child
    WindowId window_id = WindowId::none();
    MouseButton pressed_button = MouseButton::none();  // button of the last accepted press
    ClickCallback on_click;
    ClickCallback on_double_click;
    ClickCallback on_right_click;
    std::optional<Rect> damage;
    bool layout_dirty = true;
    bool dirty = true;
    bool visible = true;
    bool enabled = true;
    bool hovered = false;     // visual hover state widgets set themselves
    bool mouse_over = false;  // kept by mouse-move routing
    bool dnd_over = false;    // kept by drag routing
    bool pressed = false;
    bool dragged = false;
    bool focusable = false;
    bool focused = false;

    // Stores a changed frame, marks layout and paint dirty and damages the new frame. False when
    // the frame is unchanged (nothing is touched then).
    bool set_frame(const Rect& rect);

    const std::vector<UIComponent*>& child_ptrs() const { return children; }
    std::size_t child_count() const { return children.size(); }
    void add_child_ptr(UIComponent* child);
    bool has_child_ptr(const UIComponent* child) const;
    // Removes the first entry of `child`, keeping order; nothing when absent.
    void remove_child_ptr(const UIComponent* child);
    void clear_children();

    // Setting a callback drops the previous one. A callback may replace itself while it runs.
    void set_on_click(ClickCallback cb) { on_click = std::move(cb); }
    void set_on_double_click(ClickCallback cb) { on_double_click = std::move(cb); }
    void set_on_right_click(ClickCallback cb) { on_right_click = std::move(cb); }
    void invoke_on_click(const MouseEvent& e) { invoke(on_click, e); }
    void invoke_on_double_click(const MouseEvent& e) { invoke(on_double_click, e); }
    void invoke_on_right_click(const MouseEvent& e) { invoke(on_right_click, e); }

    // None without a tooltip; a Key is translated at call time.
    std::optional<std::string> tooltip_text() const;
    // An empty key clears the tooltip.
    void set_tooltip_key(std::string_view key);
    void set_tooltip_literal(std::string text);

private:
    friend class UIComponent;
    friend struct ComponentAccess;
    static void invoke(ClickCallback& slot, const MouseEvent& e);

    UIComponent* owner_;
    std::vector<UIComponent*> listed_in_;  // parents whose children lists hold this component
    std::uint64_t press_generation_ = 0;   // window press that set `pressed`
    std::uint16_t delivering_ = 0;         // Delivery bits of events being handled now
};

}  // namespace quarn::ui
