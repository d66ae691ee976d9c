#pragma once

#include <algorithm>
#include <cstdint>

#include "ui/types.hpp"

namespace quarn::ui {

// Layout bounds handed to UIComponent::measure. Callers keep min <= max.
struct Constraints {
    std::int32_t min_w = 0;
    std::int32_t min_h = 0;
    std::int32_t max_w = 0;
    std::int32_t max_h = 0;

    constexpr Size clamp(std::int32_t w, std::int32_t h) const {
        return Size{std::clamp(w, min_w, max_w), std::clamp(h, min_h, max_h)};
    }
    friend constexpr bool operator==(const Constraints&, const Constraints&) = default;
};

}  // namespace quarn::ui
