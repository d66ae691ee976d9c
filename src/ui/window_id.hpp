#pragma once
// Identity of a top-level window. Components use the all-ones value to mean "no window yet".

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>

namespace quarn::ui {

struct WindowId {
    std::uint64_t value = ~std::uint64_t{0};

    static constexpr WindowId none() { return WindowId{}; }
    constexpr bool is_none() const { return value == ~std::uint64_t{0}; }
    friend constexpr bool operator==(WindowId a, WindowId b) = default;
    friend constexpr auto operator<=>(WindowId a, WindowId b) = default;
};

// Next value of the process-wide window counter: 1, 2, 3, ... never reused. The window layer takes
// one per built window.
WindowId next_window_id();

// "WindowId(7)"; the display form is the bare number.
std::string debug_string(WindowId id);
std::ostream& operator<<(std::ostream& os, WindowId id);

}  // namespace quarn::ui

template <>
struct std::hash<quarn::ui::WindowId> {
    std::size_t operator()(quarn::ui::WindowId id) const noexcept {
        return std::hash<std::uint64_t>{}(id.value);
    }
};
