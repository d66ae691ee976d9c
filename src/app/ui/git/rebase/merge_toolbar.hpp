/*
 * Declares a toolbar that owns its child widgets by value and draws its state from a FlowRef and a
 * shared HunkViews. The owner supplies the hunk views and the two callbacks, then drives the
 * toolbar through the usual register, arrange and paint calls. Text for Save and the counter is
 * computed on demand, while the private layout fields hold the result of the last layout pass.
 */
#pragma once
// The merge editor's toolbar: the file's name, the hunk counter with previous and next buttons, the
// saved badge, the mode toggle and Save.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/ui/framework.hpp"
#include "app/ui/git/rebase/compact_button.hpp"
#include "app/ui/git/rebase/flow_ref.hpp"
#include "app/ui/git/rebase/hunk_view.hpp"
#include "app/ui/git/rebase/merge_mode_toggle.hpp"

namespace quarn::app::ui::git::rebase {

// The longest prefix of `text` that fits `max_width` with "…" after it; the text itself when it fits.
std::string truncate_with_ellipsis(std::string_view text, std::int32_t max_width, float size,
                                   bool bold = false);

// A 20 px arrow button that fires on release, provided the press began on it and the pointer is
// still inside.
class NavButton : public UIComponent {
public:
    NavButton(bool up, std::function<void()> on_click) : up_(up), on_click_(std::move(on_click)) {}
    Size measure(const Constraints& c) override { return c.clamp(20, 20); }
    void arrange(const Rect& rect) override { set_frame(rect); }
    void paint(DrawContext& ctx) override;
    EventResult on_mouse_down(const MouseEvent& e) override;
    EventResult on_mouse_up(const MouseEvent& e) override;
    void on_mouse_enter() override { set_hovered(true); }
    // Leaving also drops the press, so coming back and releasing does not click.
    void on_mouse_leave() override {
        set_hovered(false);
        set_pressed(false);
    }

private:
    bool up_;
    std::function<void()> on_click_;
};

class MergeToolbar : public UIComponent {
public:
    explicit MergeToolbar(FlowRef flow);
    // Optional: without views the counter cannot know the focused hunk and points to the first
    // unresolved conflict.
    void set_hunk_views(std::shared_ptr<HunkViews> views) { hunk_views_ = std::move(views); }
    void set_flow(FlowRef flow);
    void set_colors(const ThemeColors& c);

    // (label, enabled) of Save.
    std::pair<std::string, bool> save_state() const;
    // ("2/5" or "resolved", all resolved).
    std::optional<std::pair<std::string, bool>> counter_state() const;

    MergeModeToggle& toggle() { return toggle_; }
    CompactButton& save_button() { return save_; }
    NavButton& prev_button() { return prev_; }
    NavButton& next_button() { return next_; }
    bool saved_badge_shown() const { return badge_shown_; }

    // May be left empty, in which case a click on Save does nothing.
    std::function<void()> on_save;
    // Receives -1 from the previous button and 1 from the next one. May be empty as well.
    std::function<void(std::int32_t)> on_nav;

    Size measure(const Constraints& c) override { return c.clamp(c.max_w, 43); }
    void arrange(const Rect& rect) override;
    void paint(DrawContext& ctx) override;
    void register_children() override;
    EventResult on_mouse_down(const MouseEvent& e) override;
    EventResult on_mouse_up(const MouseEvent& e) override;
    EventResult on_mouse_move(const MouseEvent& e) override;

private:
    void layout();
    FlowRef flow_;
    std::shared_ptr<HunkViews> hunk_views_;
    MergeModeToggle toggle_;
    NavButton prev_;
    NavButton next_;
    CompactButton save_;
    // This flag and the fields below are written by layout() and read by paint(), so they are only
    // as fresh as the last layout.
    bool save_shown_ = false;
    bool counter_shown_ = false;
    bool badge_shown_ = false;
    // Zero means that no file name is drawn and the counter moves to the left margin.
    std::int32_t label_w_ = 0;
    std::int32_t counter_x_ = 0;
    std::int32_t counter_w_ = 0;
};

}  // namespace quarn::app::ui::git::rebase
