#pragma once
// The rounded push button at the bottom of dialogs, in a cancel and a primary kind.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/widgets/theme/style.hpp"
#include "ui/uicomponent.hpp"

namespace quarn::app::widgets {

class DialogButton : public ui::UIComponent {
public:
    using OnClick = std::function<void(const ui::MouseEvent&)>;

    DialogButton(std::string label, ThemeColor bg, ThemeColor bg_hover, ThemeColor text_color,
                 std::optional<ThemeColor> border);
    // Background hover, hover background active, text text, border border.
    static DialogButton cancel(std::string label);
    // White text, no border; accent and accent hover unless given.
    static DialogButton primary(std::string label, ThemeColor bg = &ThemeColors::accent,
                                ThemeColor bg_hover = &ThemeColors::accent_hover);
    DialogButton(DialogButton&&) = delete;

    void set_label(std::string label);
    const std::string& label() const { return label_; }
    void set_theme(ThemeColor bg, ThemeColor bg_hover, ThemeColor text_color);
    void set_border_color(std::optional<ThemeColor> border);
    // In the current style.
    std::optional<Color> border_color() const;
    Color background() const;
    // The label at 12 points plus 24.
    std::int32_t measure_width() const;
    // Shared, so that the owner may replace it while it runs.
    void set_click(OnClick cb) { on_click_ = std::make_shared<OnClick>(std::move(cb)); }

    ui::Size measure(const ui::Constraints& constraints) override;
    void arrange(const ui::Rect& rect) override { set_frame(rect); }
    void paint(ui::DrawContext& ctx) override;
    ui::EventResult on_mouse_down(const ui::MouseEvent& e) override;
    ui::EventResult on_mouse_up(const ui::MouseEvent& e) override;
    void on_mouse_enter() override { set_hovered(true); }
    void on_mouse_leave() override { set_hovered(false); }

private:
    std::shared_ptr<OnClick> on_click_;
    std::string label_;
    ThemeColor bg_;
    ThemeColor bg_hover_;
    ThemeColor text_;
    std::optional<ThemeColor> border_;
};

}  // namespace quarn::app::widgets
