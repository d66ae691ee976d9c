#include "app/widgets/dialogs/card_dialog.hpp"

#include "app/widgets/paint_util.hpp"
#include "ui/draw_context.hpp"

namespace quarn::app::widgets {

CardDialog::CardDialog(std::string primary_label)
    : cancel_btn_(DialogButton::cancel("Cancel")),
      primary_btn_(DialogButton::primary(std::move(primary_label))) {}

CardDialog::~CardDialog() {
    dialog_.root().state().remove_child_ptr(this);
}

void CardDialog::set_open(bool open) {
    open_ = open;
    state().damage = frame();
    state().dirty = true;
}

std::pair<std::int32_t, std::int32_t> CardDialog::button_widths() const {
    return {std::max(64, cancel_btn_.measure_width()), std::max(64, primary_btn_.measure_width())};
}

ui::Rect CardDialog::cancel_btn_frame() const {
    const auto [lw, rw] = button_widths();
    return ui::Rect{336 - lw - rw, height_ - 40, lw, 24};
}

ui::Rect CardDialog::primary_btn_frame() const {
    const auto [lw, rw] = button_widths();
    return ui::Rect{344 - rw, height_ - 40, rw, 24};
}

ui::Size CardDialog::measure(const ui::Constraints& constraints) {
    return constraints.clamp(kWidth, height_);
}

void CardDialog::arrange(const ui::Rect& rect) {
    set_frame(ui::Rect{rect.x, rect.y, kWidth, height_});
    cancel_btn_.arrange(cancel_btn_frame());
    primary_btn_.arrange(primary_btn_frame());
}

bool CardDialog::hit_test(std::int32_t x, std::int32_t y) const {
    if (!open_ || x < 0) return false;
    return x < kWidth && y >= 0 && y < height_;
}

void CardDialog::prepare(std::int32_t height, const std::vector<ui::UIComponent*>& children) {
    dialog_.set_header_h(kHeaderHeight);
    dialog_.ensure_window(&ThemeColors::bg_elevated);
    if (dialog_.root().state().child_count() == 0) dialog_.root().register_child(this);
    if (!children_registered_) {
        children_registered_ = true;
        for (ui::UIComponent* c : children) {
            register_child(c);
            c->register_children();
        }
    }
    height_ = height;
    set_frame(ui::Rect{0, 0, kWidth, height_});
    set_open(true);
    arrange(ui::Rect{0, 0, kWidth, height_});
    dialog_.root().arrange(ui::Rect{0, 0, kWidth, height_});
}

void CardDialog::present(ui::WindowId owner, std::int32_t owner_x, std::int32_t owner_y, std::int32_t owner_w,
                         std::int32_t owner_h) {
    dialog_.show(owner, owner_x, owner_y, owner_w, owner_h, kWidth, height_);
}

void CardDialog::paint_card(ui::DrawContext& ctx) {
    const Style& s = style();
    ctx.fill_rounded_rect(ui::Rect{-1, -1, kWidth + 2, height_ + 2}, s.metrics.card_radius + 1,
                          s.colors.border);
    ctx.fill_rounded_rect(ui::Rect{0, 0, kWidth, height_}, s.metrics.card_radius, s.colors.bg_elevated);
    const std::int32_t w = text_width(ctx, title_, 13.0f);
    ctx.set_text_color(colors().text);
    ctx.draw_text_centered(title_, ui::Rect{16 + (328 - w) / 2, 16, w, 17});
}

void CardDialog::paint_card_and(ui::DrawContext& ctx, std::initializer_list<ui::UIComponent*> children) {
    if (!open_) return;
    ctx.push_clip(frame());
    paint_card(ctx);
    state().damage.reset();
    state().dirty = false;
    ctx.pop_clip();
    for (auto* child : children)
        child->paint(ctx);
    cancel_btn_.paint(ctx);
    primary_btn_.paint(ctx);
}

bool CardDialog::release_on_child(const ui::MouseEvent& e) {
    for (ui::UIComponent* c : children()) {
        if (c->hit_test(e.x, e.y) && c->enabled() && c->on_mouse_up(e) == ui::EventResult::Consume)
            return true;
    }
    return false;
}

}  // namespace quarn::app::widgets
