#pragma once
// Where the parts of a remote window read their colours. The window keeps one style record, built
// from the theme its owner hands it; each part holds a reference to it and reads it at paint, so a
// theme change replaces that one record and the window repaints. A part made without a window (a
// headless test) reads the current style.

#include "app/ui/framework.hpp"

namespace quarn::app::ui::debug::remote {

class RemoteStyle {
public:
    RemoteStyle() = default;
    explicit RemoteStyle(const widgets::Style& record) : record_(&record) {}

    const widgets::Style& style() const { return record_ != nullptr ? *record_ : widgets::style(); }
    const widgets::ThemeColors& colors() const { return style().colors; }

private:
    const widgets::Style* record_ = nullptr;
};

}  // namespace quarn::app::ui::debug::remote
