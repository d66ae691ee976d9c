#pragma once
// A yes/no question: a title, a wrapped message, a cancel and a confirm button, and an optional
// danger look. Owners keep one instance and call show whenever they ask.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/widgets/dialogs/card_dialog.hpp"

namespace quarn::app::widgets {

class ConfirmDialog : public CardDialog {
public:
    explicit ConfirmDialog();

    // The owner rectangle is the owner window's screen position and size.
    // A non-empty `back_label` adds a third button left of the two that only takes the question back
    // (as Escape does): for questions whose cancel label is an answer ("Don't Save").
    void show(ui::WindowId owner, std::int32_t owner_x, std::int32_t owner_y, std::int32_t owner_w,
              std::int32_t owner_h, std::string title, std::string message, std::string confirm_label,
              std::string cancel_label, bool danger, std::string back_label = {});
    // The third button's place while it shows, else an empty rectangle.
    ui::Rect back_btn_frame() const;
    void hide();
    // on_result(true), then hide unless the callback asked another question with show.
    void perform_confirm();
    // on_result(false), then hide unless the callback asked another question with show.
    void perform_cancel();
    // The cancel button: on_cancel_button, then perform_cancel.
    void perform_cancel_button();
    const std::string& message() const { return message_; }
    bool danger() const { return danger_; }

    // true: confirmed; false: cancelled (button, Escape, close button or a click outside).
    std::function<void(bool)> on_result;
    // Only the cancel button itself, before on_result(false): for a cancel label that is an answer
    // ("Don't Save") rather than a way back.
    std::function<void()> on_cancel_button;

    void register_children() override;
    void arrange(const ui::Rect& rect) override;
    void paint(ui::DrawContext& ctx) override;
    ui::EventResult on_key_down(const ui::KeyEvent& e) override;
    ui::EventResult on_mouse_up(const ui::MouseEvent& e) override;

private:
    void apply_confirm_theme();

    void finish_answer(std::uint64_t shows_before);

    DialogButton back_btn_;
    std::string message_;
    bool danger_ = false;
    std::uint64_t shows_ = 0;
};

// Splits text into lines at most 328 points wide in the context's current font: paragraphs at line
// feeds, words at white space (a no-break space joins), over-long words broken between characters.
std::vector<std::string> wrap_text_to_lines(const ui::DrawContext& ctx, std::string_view text);

}  // namespace quarn::app::widgets
