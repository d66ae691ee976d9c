#pragma once
// The text push button, with an optional icon and a secondary hint, and its colours per state.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/widgets/theme/style.hpp"
#include "ui/uicomponent.hpp"

namespace quarn::app::widgets {

// Colours of a widget per interaction state; any may be absent.
struct StateColors {
    std::optional<Color> normal;
    std::optional<Color> hover;
    std::optional<Color> pressed;
    std::optional<Color> disabled;

    // Disabled: disabled, else normal. Pressed: pressed, hover, normal. Hovered: hover, normal.
    std::optional<Color> resolve(bool is_pressed, bool is_hovered, bool is_disabled) const;
};

// The look of a button, turned into colours from the style at each paint, so that a theme change
// needs no restyling. Custom: only the colours set on the button, else the kit's defaults.
enum class ButtonKind : std::uint8_t {
    Custom,
    Primary,       // accent fill, text on accent
    Ghost,         // raised fill, border, secondary text
    GhostSoft,     // hover fill, border, secondary text
    Plain,         // raised fill, plain text
    AccentSubtle,  // subtle accent fill and accent text, solid accent on hover
};

// A kind's colours in the given theme; every colour of a kind other than Custom is set.
struct ButtonColors {
    StateColors bg;
    StateColors text;
    StateColors icon;
    std::optional<Color> border;
};
ButtonColors button_colors(ButtonKind kind, const ThemeColors& colors);

// Draws an icon into the square (x, y, size, size) in the given colour.
using IconPainter =
    std::function<void(ui::DrawContext& ctx, std::int32_t x, std::int32_t y, std::int32_t size, Color color)>;

class Button : public ui::UIComponent {
public:
    explicit Button(std::string label);

    void set_label(std::string label);
    const std::string& label() const { return label_; }
    void set_hint(std::string hint);
    void set_icon(std::shared_ptr<const IconPainter> icon);
    bool has_icon() const { return icon_ != nullptr; }
    void set_bg(Color c);
    void set_bg_hover(Color c);
    void set_bg_pressed(Color c);
    void set_text_color(Color c);
    void set_text_color_hover(Color c);
    void set_text_color_pressed(Color c);
    void set_icon_color(Color c);
    void set_icon_color_hover(Color c);
    void set_border_color(Color c);
    // A kind other than Custom takes the place of the colours set one by one.
    void set_kind(ButtonKind kind);
    ButtonKind kind() const { return kind_; }
    // The resolved text colour, else the theme's text colour.
    Color fg_color() const;
    // Runs on release after a press.
    void set_click_callback(std::function<void()> cb) { on_click_ = std::move(cb); }

    // Sizes, paddings and radius come from the style's metrics; the owner may centre the content.
    bool centered = false;

    ui::Size measure(const ui::Constraints& constraints) override;
    void arrange(const ui::Rect& rect) override { set_frame(rect); }
    void paint(ui::DrawContext& ctx) override;
    ui::EventResult on_mouse_down(const ui::MouseEvent& e) override;
    ui::EventResult on_mouse_up(const ui::MouseEvent& e) override;
    void on_mouse_enter() override { set_hovered(true); }
    void on_mouse_leave() override { set_hovered(false); }

private:
    void changed();
    // The colours this paint uses: the kind's in the current style, else those set.
    ButtonColors colors_now() const;

    std::string label_;
    std::string hint_;
    std::shared_ptr<const IconPainter> icon_;
    std::function<void()> on_click_;
    StateColors bg_;
    StateColors text_;
    StateColors icon_colors_;
    std::optional<Color> border_;
    ButtonKind kind_ = ButtonKind::Custom;
};

}  // namespace quarn::app::widgets
