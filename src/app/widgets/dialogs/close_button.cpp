#include "app/widgets/dialogs/close_button.hpp"

#include "app/widgets/paint_util.hpp"
#include "ui/draw_context.hpp"

namespace quarn::app::widgets {

namespace {

constexpr std::string_view kCrossIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 12 12"><path d="M2 2L10 10M10 2L2 10" )"
    R"(stroke="currentColor" stroke-width="1.5" stroke-linecap="round" fill="none"/></svg>)";

}  // namespace

bool CloseButton::take_action() {
    const bool was = clicked_;
    clicked_ = false;
    return was;
}

void CloseButton::paint(ui::DrawContext& ctx) {
    const ui::Rect f = frame();
    if (!f.is_empty()) {
        const Style& s = style();
        const ThemeColors& colors = s.colors;
        if (hovered()) ctx.fill_rounded_rect(f, s.metrics.radius, colors.hover);
        ctx.draw_svg_tint(kCrossIcon, ui::Rect{f.x + (f.w - 12) / 2, f.y + (f.h - 12) / 2, 12, 12},
                          colors.text_secondary);
    }
    finish_paint(*this);
}

ui::EventResult CloseButton::on_mouse_down(const ui::MouseEvent&) {
    return ui::EventResult::Consume;
}

ui::EventResult CloseButton::on_mouse_up(const ui::MouseEvent& e) {
    if (!frame().contains(e.x, e.y)) return ui::EventResult::Bubble;
    clicked_ = true;
    invalidate();
    return ui::EventResult::Consume;
}

}  // namespace quarn::app::widgets
