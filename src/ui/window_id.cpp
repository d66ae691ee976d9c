#include "ui/window_id.hpp"

#include <fmt/format.h>

#include <atomic>
#include <ostream>

namespace quarn::ui {

WindowId next_window_id() {
    static std::atomic<std::uint64_t> counter{1};
    return WindowId{counter.fetch_add(1, std::memory_order_relaxed)};
}

std::string debug_string(WindowId id) {
    return fmt::format("WindowId({})", id.value);
}
std::ostream& operator<<(std::ostream& os, WindowId id) {
    return os << debug_string(id);
}

}  // namespace quarn::ui
