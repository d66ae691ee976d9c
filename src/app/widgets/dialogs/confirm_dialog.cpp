/*
 * Asks one question at a time in a card and reports the answer through on_result. show loads the
 * texts, handlers and theme, derives the card's height from the wrapped message, presents it and
 * takes the window's focus. Clicks, keys and releases outside the card end in perform_confirm or
 * perform_cancel, which run the callback and then hide the card unless shows_ has moved on
 * meanwhile. paint wraps the message again, so it has to use the same font and width as show.
 */
#include "app/widgets/dialogs/confirm_dialog.hpp"

#include "app/widgets/paint_util.hpp"
#include "app/widgets/text/word_lines.hpp"
#include "ui/draw_context.hpp"
#include "ui/focus_manager.hpp"

namespace quarn::app::widgets {

// 328 is also the width of the text column in paint, so a line that fits here fits there.
std::vector<std::string> wrap_text_to_lines(const ui::DrawContext& ctx, std::string_view text) {
    return wrap_words_to_lines(ctx, text, 328.0f);
}

ConfirmDialog::ConfirmDialog() : CardDialog("OK"), back_btn_(DialogButton::cancel("Cancel")) {
    back_btn_.set_visible(false);
}

// The button is as wide as its label needs but at least 64, and ends 8 left of the cancel button.
// With the cancel button at x 200 and a measured width of 74, it starts at 200 - 8 - 74 = 118.
ui::Rect ConfirmDialog::back_btn_frame() const {
    if (!back_btn_.visible()) return ui::Rect{};
    const std::int32_t w = std::max(64, back_btn_.measure_width());
    return ui::Rect{cancel_btn_frame().x - 8 - w, height_ - 40, w, 24};
}

void ConfirmDialog::arrange(const ui::Rect& rect) {
    CardDialog::arrange(rect);
    back_btn_.arrange(back_btn_frame());
}

// One instance serves many questions, so both branches set the full theme; otherwise the danger
// look of one question would carry over to the next.
void ConfirmDialog::apply_confirm_theme() {
    if (danger_) {
        primary_btn_.set_theme(&ThemeColors::error, &ThemeColors::error, Color::rgba(0xff, 0xff, 0xff));
    } else {
        primary_btn_.set_theme(&ThemeColors::accent, &ThemeColors::accent_hover,
                               Color::rgba(0xff, 0xff, 0xff));
    }
    primary_btn_.set_border_color(std::nullopt);
}

void ConfirmDialog::register_children() {
    cancel_btn_.register_children();
    primary_btn_.register_children();
    back_btn_.register_children();
}

void ConfirmDialog::show(ui::WindowId owner, std::int32_t owner_x, std::int32_t owner_y, std::int32_t owner_w,
                         std::int32_t owner_h, std::string title, std::string message,
                         std::string confirm_label, std::string cancel_label, bool danger,
                         std::string back_label) {
    // Counted on each call, so that an answer callback which calls show again is noticed by
    // finish_answer.
    ++shows_;
    // Only the cancel button goes through perform_cancel_button. The back button calls
    // perform_cancel directly, so on_cancel_button does not hear of it.
    cancel_btn_.set_click([this](const ui::MouseEvent&) { perform_cancel_button(); });
    primary_btn_.set_click([this](const ui::MouseEvent&) { perform_confirm(); });
    back_btn_.set_click([this](const ui::MouseEvent&) { perform_cancel(); });
    // With no back label the button is hidden and keeps its former text, and back_btn_frame then
    // yields an empty rectangle.
    back_btn_.set_visible(!back_label.empty());
    if (!back_label.empty()) back_btn_.set_label(std::move(back_label));
    title_ = std::move(title);
    message_ = std::move(message);
    primary_btn_.set_label(std::move(confirm_label));
    cancel_btn_.set_label(std::move(cancel_label));
    danger_ = danger;
    apply_confirm_theme();
    auto ctx = ui::DrawContext::new_measuring();
    // The same font as in paint: a different one could wrap into another number of lines than the
    // height was computed for.
    ctx.set_font(std::nullopt, 12.0f, false);
    const auto lines = wrap_text_to_lines(ctx, message_);
    // Each line takes 18, on top of 97 for the rest of the card. An empty message still counts as
    // one line: 18 + 97 = 115, while three lines give 54 + 97 = 151.
    prepare(static_cast<std::int32_t>(std::max<std::size_t>(lines.size(), 1)) * 18 + 97,
            {&cancel_btn_, &primary_btn_, &back_btn_});
    present(owner, owner_x, owner_y, owner_w, owner_h);
    // Nothing in the card takes the keyboard, so the card holds the window's focus itself: keys
    // other than Escape reach the dialog only through its focused component.
    if (auto window = dialog_.window()) {
        ui::set_focused_component(window->id(), this);
        set_focused(true);
    }
}

void ConfirmDialog::hide() {
    open_ = false;
    if (focused()) {
        set_focused(false);
        // The window's focus is cleared only while it still points at this card, so a component
        // that has taken it since keeps it.
        if (auto window = dialog_.window(); window && ui::focused_component(window->id()) == this)
            ui::set_focused_component(window->id(), nullptr);
    }
    dialog_.hide();
}

// An answer may ask the next question on this same dialog (a save that must ask first): that one
// stays shown.
void ConfirmDialog::finish_answer(std::uint64_t shows_before) {
    // If the count was 3 before the callback and the callback called show, it is now 4 and the new
    // question stays up.
    if (shows_ == shows_before) hide();
}

void ConfirmDialog::perform_confirm() {
    const std::uint64_t shows = shows_;
    if (on_result) {
        // The callback runs from a copy, because it may assign a new on_result while it is still
        // running.
        auto cb = on_result;
        cb(true);
    }
    finish_answer(shows);
}

void ConfirmDialog::perform_cancel_button() {
    if (on_cancel_button) {
        auto cb = on_cancel_button;
        cb();
    }
    perform_cancel();
}

void ConfirmDialog::perform_cancel() {
    const std::uint64_t shows = shows_;
    if (on_result) {
        auto cb = on_result;
        cb(false);
    }
    finish_answer(shows);
}

ui::EventResult ConfirmDialog::on_key_down(const ui::KeyEvent& e) {
    const ui::Key key = e.key.key;
    if (key == ui::Key::Enter || key == ui::Key::NumpadEnter) {
        perform_confirm();
    } else if (key == ui::Key::Escape) {
        // Escape and the close button cancel like a click outside, so the owner hears the answer.
        if (open_) perform_cancel();
    }
    // The answer may have hidden the dialog, so a repaint is asked for only if it is still open.
    if (open_) invalidate();
    return ui::EventResult::Consume;
}

ui::EventResult ConfirmDialog::on_mouse_up(const ui::MouseEvent& e) {
    // The children get the release first. One that no child consumed cancels only when it lies
    // outside the card; on the card's empty area it does nothing.
    if (!release_on_child(e) && !hit_test(e.x, e.y)) perform_cancel();
    return ui::EventResult::Consume;
}

void ConfirmDialog::paint(ui::DrawContext& ctx) {
    if (!open_) return;
    ctx.push_clip(frame());
    paint_card(ctx);
    ctx.set_font(std::nullopt, 12.0f, false);
    ctx.set_text_color(colors().text_secondary);
    const auto lines = wrap_text_to_lines(ctx, message_);
    // Line tops start at 45 and step by the 18 used in show's height, so the third line is at 45 +
    // 36 = 81.
    for (std::size_t i = 0; i < lines.size(); ++i)
        ctx.draw_text_centered(lines[i], ui::Rect{16, 45 + 18 * static_cast<std::int32_t>(i), 328, 18});
    finish_paint(*this);
    ctx.pop_clip();
    cancel_btn_.paint(ctx);
    primary_btn_.paint(ctx);
    if (back_btn_.visible()) back_btn_.paint(ctx);
}

}  // namespace quarn::app::widgets
