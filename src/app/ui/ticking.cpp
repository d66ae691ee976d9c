#include "app/ui/ticking.hpp"

#include "ui/app.hpp"

namespace quarn::app::ui {

WakeFn default_wake() {
    return [] { ::quarn::ui::awake(); };
}

Clock default_clock() {
    return [] { return std::chrono::steady_clock::now(); };
}

}  // namespace quarn::app::ui
