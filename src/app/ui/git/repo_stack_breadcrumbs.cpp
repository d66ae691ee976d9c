/*
 * Draws the path of nested repositories as a row of labels parted by ">" and reports a click on
 * one by its index. The owner supplies the root paths through set_entries(); labels() shortens
 * them for both paint() and hit(), so drawing and mouse handling work on the same texts.
 */
#include "app/ui/git/repo_stack_breadcrumbs.hpp"

#include <cmath>

namespace quarn::app::ui::git {

namespace {

// Rounds up, so a label 20.2 wide gets 21 and is not clipped in its rect.
std::int32_t measured(DrawContext& ctx, std::string_view text) {
    return static_cast<std::int32_t>(std::ceil(ctx.measure_text(text).width));
}

}  // namespace

// The last path component, with either kind of slash accepted: "/home/me/app/" gives "app". A root
// made only of slashes has no component and is returned whole, so the label is not blank.
std::string repo_label(std::string_view root) {
    std::string_view p = root;
    while (!p.empty() && (p.back() == '/' || p.back() == '\\'))
        p.remove_suffix(1);
    const auto at = p.find_last_of("/\\");
    const std::string_view last = at == std::string_view::npos ? p : p.substr(at + 1);
    return last.empty() ? std::string(root) : std::string(last);
}

void RepoStackBreadcrumbs::set_entries(std::vector<std::string> entries) {
    entries_ = std::move(entries);
    // The hovered index refers to the old list and could point at another entry, or past the end,
    // in the new one.
    hovered_.reset();
    invalidate();
}

std::vector<std::string> RepoStackBreadcrumbs::labels() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& e : entries_)
        out.push_back(repo_label(e));
    return out;
}

std::optional<std::size_t> RepoStackBreadcrumbs::hit(std::int32_t x, std::int32_t y) const {
    const Rect f = frame();
    if (!f.contains(x, y)) return std::nullopt;
    // Mouse events have no paint context, so one is made just for measuring. Its font must be the
    // one paint() uses.
    auto ctx = DrawContext::new_measuring();
    ctx.set_font(std::nullopt, widgets::metrics().small_font_size, false);
    const std::int32_t sep = measured(ctx, ">");
    std::int32_t start = f.x + 12;
    const auto labels_ = labels();
    for (std::size_t i = 0; i < labels_.size(); ++i) {
        const std::int32_t end = start + measured(ctx, labels_[i]);
        // The end is exclusive, and a point between two labels matches none.
        if (x >= start && x < end) return i;
        start = end + sep + 12;
    }
    return std::nullopt;
}

void RepoStackBreadcrumbs::paint(DrawContext& ctx) {
    const Rect f = frame();
    if (!visible() || f.w <= 0) {
        (void)take_damage();
        return;
    }
    const ThemeColors& c = colors();
    ctx.push_clip(f);
    ctx.set_font(std::nullopt, widgets::metrics().small_font_size, false);
    std::int32_t x = f.x + 12;
    const auto labels_ = labels();
    for (std::size_t i = 0; i < labels_.size(); ++i) {
        // The last entry is drawn in the strong colour and gets no separator after it.
        const bool last = i + 1 == labels_.size();
        const std::int32_t w = measured(ctx, labels_[i]);
        ctx.set_text_color(last || hovered_ == i ? c.text : c.text_secondary);
        ctx.draw_text_ex(labels_[i], Rect{x, f.y, w, f.h}, 0);
        if (last) break;
        ctx.set_text_color(c.text_muted);
        ctx.draw_text_ex(">", Rect{x + w, f.y, 20, f.h}, 0);
        x += w + 20;
    }
    ctx.pop_clip();
    (void)take_damage();
}

EventResult RepoStackBreadcrumbs::on_mouse_move(const MouseEvent& e) {
    const auto now = hit(e.x, e.y);
    // Repaints only when the pointer crosses into or out of a label, not on each movement.
    if (now != hovered_) {
        hovered_ = now;
        invalidate();
    }
    return EventResult::Handled;
}

void RepoStackBreadcrumbs::on_mouse_leave() {
    if (hovered_) invalidate();
    hovered_.reset();
}

// The position is tested anew on release instead of relying on the hovered index. The event is
// consumed even when no label was hit.
EventResult RepoStackBreadcrumbs::on_mouse_up(const MouseEvent& e) {
    if (e.button == MouseButton::left())
        if (const auto index = hit(e.x, e.y); index && on_select) on_select(*index);
    return EventResult::Consume;
}

}  // namespace quarn::app::ui::git
