/*
 * Base for dialogs that show a form on a card of fixed width, with a cancel and a primary button
 * at the bottom right. open_window builds the window and registers the card and its children on
 * the first opening, then lays out and shows the card at its current height. The card can hold the
 * window's keyboard focus itself, through focus_card and release_card_focus.
 */
#include "app/widgets/dialogs/form_dialog.hpp"

#include <algorithm>

#include "app/widgets/theme/style.hpp"
#include "ui/draw_context.hpp"
#include "ui/focus_manager.hpp"

namespace quarn::app::widgets {

FormDialog::FormDialog(std::string cancel_label, std::string primary_label)
    : cancel_btn_(DialogButton::cancel(std::move(cancel_label))),
      confirm_btn_(DialogButton::primary(std::move(primary_label))) {}

// The root refers to this card by pointer, so the card is taken out before it is gone.
FormDialog::~FormDialog() {
    dialog_.root().state().remove_child_ptr(this);
}

void FormDialog::set_open(bool open) {
    open_ = open;
    state().damage = frame();
    state().dirty = true;
}

std::pair<std::int32_t, std::int32_t> FormDialog::button_widths() const {
    return {std::max(64, cancel_btn_.measure_width()), std::max(64, confirm_btn_.measure_width())};
}

ui::Rect FormDialog::confirm_btn_frame() const {
    const std::int32_t w = button_widths().second;
    return ui::Rect{kWidth - 20 - w, height() - 44, w, 24};
}

// 28 is the right margin of 20 plus a gap of 8. With widths 64 and 80 the button starts at kWidth
// - 172 and ends at kWidth - 108, 8 before the confirm button at kWidth - 100.
ui::Rect FormDialog::cancel_btn_frame() const {
    const auto [cancel, confirm] = button_widths();
    return ui::Rect{kWidth - 28 - cancel - confirm, height() - 44, cancel, 24};
}

// Only the position is taken from the rectangle; the size comes from kWidth and height().
void FormDialog::arrange(const ui::Rect& rect) {
    set_frame(ui::Rect{rect.x, rect.y, kWidth, height()});
    sync_children_data();
}

void FormDialog::register_children() {
    for (ui::UIComponent* child : children())
        child->register_children();
}

// Measured from the window's origin, not from frame(). A closed card is not hit anywhere.
bool FormDialog::hit_test(std::int32_t x, std::int32_t y) const {
    return open_ && x >= 0 && x < kWidth && y >= 0 && y < height();
}

void FormDialog::open_window(ui::WindowId owner, std::int32_t owner_x, std::int32_t owner_y,
                             std::int32_t owner_w, std::int32_t owner_h, std::int32_t header_h,
                             std::initializer_list<ui::UIComponent*> children) {
    dialog_.set_header_h(header_h);
    dialog_.ensure_window(&ThemeColors::bg_elevated);
    // Children are registered on the first opening only; the list passed on later openings is not
    // used.
    if (dialog_.root().state().child_count() == 0) {
        dialog_.root().register_child(this);
        for (ui::UIComponent* c : children)
            register_child(c);
        register_children();
        // Registration passes the window down one level only: parts a child registered beforehand (an
        // editable dropdown's text field) would take the keyboard focus in no window.
        if (const auto window = dialog_.window()) dialog_.root().propagate_window_id(window->id());
    }
    set_open(true);
    // Read anew on each opening, so a form whose height has changed gets a window to match.
    const std::int32_t h = height();
    arrange(ui::Rect{0, 0, kWidth, h});
    dialog_.root().arrange(ui::Rect{0, 0, kWidth, h});
    dialog_.show(owner, owner_x, owner_y, owner_w, owner_h, kWidth, h);
}

void FormDialog::focus_card() {
    if (auto window = dialog_.window()) {
        ui::set_focused_component(window->id(), this);
        set_focused(true);
    }
}

void FormDialog::release_card_focus() {
    if (!focused()) return;
    set_focused(false);
    // Focus that has moved to another component, such as a text field, is left there.
    if (auto window = dialog_.window(); window && ui::focused_component(window->id()) == this)
        ui::set_focused_component(window->id(), nullptr);
}

void FormDialog::paint_card(ui::DrawContext& ctx, std::string_view title, ui::Rect title_rect) {
    const ThemeColors& c = colors();
    const std::int32_t h = height();
    // The border colour fills a rectangle one point larger on each side, and the card's background
    // then covers all but its rim.
    ctx.fill_rounded_rect(ui::Rect{-1, -1, kWidth + 2, h + 2}, 9, c.border);
    ctx.fill_rounded_rect(ui::Rect{0, 0, kWidth, h}, 8, c.bg_elevated);
    ctx.set_font(std::nullopt, 14.0f, false);
    ctx.set_text_color(c.text);
    ctx.draw_text_ex(title, title_rect, 0);
}

// Offers the release to the children in order and stops at the first visible, enabled one under
// the pointer that consumes it. False tells the caller that no child took it.
bool FormDialog::release_on_child(const ui::MouseEvent& e) {
    for (ui::UIComponent* child : children())
        if (child->visible() && child->hit_test(e.x, e.y) && child->enabled() &&
            child->on_mouse_up(e) == ui::EventResult::Consume)
            return true;
    return false;
}

}  // namespace quarn::app::widgets
