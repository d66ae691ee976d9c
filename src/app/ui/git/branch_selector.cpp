/*
 * Draws a compact button with a branch icon, a name shortened to the room available and a chevron,
 * and reports left clicks through on_click. The setters and the hover handlers store state and
 * invalidate, and paint derives colours and text from that state. measure and paint share the font
 * and the 42 px set aside around the name, so they have to change together.
 */
#include "app/ui/git/branch_selector.hpp"

#include <cmath>

#include "app/ui/git/git_icons.hpp"
#include "app/ui/git/git_row_list.hpp"

namespace quarn::app::ui::git {

namespace {

constexpr std::string_view kEllipsis = "\xe2\x80\xa6";

// The length of `text` less its last UTF-8 character.
std::size_t drop_last_char(std::string_view text) {
    std::size_t at = text.size();
    while (at > 0) {
        --at;
        // Bytes of the form 10xxxxxx continue a UTF-8 character, so the walk back stops at the
        // first byte that is not one. For "aé", three bytes long, it passes index 2, stops at 1
        // and leaves "a".
        if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) break;
    }
    return at;
}

}  // namespace

std::string fit_with_ellipsis(std::string_view text, std::int32_t width,
                              const std::function<std::int32_t(std::string_view)>& measure) {
    if (width < 1) return {};
    if (measure(text) <= width) return std::string(text);
    std::string_view cut = text;
    // Drops one character per round and measures again with the ellipsis attached. At 10 px per
    // character and a width of 35, "main" (40) becomes "mai…" (40), then "ma…" (30), which is
    // returned.
    while (!cut.empty()) {
        cut = cut.substr(0, drop_last_char(cut));
        std::string candidate = std::string(cut) + std::string(kEllipsis);
        if (measure(candidate) <= width) return candidate;
    }
    return std::string(kEllipsis);
}

void BranchSelector::set_branch(std::string name, bool detached) {
    name_ = std::move(name);
    detached_ = detached;
    invalidate();
}

void BranchSelector::set_active(bool active) {
    if (active == active_) return;
    active_ = active;
    invalidate();
}

Size BranchSelector::measure(const Constraints& c) {
    // The 42 px are 22 before the name (4 margin, 14 icon, 4 gap) and 20 after it (4 gap, 12
    // chevron, 4 margin). A name 60 px wide asks for 102, which leaves paint exactly 60 for the
    // text.
    std::int32_t w = 42;
    if (!name_.empty()) {
        auto ctx = DrawContext::begin_recording(1.0f);
        ctx->set_font(std::nullopt, widgets::metrics().font_size, false);
        w += text_width(*ctx, name_);
    }
    return c.clamp(w, 28);
}

void BranchSelector::paint(DrawContext& ctx) {
    const Rect f = frame();
    if (f.w <= 0 || f.h <= 0) {
        (void)take_damage();
        return;
    }
    const ThemeColors& c = colors();
    const bool lit = hover_ || active_;
    if (lit) ctx.fill_rounded_rect(f, widgets::metrics().field_radius, c.hover);
    // Detached takes precedence over hover and active, so the warning colour stays while the
    // button is lit.
    const Color icon = detached_ ? c.warning : lit ? c.text : c.text_muted;
    const Color text = detached_ ? c.warning : lit ? c.text : c.text_secondary;
    const std::int32_t mid = f.y + f.h / 2;
    ctx.draw_svg_tint(icons::kBranch, Rect{f.x + 4, mid - 7, 14, 14}, icon);
    ctx.set_font(std::nullopt, widgets::metrics().font_size, false);
    const std::string shown =
        fit_with_ellipsis(name_, f.w - 42, [&](std::string_view s) { return text_width(ctx, s); });
    const std::int32_t w = text_width(ctx, shown);
    ctx.set_text_color(text);
    ctx.draw_text_ex(shown, Rect{f.x + 22, f.y, w + 1, f.h}, 0);
    ctx.draw_svg_tint(icons::kChevronDown, Rect{f.x + 22 + w + 4, mid - 6, 12, 12}, icon);
    (void)take_damage();
}

EventResult BranchSelector::on_mouse_up(const MouseEvent& e) {
    if (e.button == MouseButton::left() && on_click) on_click();
    return EventResult::Consume;
}

void BranchSelector::on_mouse_enter() {
    hover_ = true;
    invalidate();
}

void BranchSelector::on_mouse_leave() {
    hover_ = false;
    invalidate();
}

}  // namespace quarn::app::ui::git
