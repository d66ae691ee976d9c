#pragma once
// Headless tests paint outside any window: this makes a record of the test's colours current for
// as long as it lives.

#include "app/widgets/theme/style.hpp"

namespace quarn::app::widgets::testing {

class ScopedStyle {
public:
    explicit ScopedStyle(const ThemeColors& colors) : stack_(Style::with_colors(colors)), scope_(stack_) {}
    // A theme switch: the one record changes.
    void set(const ThemeColors& colors) { stack_.set_base(Style::with_colors(colors)); }

private:
    StyleStack stack_;
    StyleScope scope_;
};

}  // namespace quarn::app::widgets::testing
