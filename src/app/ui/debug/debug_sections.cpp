#include "app/ui/debug/debug_sections.hpp"

#include <algorithm>
#include <cctype>

namespace quarn::app::ui::debug {

namespace {

constexpr std::string_view kChevron =
    R"(<svg viewBox="0 0 12 12"><path d="M4.5 2.5L8 6l-3.5 3.5" fill="none" stroke="currentColor" stroke-width="1.4" stroke-linecap="round" stroke-linejoin="round"/></svg>)";
constexpr std::string_view kRunIcon =
    R"(<svg viewBox="0 0 14 14"><path d="M3.5 2v10l8.5-5z" fill="currentColor"/></svg>)";
constexpr std::string_view kStopIcon =
    R"(<svg viewBox="0 0 14 14"><rect x="2.5" y="2.5" width="9" height="9" rx="1.5" fill="currentColor"/></svg>)";
constexpr std::string_view kDotFilled =
    R"(<svg viewBox="0 0 12 12"><circle cx="6" cy="6" r="5" fill="currentColor"/></svg>)";
constexpr std::string_view kDotOutline =
    R"(<svg viewBox="0 0 12 12"><circle cx="6" cy="6" r="4.5" fill="none" stroke="currentColor" stroke-width="1.2"/></svg>)";

std::string upper(std::string s) {
    for (auto& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::int32_t text_width(DrawContext& ctx, std::string_view text) {
    return static_cast<std::int32_t>(ctx.measure_text(text).width + 0.999f);
}

}  // namespace

Color hover_tint(Color bg, Color fixed) {
    auto mix = [](std::uint8_t b, std::uint8_t f) {
        return static_cast<std::uint8_t>(std::min(255, (b * 9 + f) / 10));
    };
    return Color::rgba(mix(bg.r(), fixed.r()), mix(bg.g(), fixed.g()), mix(bg.b(), fixed.b()), 255);
}

// ---- section header --------------------------------------------------------------------------------

bool DebugSection::is_header_hit(std::int32_t x, std::int32_t y) const {
    const Rect f = frame();
    return x >= f.x && x < f.x + f.w && y >= f.y && y < f.y + kHeaderH;
}

EventResult DebugSection::on_mouse_up(const MouseEvent& e) {
    if (is_header_hit(e.x, e.y)) {
        expanded_ = !expanded_;
        if (on_toggle) on_toggle();
        invalidate();
    }
    return EventResult::Consume;
}

EventResult DebugSection::on_mouse_move(const MouseEvent& e) {
    const bool h = is_header_hit(e.x, e.y);
    if (h != hovered_) {
        hovered_ = h;
        invalidate();
    }
    return EventResult::Handled;
}

void DebugSection::on_mouse_leave() {
    if (hovered_) {
        hovered_ = false;
        invalidate();
    }
}

void DebugSection::paint(DrawContext& ctx) {
    const Rect f = frame();
    if (f.w >= 1 && f.h >= 1) {
        ctx.push_clip(f);
        ctx.fill_rect(f, colors().bg);
        if (hovered_) ctx.fill_rect(Rect{f.x, f.y, f.w, kHeaderH}, colors().hover);
        ctx.draw_svg_tint(kChevron, Rect{f.x + 12, f.y + 6, 12, 12},
                          hovered_ ? colors().text : colors().text_muted);
        ctx.set_font(std::nullopt, widgets::metrics().small_font_size, true);
        ctx.set_text_color(colors().text_muted);
        ctx.draw_text(upper(title_), f.x + 28, f.y + 17);
        if (count) {
            ctx.set_font(std::nullopt, widgets::metrics().small_font_size, false);
            const std::string n = std::to_string(*count);
            ctx.draw_text(n, f.x + f.w - 12 - text_width(ctx, n), f.y + 17);
        }
        ctx.fill_rect(Rect{f.x, f.y + 23, f.w, 1}, colors().border);
        ctx.pop_clip();
    }
    (void)take_damage();
}

// ---- scrolling bodies ------------------------------------------------------------------------------

std::int32_t ScrollBody::max_scroll_offset() const {
    return std::max<std::int32_t>(static_cast<std::int32_t>(content_height()) - frame().h, 0);
}

bool ScrollBody::is_scrollbar_visible() const {
    return frame().h < static_cast<std::int32_t>(content_height());
}

bool ScrollBody::scrollbar_hit_test(std::int32_t x, std::int32_t y) const {
    const Rect f = frame();
    return x >= f.x + f.w - 14 && x < f.x + f.w && y >= f.y + 4 && y <= f.y + f.h - 4;
}

void ScrollBody::set_scroll_offset_from_y(std::int32_t py) {
    const Rect f = frame();
    const std::int64_t c = content_height();
    const std::int64_t h = std::max(f.h, 1);
    if (h >= c) {
        scroll_ = 0;
        return;
    }
    const std::int64_t m = max_scroll_offset();
    const std::int64_t track = std::max<std::int64_t>(f.h - 8, 1);
    const std::int64_t t = std::max<std::int64_t>(h * track / c, 18);
    const std::int64_t v = m * (py - t / 2 - f.y - 4) / std::max<std::int64_t>(track - t, 1);
    scroll_ = static_cast<std::int32_t>(std::clamp<std::int64_t>(v, 0, m));
}

void ScrollBody::paint_scrollbar(DrawContext& ctx) {
    if (!is_scrollbar_visible()) return;
    const Rect f = frame();
    const std::int64_t c = content_height();
    const std::int32_t m = max_scroll_offset();
    ctx.fill_rounded_rect(Rect{f.x + f.w - 7, f.y + 4, 3, f.h - 8}, widgets::metrics().thumb_radius,
                          colors().hover);
    const auto t = static_cast<std::int32_t>(std::max<std::int64_t>(std::int64_t(f.h) * (f.h - 8) / c, 18));
    const std::int32_t top =
        f.y + 4 +
        (m > 0 ? static_cast<std::int32_t>(std::int64_t(std::max(f.h - 8 - t, 0)) * scroll_ / m) : 0);
    ctx.fill_rounded_rect(Rect{f.x + f.w - 7, top, 3, t}, widgets::metrics().thumb_radius,
                          colors().border_strong);
}

EventResult ScrollBody::on_mouse_down(const MouseEvent& e) {
    if (is_scrollbar_visible() && scrollbar_hit_test(e.x, e.y)) {
        dragging_ = true;
        set_scroll_offset_from_y(e.y);
        invalidate();
    }
    return EventResult::Consume;
}

EventResult ScrollBody::on_mouse_move(const MouseEvent& e) {
    if (dragging_) {
        set_scroll_offset_from_y(e.y);
        invalidate();
        return EventResult::Consume;
    }
    if (update_hover(e.x, e.y)) invalidate();
    return EventResult::Handled;
}

EventResult ScrollBody::on_mouse_up(const MouseEvent& e) {
    dragging_ = false;
    released(e);
    return EventResult::Consume;
}

void ScrollBody::on_mouse_leave() {
    dragging_ = false;
    if (clear_hover()) invalidate();
}

std::uint32_t DebugVariables::content_height() const {
    std::uint32_t h = 0;
    for (const auto& s : scopes)
        h += 20 + 18 * std::uint32_t(s.variables.size());
    return h;
}

bool DebugVariables::update_hover(std::int32_t x, std::int32_t y) {
    std::optional<std::pair<std::size_t, std::size_t>> h;
    const Rect f = frame();
    if (f.contains(x, y) && !(is_scrollbar_visible() && scrollbar_hit_test(x, y))) {
        const std::int32_t ly = y - f.y + scroll_;
        std::int32_t s = 0;
        for (std::size_t i = 0; i < scopes.size() && !h; ++i) {
            const auto n = static_cast<std::int32_t>(scopes[i].variables.size());
            if (ly >= s + 20 && ly < s + 20 + 18 * n) h = std::pair{i, std::size_t((ly - s - 20) / 18)};
            s += 20 + 18 * n;
        }
    }
    if (h == hovered) return false;
    hovered = h;
    return true;
}

bool DebugVariables::clear_hover() {
    return std::exchange(hovered, std::nullopt).has_value();
}

void DebugVariables::paint(DrawContext& ctx) {
    const Rect f = frame();
    if (f.w < 1 || f.h < 1) return;
    ctx.push_clip(f);
    std::int32_t top = f.y - scroll_;
    for (std::size_t i = 0; i < scopes.size(); ++i) {
        if (top + 20 > f.y && top < f.y + f.h) {
            ctx.set_font(std::nullopt, widgets::metrics().small_font_size, false);
            ctx.set_text_color(colors().text_muted);
            ctx.draw_text(scopes[i].name, f.x + 12, top + 15);
        }
        top += 20;
        for (std::size_t j = 0; j < scopes[i].variables.size(); ++j, top += 18) {
            if (top + 18 <= f.y || top >= f.y + f.h) continue;
            const auto& v = scopes[i].variables[j];
            if (hovered == std::pair{i, j}) ctx.fill_rect(Rect{f.x, top, f.w, 18}, colors().hover);
            ctx.set_font(std::nullopt, widgets::metrics().font_size, false);
            ctx.set_text_color(colors().info);
            ctx.draw_text(v.name, f.x + 20, top + 14);
            ctx.set_text_color(colors().success);
            ctx.draw_text(v.value, f.x + 28 + text_width(ctx, v.name), top + 14);
            ctx.set_font(std::nullopt, widgets::metrics().small_font_size, false);
            ctx.set_text_color(colors().text_muted);
            ctx.draw_text(v.type, f.x + f.w - 12 - text_width(ctx, v.type), top + 14);
        }
    }
    paint_scrollbar(ctx);
    ctx.pop_clip();
}

std::optional<std::size_t> DebugCallStack::hit_test_frame(std::int32_t x, std::int32_t y) const {
    const Rect f = frame();
    if (!f.contains(x, y) || (is_scrollbar_visible() && scrollbar_hit_test(x, y))) return std::nullopt;
    const auto i = static_cast<std::size_t>((y + scroll_ - f.y) / 32);
    return i < frames.size() ? std::optional(i) : std::nullopt;
}

bool DebugCallStack::update_hover(std::int32_t x, std::int32_t y) {
    const auto h = hit_test_frame(x, y);
    if (h == hovered) return false;
    hovered = h;
    return true;
}

bool DebugCallStack::clear_hover() {
    return std::exchange(hovered, std::nullopt).has_value();
}

void DebugCallStack::released(const MouseEvent& e) {
    if (auto i = hit_test_frame(e.x, e.y)) {
        selected = *i;
        if (on_select) on_select(*i);
        invalidate();
    }
}

void DebugCallStack::paint(DrawContext& ctx) {
    const Rect f = frame();
    if (f.w < 1 || f.h < 1) return;
    ctx.push_clip(f);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const std::int32_t top = f.y - scroll_ + 32 * static_cast<std::int32_t>(i);
        if (top + 32 <= f.y || top >= f.y + f.h) continue;
        if (i == selected)
            ctx.fill_rect(Rect{f.x, top, f.w, 32}, colors().active);
        else if (hovered == i)
            ctx.fill_rect(Rect{f.x, top, f.w, 32}, colors().hover);
        ctx.set_font(std::nullopt, widgets::metrics().font_size, false);
        ctx.set_text_color(colors().text);
        ctx.draw_text(frames[i].name, f.x + 12, top + 13);
        ctx.set_font(std::nullopt, widgets::metrics().small_font_size, false);
        ctx.set_text_color(colors().text_muted);
        ctx.draw_text(frames[i].file + ":" + std::to_string(frames[i].line), f.x + 12, top + 25);
    }
    paint_scrollbar(ctx);
    ctx.pop_clip();
}

std::pair<std::size_t, DebugBreakpoints::Part> DebugBreakpoints::hit_test_bp(std::int32_t x,
                                                                             std::int32_t y) const {
    const Rect f = frame();
    if (!f.contains(x, y) || (is_scrollbar_visible() && scrollbar_hit_test(x, y))) return {0, Nothing};
    const auto row = static_cast<std::size_t>((y + scroll_ - f.y) / 28);
    if (row >= items.size()) return {0, Nothing};
    const std::int32_t top = f.y - scroll_ + 28 * static_cast<std::int32_t>(row);
    if (x >= f.x + f.w - 32 && x < f.x + f.w - 12 && y >= top + 7 && y < top + 21) return {row, Remove};
    if (x >= f.x + 12 && x < f.x + 28 && y >= top + 6 && y < top + 22) return {row, Dot};
    return {row, Row};
}

bool DebugBreakpoints::update_hover(std::int32_t x, std::int32_t y) {
    const auto [row, part] = hit_test_bp(x, y);
    const std::optional<std::size_t> h = part == Nothing ? std::nullopt : std::optional(row);
    const bool remove = part == Remove;
    if (h == hovered && remove == remove_hovered) return false;
    hovered = h;
    remove_hovered = remove;
    return true;
}

bool DebugBreakpoints::clear_hover() {
    const bool had = hovered.has_value() || remove_hovered;
    hovered.reset();
    remove_hovered = false;
    return had;
}

void DebugBreakpoints::released(const MouseEvent& e) {
    const auto [row, part] = hit_test_bp(e.x, e.y);
    if (part == Nothing || row >= items.size()) return;
    const auto& cb = part == Remove ? on_remove : on_click;
    if (cb) cb(items[row].id);
}

void DebugBreakpoints::paint(DrawContext& ctx) {
    const Rect f = frame();
    if (f.w < 1 || f.h < 1) return;
    ctx.push_clip(f);
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::int32_t top = f.y - scroll_ + 28 * static_cast<std::int32_t>(i);
        if (top + 28 <= f.y || top >= f.y + f.h) continue;
        const auto& b = items[i];
        if (hovered == i) ctx.fill_rect(Rect{f.x, top, f.w, 28}, colors().hover);
        ctx.draw_svg_tint(b.enabled ? kDotFilled : kDotOutline, Rect{f.x + 14, top + 8, 12, 12},
                          b.enabled ? colors().error : colors().text_muted);
        ctx.set_font(std::nullopt, widgets::metrics().font_size, false);
        ctx.set_text_color(colors().text);
        ctx.draw_text(b.file, f.x + 36, top + 12);
        ctx.set_font(std::nullopt, widgets::metrics().small_font_size, false);
        ctx.set_text_color(colors().text_muted);
        ctx.draw_text("Line " + std::to_string(b.line), f.x + 36, top + 24);
        if (hovered == i) {
            if (remove_hovered) {
                // Half the 14-point height: the remove button is a capsule.
                ctx.fill_rounded_rect(Rect{f.x + f.w - 32, top + 7, 20, 14}, 7,
                                      hover_tint(colors().bg, kTintRed));
                ctx.set_text_color(colors().error);
            }
            ctx.draw_text("\u00d7", f.x + f.w - 28, top + 17);
        }
    }
    paint_scrollbar(ctx);
    ctx.pop_clip();
}

// ---- target bar ------------------------------------------------------------------------------------

DebugTargetBar::DebugTargetBar(std::vector<std::string> options) : dropdown_("", std::move(options), 0) {
    dropdown_.set_compact(true);
}

Rect DebugTargetBar::btn_rect() const {
    const Rect f = frame();
    return {f.x + f.w - 22, f.y + (f.h - 22) / 2, 22, 22};
}

void DebugTargetBar::arrange(const Rect& rect) {
    set_frame(rect);
    dropdown_.arrange(Rect{rect.x, rect.y, std::max(rect.w - 26, 0), rect.h});
}

void DebugTargetBar::register_children() {
    register_child(&dropdown_);
    dropdown_.register_children();
}

EventResult DebugTargetBar::on_mouse_down(const MouseEvent& e) {
    if (dropdown_.frame().contains(e.x, e.y)) return dropdown_.on_mouse_down(e);
    return EventResult::Handled;
}

EventResult DebugTargetBar::on_mouse_up(const MouseEvent& e) {
    if (dropdown_.frame().contains(e.x, e.y)) return EventResult::Bubble;
    if (btn_rect().contains(e.x, e.y)) {
        const auto& cb = running ? on_stop : on_run;
        if (cb) {
            auto run = cb;
            run();
        }
    }
    return EventResult::Consume;
}

EventResult DebugTargetBar::on_mouse_move(const MouseEvent& e) {
    if (dropdown_.frame().contains(e.x, e.y)) return EventResult::Bubble;
    dropdown_.on_mouse_leave();
    const bool h = btn_rect().contains(e.x, e.y);
    if (h != button_hovered_) {
        button_hovered_ = h;
        invalidate();
    }
    return EventResult::Handled;
}

void DebugTargetBar::on_mouse_leave() {
    dropdown_.on_mouse_leave();
    if (button_hovered_) {
        button_hovered_ = false;
        invalidate();
    }
}

void DebugTargetBar::paint(DrawContext& ctx) {
    const Rect f = frame();
    if (f.w > 0 && f.h > 0) {
        ctx.push_clip(f);
        dropdown_.paint(ctx);
        ctx.fill_rect(Rect{f.x, f.y + 29, f.w, 1}, colors().border);
        const Rect b = btn_rect();
        if (button_hovered_)
            ctx.fill_rounded_rect(b, widgets::metrics().field_radius,
                                  hover_tint(colors().bg, running ? kTintRed : kTintGreen));
        ctx.draw_svg_tint(running ? kStopIcon : kRunIcon, Rect{b.x + 4, b.y + 4, 14, 14},
                          running ? colors().error : colors().success);
        ctx.pop_clip();
    }
    (void)take_damage();
}

}  // namespace quarn::app::ui::debug
