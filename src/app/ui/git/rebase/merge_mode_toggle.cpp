/*
 * Shows a row of four buttons and switches the flow's resolution mode. A click runs select(),
 * which sends SetMergeMode through the flow reference and then asks for a repaint. paint() reads
 * the mode back from the flow to pick the highlighted button, so no selection is stored here that
 * could drift from the flow.
 */
#include "app/ui/git/rebase/merge_mode_toggle.hpp"

#include "app/i18n/i18n.hpp"

namespace quarn::app::ui::git::rebase {

namespace {
// Indexed by the numeric value of MergeMode, as are the buttons, so the order here must match the
// enumerators.
constexpr std::array<const char*, 4> kLabels = {"rebase.mode.merge", "rebase.mode.split", "rebase.mode.raw",
                                                "rebase.mode.ai"};
}

MergeModeToggle::MergeModeToggle(FlowRef flow) : flow_(std::move(flow)) {
    for (std::size_t i = 0; i < buttons_.size(); ++i) {
        buttons_[i].set_label(std::string(i18n::t(kLabels[i])));
        buttons_[i].set_click_callback([this, i] { select(static_cast<MergeMode>(i)); });
    }
}

void MergeModeToggle::register_children() {
    for (auto& b : buttons_)
        register_child(&b);
}

void MergeModeToggle::select(MergeMode mode) {
    // Choosing the current mode again sends no action and causes no repaint.
    if (!flow_ || flow_->mode == mode) return;
    flow_.act(app_state::rebase::SetMergeMode{mode});
    invalidate();
    // The parent is invalidated too, because a mode change affects more than this control.
    if (UIComponent* p = parent_ptr()) {
        p->force_invalidate();
        p->invalidate();
    }
}

Size MergeModeToggle::measure(const Constraints& c) {
    // 3 px of padding at each end plus a 2 px gap between neighbours: four buttons give 6 + 2 * 3
    // = 12 before their own widths. layout_buttons() must use the same spacing.
    std::int32_t w = 6 + 2 * static_cast<std::int32_t>(buttons_.size() - 1);
    for (auto& b : buttons_) {
        w += b.measure(Constraints{0, 0, 10000, 100}).w;
    }
    return c.clamp(w, 27);
}

void MergeModeToggle::layout_buttons() {
    const Rect f = frame();
    std::int32_t x = f.x + 3;
    for (std::size_t i = 0; i < buttons_.size(); ++i) {
        // Labels are looked up again before measuring, so a changed translation gets the right
        // width.
        buttons_[i].set_label(std::string(i18n::t(kLabels[i])));
        const std::int32_t w = buttons_[i].measure(Constraints{0, 0, 10000, 100}).w;
        buttons_[i].arrange(f.is_empty() ? Rect{} : Rect{x, f.y + 3, w, 21});
        x += w + 2;
    }
}

void MergeModeToggle::arrange(const Rect& rect) {
    set_frame(rect);
    layout_buttons();
}

void MergeModeToggle::paint(DrawContext& ctx) {
    const Rect f = frame();
    if (!visible() || f.is_empty()) {
        widgets::finish_paint(*this);
        return;
    }
    layout_buttons();
    const ThemeColors& c = colors();
    const MergeMode mode = flow_ ? flow_->mode : MergeMode::Merge;
    for (std::size_t i = 0; i < buttons_.size(); ++i) {
        if (static_cast<MergeMode>(i) == mode)
            buttons_[i].set_colors(c.accent_subtle, c.accent_subtle, c.accent_subtle, c.accent_strong,
                                   c.accent_strong, c.accent_strong, std::nullopt);
        else
            buttons_[i].set_colors(c.bg_sunken, c.hover, c.active, c.text_muted, c.text_secondary,
                                   c.text_secondary, std::nullopt);
    }
    ctx.fill_rounded_rect(f, f.h / 2, c.bg_sunken);
    ctx.stroke_rounded_rect(f, f.h / 2, c.border_subtle);
    for (auto& b : buttons_)
        b.paint(ctx);
    widgets::finish_paint(*this);
}

}  // namespace quarn::app::ui::git::rebase
