#pragma once
// Asks for one line of text: a title, a text input and cancel / save buttons.

#include <functional>
#include <memory>
#include <string>

#include "app/widgets/dialogs/card_dialog.hpp"
#include "app/widgets/text_input/text_input.hpp"

namespace quarn::app::widgets {

class InputDialog : public CardDialog {
public:
    static constexpr std::int32_t kHeight = 137;

    explicit InputDialog();

    void show(ui::WindowId owner, std::int32_t owner_x, std::int32_t owner_y, std::int32_t owner_w,
              std::int32_t owner_h, std::string title, std::string_view initial);
    void hide();
    // Takes the trimmed text; runs on_confirm and hides unless it is empty and empty answers are not
    // allowed (then the dialog stays open).
    void perform_confirm();
    // Runs whenever the dialog is hidden: cancel, Escape, close button, outside click, after a confirm.
    void set_on_dismiss(std::function<void()> cb);
    TextInput& input() { return input_; }

    std::function<void(const std::string&)> on_confirm;
    bool allow_empty = false;

    void register_children() override;
    void paint(ui::DrawContext& ctx) override;
    void arrange(const ui::Rect& rect) override;
    ui::EventResult on_key_down(const ui::KeyEvent& e) override;
    ui::EventResult on_mouse_up(const ui::MouseEvent& e) override;

private:
    TextInput input_;
    std::shared_ptr<std::function<void()>> dismiss_hook_;
};

}  // namespace quarn::app::widgets
