/*
 * Declares a fixed-height row that owns a copy of its location, its hover flag and an optional
 * click callback. The owner arranges it, forwards mouse events to it, and may swap its data
 * through set_location() without creating a new row.
 */
#pragma once
// One file location of an AI search answer: name, line number and snippet.

#include <functional>
#include <string>

#include "app/ui/ai_search/ai_types.hpp"
#include "app/ui/framework.hpp"

namespace quarn::app::ui::search {

class AiResultLocation : public UIComponent {
public:
    explicit AiResultLocation(AiSearchLocation location) : location_(std::move(location)) {}

    const AiSearchLocation& location() const { return location_; }
    void set_location(AiSearchLocation location);
    // Replaces the previous callback; the name is passed by reference to the row's own data.
    void set_on_click(std::function<void(const std::string& name, std::uint32_t line)> fn) {
        on_click_ = std::move(fn);
    }
    bool is_hovered() const { return hovered_; }

    // The 22 pixels are also written into AiResultGroup's 23-pixel row pitch, so both change
    // together.
    Size measure(const Constraints& c) override { return c.clamp(c.max_w, 22); }
    void arrange(const Rect& rect) override { set_frame(rect); }
    void paint(DrawContext& ctx) override;
    EventResult on_mouse_up(const MouseEvent& e) override;
    EventResult on_mouse_move(const MouseEvent& e) override;
    void on_mouse_leave() override;

private:
    AiSearchLocation location_;
    // Kept up to date by on_mouse_move() and on_mouse_leave(); the owner must send the leave for
    // the highlight to go away.
    bool hovered_ = false;
    std::function<void(const std::string&, std::uint32_t)> on_click_;
};

}  // namespace quarn::app::ui::search
