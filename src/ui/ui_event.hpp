#pragma once
// Application-level event travelling through a window's component tree.

#include <any>
#include <cstdint>
#include <optional>
#include <utility>

#include "ui/window_id.hpp"

namespace quarn::ui {

struct UIEvent {
    std::optional<WindowId> target_window;  // none: meant for every window
    std::any payload_value;                 // empty: no payload
    std::uint32_t kind = 0;                 // numbering belongs to the application
    bool consumed = false;                  // set by the handler that took it; stops broadcasting

    UIEvent() = default;
    explicit UIEvent(std::uint32_t k, std::optional<WindowId> target = std::nullopt)
        : target_window(target), kind(k) {}
    template <class T>
    UIEvent(std::uint32_t k, T&& payload, std::optional<WindowId> target = std::nullopt)
        : target_window(target), payload_value(std::forward<T>(payload)), kind(k) {}

    // The payload when one is present and its type is exactly T, else nullptr.
    template <class T>
    const T* payload() const {
        return std::any_cast<T>(&payload_value);
    }
    bool has_payload() const { return payload_value.has_value(); }
};

}  // namespace quarn::ui
