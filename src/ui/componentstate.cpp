#include "ui/componentstate.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include "ui/uicomponent.hpp"

namespace quarn::ui {

namespace {

struct TranslatorSlot {
    std::mutex mutex;
    std::shared_ptr<const TooltipTranslator> translator;
};

TranslatorSlot& translator_slot() {
    static TranslatorSlot slot;
    return slot;
}

void erase_first(std::vector<UIComponent*>& list, const UIComponent* item) {
    const auto it = std::find(list.begin(), list.end(), item);
    if (it != list.end()) list.erase(it);
}

}  // namespace

ComponentId next_component_id() {
    static std::atomic<ComponentId> counter{1};
    return counter.fetch_add(1, std::memory_order_relaxed);
}

void set_tooltip_translator(TooltipTranslator translator) {
    auto& slot = translator_slot();
    std::lock_guard lock(slot.mutex);
    slot.translator = translator ? std::make_shared<const TooltipTranslator>(std::move(translator)) : nullptr;
}

std::string translate_tooltip_key(std::string_view key) {
    std::shared_ptr<const TooltipTranslator> translator;
    {
        auto& slot = translator_slot();
        std::lock_guard lock(slot.mutex);
        translator = slot.translator;
    }
    return translator ? (*translator)(key) : std::string(key);
}

ComponentState::ComponentState(UIComponent* owner) : id(next_component_id()), owner_(owner) {}

bool ComponentState::set_frame(const Rect& rect) {
    if (rect == frame) return false;
    frame = rect;
    layout_dirty = true;
    dirty = true;
    damage = rect;
    return true;
}

void ComponentState::add_child_ptr(UIComponent* child) {
    children.push_back(child);
    if (child != nullptr) child->state().listed_in_.push_back(owner_);
}

bool ComponentState::has_child_ptr(const UIComponent* child) const {
    return std::find(children.begin(), children.end(), child) != children.end();
}

void ComponentState::remove_child_ptr(const UIComponent* child) {
    const auto it = std::find(children.begin(), children.end(), child);
    if (it == children.end()) return;
    UIComponent* c = *it;
    children.erase(it);
    if (c == nullptr) return;
    // The child no longer hangs off this component: drop the back links so neither side's
    // destructor touches the other later.
    auto& cs = c->state();
    erase_first(cs.listed_in_, owner_);
    if (cs.parent == owner_ && !has_child_ptr(c)) cs.parent = nullptr;
}

void ComponentState::clear_children() {
    while (!children.empty())
        remove_child_ptr(children.back());
}

void ComponentState::invoke(ClickCallback& slot, const MouseEvent& e) {
    if (!slot) return;
    // Run a moved-out copy so the callback may replace (and so destroy) the stored one.
    ClickCallback running = std::move(slot);
    slot = nullptr;
    running(e);
    if (!slot) slot = std::move(running);
}

std::optional<std::string> ComponentState::tooltip_text() const {
    if (!tooltip) return std::nullopt;
    if (tooltip->kind == TooltipText::Kind::Key) return translate_tooltip_key(tooltip->text);
    return tooltip->text;
}

void ComponentState::set_tooltip_key(std::string_view key) {
    if (key.empty()) {
        tooltip.reset();
    } else {
        tooltip = TooltipText{TooltipText::Kind::Key, std::string(key)};
    }
}

void ComponentState::set_tooltip_literal(std::string text) {
    tooltip = TooltipText{TooltipText::Kind::Literal, std::move(text)};
}

}  // namespace quarn::ui
