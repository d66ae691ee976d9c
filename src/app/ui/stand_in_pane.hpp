#pragma once
// The common body of a pane whose subsystem is not built yet: it fills its frame and names itself,
// so that layouts can be seen and tested. The panes' own issues replace the body, not the class.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "app/ui/framework.hpp"

namespace quarn::app::ui {

class StandInPane : public UIComponent {
public:
    StandInPane(std::string label) : label_(std::move(label)) {}

    const std::string& label() const { return label_; }

    Size measure(const Constraints& c) override { return c.clamp(c.max_w, c.max_h); }
    void arrange(const Rect& rect) override { set_frame(rect); }
    void paint(DrawContext& ctx) override;
    EventResult on_mouse_down(const MouseEvent&) override { return EventResult::Consume; }
    EventResult on_mouse_up(const MouseEvent&) override { return EventResult::Consume; }

protected:
private:
    std::string label_;
};

// A stand-in pane that shows text: a selection (its text, its context such as file and line range,
// and where it lies) that may be dragged out, and the drop position shown while files are dragged in.
class TextPaneStandIn : public StandInPane {
public:
    using StandInPane::StandInPane;

    struct Selection {
        std::string text;
        std::string context;
        Rect rect;
    };
    bool selection_hit_test(std::int32_t x, std::int32_t y) const {
        return selection && selection->rect.contains(x, y);
    }
    void update_drop_cursor(std::int32_t x, std::int32_t y) { drop_cursor = std::pair{x, y}; }
    void clear_drop_cursor() { drop_cursor.reset(); }

    std::optional<Selection> selection;
    std::optional<std::pair<std::int32_t, std::int32_t>> drop_cursor;
};

}  // namespace quarn::app::ui
