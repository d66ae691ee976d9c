/*
 * Paints a 32-pixel banner over a conflict screen and splits mouse input between the two. The
 * banner's button boxes are worked out from the frame whenever they are painted or hit-tested, so
 * arrange must run before either. A click on a button does no more than call the owner's callback;
 * events that miss the buttons go on to the conflict view. Hover flags and the split flag live
 * here and decide how the buttons look.
 */
#include "app/ui/git/git_conflict_view.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "ui/platform/cursor.hpp"

namespace quarn::app::ui::git {

namespace {

// Fits the 22-pixel button boxes with 5 pixels above and below: 5 + 22 + 5 = 32.
constexpr std::int32_t kBanner = 32;

constexpr std::string_view kSplitIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 12 12" fill="none" stroke="#000" stroke-width="1.2"><rect x="1" y="1.5" width="10" height="9" rx="1.5"/><path d="M6 1.5v9"/></svg>)";
constexpr std::string_view kExpandIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 12 12" fill="none" stroke="#000" stroke-width="1.2" stroke-linecap="round"><path d="M1 4V1h3M8 1h3v3M11 8v3H8M4 11H1V8"/></svg>)";
constexpr std::string_view kMinusIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 12 12" fill="none" stroke="#000" stroke-width="1.4" stroke-linecap="round"><path d="M2.5 6h7"/></svg>)";

// Inside when the left and top edges are in and the right and bottom edges out.
bool inside(Rect r, std::int32_t x, std::int32_t y) {
    return x >= r.x && y >= r.y && x < r.x + r.w && y < r.y + r.h;
}

}  // namespace

GitConflictView::GitConflictView() = default;

std::pair<std::string, std::string> GitConflictView::title_parts(std::string_view path) {
    std::string p(path);
    std::replace(p.begin(), p.end(), '\\', '/');
    const std::size_t slash = p.rfind('/');
    if (slash == std::string::npos) return {p, {}};
    return {p.substr(slash + 1), p.substr(0, slash)};
}

// Covers x from w - 60 to w - 38; the hide button runs from w - 34 to w - 12, which leaves a
// 4-pixel gap and a 12-pixel right margin.
Rect GitConflictView::split_button_rect() const {
    const Rect f = frame();
    return Rect{f.x + f.w - 60, f.y + 5, 22, 22};
}

Rect GitConflictView::hide_button_rect() const {
    const Rect f = frame();
    return Rect{f.x + f.w - 34, f.y + 5, 22, 22};
}

// Changes the flag and so the icon, without calling on_toggle_split; a click in turn leaves the
// flag alone, so the callback's owner has to call this.
void GitConflictView::set_split(bool split) {
    split_ = split;
    invalidate();
}

void GitConflictView::register_children() {
    // Registration may run more than once; the parent check keeps the child from being added
    // twice, while its own children are registered on each call.
    if (conflict_view_.parent_ptr() != this) {
        register_child(&conflict_view_);
        if (!state().window_id.is_none()) conflict_view_.propagate_window_id(state().window_id);
    } else {
        spdlog::debug("[git] the conflict view is registered already");
    }
    conflict_view_.register_children();
}

void GitConflictView::arrange(const Rect& rect) {
    set_frame(rect);
    // A frame lower than the banner gives the conflict view height 0 instead of a negative one.
    conflict_view_.arrange(Rect{rect.x, rect.y + kBanner, rect.w, std::max(rect.h - kBanner, 0)});
}

void GitConflictView::paint(DrawContext& ctx) {
    const Rect f = frame();
    if (!visible() || f.w <= 0 || f.h <= 0) {
        widgets::finish_paint(*this);
        return;
    }
    const ThemeColors& c = colors();
    ctx.push_clip(f);
    ctx.fill_rect(Rect{f.x, f.y, f.w, kBanner}, c.bg_elevated);
    const auto [name, folder] = title_parts(path_);
    // Measured in bold, as the name is drawn, because the folder starts where this width ends.
    const std::int32_t name_w = widgets::measure_text_width(name, widgets::metrics().font_size, true);
    ctx.set_font(std::nullopt, widgets::metrics().font_size, true);
    ctx.set_text_color(c.text);
    ctx.draw_text_ex(name, Rect{f.x + 12, f.y, name_w, kBanner}, 0);
    if (!folder.empty()) {
        ctx.set_font(std::nullopt, widgets::metrics().font_size, false);
        ctx.set_text_color(c.text_secondary);
        // 72 is the 12-pixel left margin plus the 60 pixels kept for the buttons, so the folder's
        // box ends at the split button's left edge.
        ctx.draw_text_ex(" · " + folder,
                         Rect{f.x + 12 + name_w, f.y, std::max(f.w - name_w - 72, 0), kBanner}, 0);
    }
    const auto button = [&](Rect r, bool hovered, std::string_view icon) {
        if (hovered) ctx.fill_rounded_rect(r, widgets::metrics().field_radius, c.hover);
        ctx.draw_svg_tint(icon, Rect{r.x + 5, r.y + 5, 12, 12}, hovered ? c.text : c.text_muted);
    };
    // The icon shows the layout a click leads to, not the present one.
    button(split_button_rect(), split_hovered_, split_ ? kExpandIcon : kSplitIcon);
    button(hide_button_rect(), hide_hovered_, kMinusIcon);
    conflict_view_.paint(ctx);
    ctx.pop_clip();
    widgets::finish_paint(*this);
}

EventResult GitConflictView::on_mouse_down(const MouseEvent& e) {
    if (!usable()) return EventResult::Bubble;
    // A press on a button is swallowed here so that the conflict view never sees it; the action
    // waits for the release.
    if (inside(split_button_rect(), e.x, e.y) || inside(hide_button_rect(), e.x, e.y))
        return EventResult::Consume;
    return conflict_view_.usable() && conflict_view_.frame().contains(e.x, e.y)
               ? conflict_view_.on_mouse_down(e)
               : EventResult::Bubble;
}

EventResult GitConflictView::on_mouse_up(const MouseEvent& e) {
    if (!usable()) return EventResult::Bubble;
    if (inside(hide_button_rect(), e.x, e.y)) {
        if (on_hide) on_hide();
        return EventResult::Consume;
    }
    if (inside(split_button_rect(), e.x, e.y)) {
        if (on_toggle_split) on_toggle_split();
        return EventResult::Consume;
    }
    // Unlike a press, a release is passed on without a frame check, so one that ends outside the
    // conflict view still reaches it.
    return conflict_view_.on_mouse_up(e);
}

EventResult GitConflictView::on_mouse_move(const MouseEvent& e) {
    if (!usable()) return EventResult::Bubble;
    const bool split = inside(split_button_rect(), e.x, e.y), hide = inside(hide_button_rect(), e.x, e.y);
    // Repaints when a hover flag flips, not on every move.
    if (split != split_hovered_ || hide != hide_hovered_) {
        split_hovered_ = split;
        hide_hovered_ = hide;
        invalidate();
    }
    if (split || hide) {
        fw::platform::set_cursor(fw::platform::CursorIcon::of(fw::platform::CursorIcon::Kind::Hand));
        return EventResult::Handled;
    }
    return conflict_view_.on_mouse_move(e);
}

EventResult GitConflictView::on_mouse_wheel(const WheelEvent& e) {
    if (!usable()) return EventResult::Bubble;
    return conflict_view_.on_mouse_wheel(e);
}

}  // namespace quarn::app::ui::git
