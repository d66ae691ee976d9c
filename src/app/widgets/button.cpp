#include "app/widgets/button.hpp"

#include "app/widgets/paint_util.hpp"
#include "ui/draw_context.hpp"

namespace quarn::app::widgets {

std::optional<Color> StateColors::resolve(bool is_pressed, bool is_hovered, bool is_disabled) const {
    if (is_disabled) return disabled ? disabled : normal;
    if (is_pressed) return pressed ? pressed : hover ? hover : normal;
    if (is_hovered) return hover ? hover : normal;
    return normal;
}

ButtonColors button_colors(ButtonKind kind, const ThemeColors& c) {
    const auto states = [](Color normal, Color hover, Color pressed) {
        return StateColors{normal, hover, pressed, std::nullopt};
    };
    switch (kind) {
        case ButtonKind::Custom:
            break;
        case ButtonKind::Primary:
            return {states(c.accent, c.accent_hover, c.accent_hover),
                    states(c.text_on_accent, c.text_on_accent, c.text_on_accent),
                    {},
                    std::nullopt};
        case ButtonKind::Ghost:
            return {states(c.bg_elevated, c.hover, c.active),
                    states(c.text_secondary, c.text, c.text),
                    {},
                    c.border};
        case ButtonKind::GhostSoft:
            return {
                states(c.hover, c.active, c.active), states(c.text_secondary, c.text, c.text), {}, c.border};
        case ButtonKind::Plain:
            return {
                states(c.bg_elevated, c.hover, c.active), states(c.text, c.text, c.text), {}, std::nullopt};
        case ButtonKind::AccentSubtle:
            return {StateColors{c.accent_subtle, c.accent_hover, std::nullopt, std::nullopt},
                    StateColors{c.accent, c.text_on_accent, std::nullopt, std::nullopt},
                    StateColors{c.accent, c.text_on_accent, std::nullopt, std::nullopt}, c.accent_hover};
    }
    return {};
}

Button::Button(std::string label) : label_(std::move(label)) {}

void Button::set_kind(ButtonKind kind) {
    kind_ = kind;
    changed();
}

ButtonColors Button::colors_now() const {
    if (kind_ != ButtonKind::Custom) return button_colors(kind_, style().colors);
    return {bg_, text_, icon_colors_, border_};
}

void Button::changed() {
    invalidate();
}

void Button::set_label(std::string label) {
    label_ = std::move(label);
    changed();
}
void Button::set_hint(std::string hint) {
    hint_ = std::move(hint);
    changed();
}
void Button::set_icon(std::shared_ptr<const IconPainter> icon) {
    icon_ = std::move(icon);
    changed();
}
void Button::set_bg(Color c) {
    bg_.normal = c;
    changed();
}
void Button::set_bg_hover(Color c) {
    bg_.hover = c;
    changed();
}
void Button::set_bg_pressed(Color c) {
    bg_.pressed = c;
    changed();
}
void Button::set_text_color(Color c) {
    text_.normal = c;
    changed();
}
void Button::set_text_color_hover(Color c) {
    text_.hover = c;
    changed();
}
void Button::set_text_color_pressed(Color c) {
    text_.pressed = c;
    changed();
}
void Button::set_icon_color(Color c) {
    icon_colors_.normal = c;
    changed();
}
void Button::set_icon_color_hover(Color c) {
    icon_colors_.hover = c;
    changed();
}
void Button::set_border_color(Color c) {
    border_ = c;
    changed();
}

Color Button::fg_color() const {
    return colors_now().text.resolve(pressed(), hovered(), !enabled()).value_or(style().colors.text);
}

ui::Size Button::measure(const ui::Constraints& constraints) {
    const Metrics& m = style().metrics;
    auto ctx = ui::DrawContext::new_measuring();
    std::int32_t w = text_width(ctx, label_, m.font_size);
    if (!hint_.empty()) w += text_width(ctx, hint_, m.small_font_size) + 8;
    if (icon_) w += m.icon_size + m.icon_gap;
    w += 2 * m.padding_x;
    const auto font_h = static_cast<std::int32_t>(m.font_size);
    const std::int32_t h = (icon_ ? std::max(m.icon_size, font_h) : font_h) + 2 * m.padding_y;
    return constraints.clamp(w, h);
}

void Button::paint(ui::DrawContext& ctx) {
    const ui::Rect f = frame();
    if (f.is_empty()) return;
    const Style& s = style();
    const ThemeColors& colors = s.colors;
    const Metrics& m = s.metrics;
    const float font_size = m.font_size, hint_font_size = m.small_font_size;
    const std::int32_t padding_x = m.padding_x, icon_size = m.icon_size, icon_gap = m.icon_gap;
    ctx.push_clip(f);
    const bool disabled = !enabled();
    const ButtonColors now = colors_now();
    Color bg = now.bg.resolve(pressed(), hovered(), disabled)
                   .value_or(!disabled && (pressed() || hovered()) ? colors.active : colors.hover);
    Color fg = fg_color();
    if (disabled) {
        bg = scale_alpha(bg, 0.4f);
        fg = scale_alpha(fg, 0.4f);
    }
    ctx.fill_rounded_rect(f, m.radius, bg);
    if (now.border) ctx.stroke_rounded_rect(f, m.radius, *now.border);

    const std::int32_t label_w = text_width(ctx, label_, font_size);
    const std::int32_t icon_w = icon_ ? icon_size + icon_gap : 0;
    std::int32_t hint_w = 0, tail = 0;
    if (!hint_.empty()) {
        hint_w = text_width(ctx, hint_, hint_font_size);
        tail = -(hint_w + 6);
    }
    std::int32_t x = f.x + padding_x;
    if (centered) x = std::max(f.x + padding_x, f.x + (f.w + tail - icon_w - label_w) / 2);
    if (icon_) {
        Color ic = now.icon.resolve(pressed(), hovered(), disabled).value_or(fg_color());
        if (disabled) ic = scale_alpha(ic, 0.4f);
        (*icon_)(ctx, x, f.y + (f.h - icon_size) / 2, icon_size, ic);
        x += icon_size + icon_gap;
    }
    ctx.set_font(std::nullopt, font_size, false);
    ctx.set_text_color(fg);
    ctx.draw_text_centered(label_, ui::Rect{x, f.y, label_w, f.h});
    if (!hint_.empty()) {
        ctx.set_font(std::nullopt, hint_font_size, false);
        ctx.set_text_color(disabled ? scale_alpha(colors.text_muted, 0.4f) : colors.text_muted);
        ctx.draw_text_centered(hint_, ui::Rect{x + label_w + 6, f.y, hint_w, f.h});
    }
    ctx.pop_clip();
    finish_paint(*this);
}

ui::EventResult Button::on_mouse_down(const ui::MouseEvent&) {
    if (!pressed()) set_pressed(true);
    return ui::EventResult::Consume;
}

ui::EventResult Button::on_mouse_up(const ui::MouseEvent&) {
    if (!pressed()) return ui::EventResult::Bubble;
    set_pressed(false);
    if (on_click_) {
        auto cb = on_click_;  // the callback may replace itself
        cb();
    }
    return ui::EventResult::Consume;
}

}  // namespace quarn::app::widgets
