#include "app/widgets/dialogs/input_dialog.hpp"

#include "ui/draw_context.hpp"

namespace quarn::app::widgets {

namespace {

std::string_view trim(std::string_view s) {
    const auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!s.empty() && space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && space(s.back()))
        s.remove_suffix(1);
    return s;
}

}  // namespace

InputDialog::InputDialog() : CardDialog("Save") {}

void InputDialog::register_children() {
    input_.register_children();
    cancel_btn_.register_children();
    primary_btn_.register_children();
}

void InputDialog::show(ui::WindowId owner, std::int32_t owner_x, std::int32_t owner_y, std::int32_t owner_w,
                       std::int32_t owner_h, std::string title, std::string_view initial) {
    if (!children_registered_) input_.on_submit = [this] { perform_confirm(); };
    cancel_btn_.set_click([this](const ui::MouseEvent&) { hide(); });
    primary_btn_.set_click([this](const ui::MouseEvent&) { perform_confirm(); });
    title_ = std::move(title);
    input_.set_value(initial);
    prepare(kHeight, {&input_, &cancel_btn_, &primary_btn_});
    present(owner, owner_x, owner_y, owner_w, owner_h);
    input_.take_focus();
    input_.select_all();
}

void InputDialog::hide() {
    input_.release_focus();
    open_ = false;
    dialog_.hide();
}

void InputDialog::perform_confirm() {
    const std::string text(trim(input_.value()));
    if (text.empty() && !allow_empty) return;
    if (on_confirm) {
        auto cb = on_confirm;
        cb(text);
    }
    hide();
}

void InputDialog::set_on_dismiss(std::function<void()> cb) {
    dismiss_hook_ = std::make_shared<std::function<void()>>(std::move(cb));
    dialog_.on_hide = [hook = dismiss_hook_] {
        if (*hook) (*hook)();
    };
}

void InputDialog::arrange(const ui::Rect& rect) {
    CardDialog::arrange(rect);
    input_.arrange(ui::Rect{16, 49, 328, 32});
}

ui::EventResult InputDialog::on_key_down(const ui::KeyEvent& e) {
    if (e.key == ui::KeyCode::of(ui::Key::Escape)) {
        // Escape and the close button end the dialog as its cancel button does, so the open flag
        // and the input's focus go with the window.
        input_.on_key_down(e);
        if (is_open()) hide();
        return ui::EventResult::Consume;
    }
    input_.on_key_down(e);
    return ui::EventResult::Consume;
}

ui::EventResult InputDialog::on_mouse_up(const ui::MouseEvent& e) {
    if (!release_on_child(e) && !hit_test(e.x, e.y)) hide();
    return ui::EventResult::Consume;
}

void InputDialog::paint(ui::DrawContext& ctx) {
    paint_card_and(ctx, {&input_});
}

}  // namespace quarn::app::widgets
