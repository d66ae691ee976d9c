/*
 * Keeps style state per thread: a stack for each window, a fallback stack and a pointer to the
 * stack in use. `set_window_style` creates or updates a window's base record, `StyleScope` makes a
 * stack current, and `style()` and `StyleOverride` then work on it.
 */
#include "app/widgets/theme/style.hpp"

#include <map>
#include <memory>

namespace quarn::app::widgets {

namespace {

// Starts at 1 and counts per thread, so generations are comparable only within one thread.
std::uint64_t next_generation() {
    thread_local std::uint64_t counter = 0;
    return ++counter;
}

thread_local StyleStack* current_stack = nullptr;

std::map<ui::WindowId, std::unique_ptr<StyleStack>>& window_stacks() {
    thread_local std::map<ui::WindowId, std::unique_ptr<StyleStack>> stacks;
    return stacks;
}

}  // namespace

Style Style::for_mode(ThemeModeConfig mode, WindowThemeConfig theme) {
    return Style{ThemeColors::for_mode(mode, theme), Metrics{}};
}

StyleStack::StyleStack() : StyleStack(Style::for_mode(ThemeModeConfig::Light, WindowThemeConfig::Amber)) {}

StyleStack::StyleStack(const Style& base) {
    entries_.push_back(Entry{base, next_generation()});
}

// An equal style keeps its generation, so caches built from it stay valid.
bool StyleStack::set_base(const Style& style) {
    if (entries_.front().style == style) return false;
    entries_.front() = Entry{style, next_generation()};
    return true;
}

void StyleStack::push(const Style& style) {
    entries_.push_back(Entry{style, next_generation()});
}

void StyleStack::pop() {
    // The base entry must remain, because `base()` and `top()` need a non-empty deque.
    if (entries_.size() > 1) entries_.pop_back();
}

StyleStack& fallback_style_stack() {
    thread_local StyleStack stack;
    return stack;
}

StyleStack& current_style_stack() {
    return current_stack != nullptr ? *current_stack : fallback_style_stack();
}

const Style& style() {
    return current_style_stack().top();
}

StyleScope::StyleScope(StyleStack& stack) : previous_(current_stack) {
    current_stack = &stack;
}

StyleScope::~StyleScope() {
    current_stack = previous_;
}

StyleOverride::StyleOverride(const Style& style) : stack_(current_style_stack()) {
    stack_.push(style);
}

// Edits a copy, so the record below returns unchanged on pop.
StyleOverride::StyleOverride(const std::function<void(Style&)>& edit) : stack_(current_style_stack()) {
    Style changed = stack_.top();
    edit(changed);
    stack_.push(changed);
}

// Pops the stack captured at construction, even if another is current by now.
StyleOverride::~StyleOverride() {
    stack_.pop();
}

StyleStack& window_style(ui::WindowId window) {
    auto& stacks = window_stacks();
    const auto it = stacks.find(window);
    return it != stacks.end() ? *it->second : fallback_style_stack();
}

// Destroys the stack, so no scope or override may still refer to it.
void drop_window_style(ui::WindowId window) {
    window_stacks().erase(window);
}

bool set_window_style(ui::WindowId window, const Style& style) {
    auto& slot = window_stacks()[window];
    if (!slot) {
        slot = std::make_unique<StyleStack>(style);
        return true;
    }
    return slot->set_base(style);
}

}  // namespace quarn::app::widgets
