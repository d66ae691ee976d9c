/*
 * Declares a view that holds no merge result of its own: it reads the session through the flow at
 * each paint and keeps just the buttons, card rectangles and scroll state between paints. Scroll
 * limits are computed on demand from the frame and the content size last measured, so they follow
 * a resize at once but new text only after a paint.
 */
#pragma once
// The split mode of the conflict editor: ours on the left, theirs on the right, the lines of a hunk
// paired by position with their differing characters marked; each undecided hunk offers ours, both or
// theirs, and a decided one collapses to a bar with reset.

#include <memory>
#include <string>
#include <vector>

#include "app/ui/framework.hpp"
#include "app/ui/git/rebase/compact_button.hpp"
#include "app/ui/git/rebase/file_list_shared.hpp"
#include "app/ui/git/rebase/flow_ref.hpp"
#include "app/ui/git/rebase/mode_merge.hpp"

namespace quarn::app::ui::git::rebase {

// The order differs from the side numbers of take_side, where theirs is 1 and both is 2, so a
// value must not be cast to a side.
enum class ResolutionAction : std::uint8_t { TakeOurs, TakeBoth, TakeTheirs, Reset };

class SplitModeView : public UIComponent {
public:
    SplitModeView(FlowRef flow, std::shared_ptr<EditorTypography> typography);
    void set_flow(FlowRef flow) { flow_ = std::move(flow); }
    void act(std::size_t hunk, ResolutionAction action);
    void reset_scrolls() {
        scroll_y_ = 0;
        scroll_x_ = 0;
    }

    const std::vector<HunkCardRect>& hunk_cards() const { return hunk_cards_; }
    std::vector<std::pair<const CompactButton*, std::pair<std::size_t, ResolutionAction>>> buttons() const;
    CompactButton* button_for(std::size_t hunk, ResolutionAction action);
    Rect content_rect() const;
    std::int32_t max_scroll() const { return std::max(content_height_ - content_rect().h, 0); }
    // Zero or negative when the widest line fits its column, so callers test for > 0 or clamp. A
    // width of 800 and text of 500 give 500 - 400 + 8 = 108; the 8 is the left inset of the text.
    std::int32_t hmax() const { return content_width_ - std::max(frame().w / 2, 8) + 8; }
    std::int32_t scroll_y() const { return scroll_y_; }
    // Before the first paint the content height is 0, so any value ends up as 0.
    void set_scroll_y(std::int32_t y) { scroll_y_ = std::clamp(y, 0, max_scroll()); }
    std::int32_t scroll_x() const { return scroll_x_; }
    // The view itself neither reads nor changes this; it belongs to the code that uses the view.
    std::int32_t nav_index = -1;

    Size measure(const Constraints& c) override { return c.clamp(c.max_w, c.max_h); }
    void arrange(const Rect& rect) override { set_frame(rect); }
    void paint(DrawContext& ctx) override;
    EventResult on_mouse_down(const MouseEvent& e) override;
    EventResult on_mouse_move(const MouseEvent& e) override;
    EventResult on_mouse_up(const MouseEvent& e) override;
    EventResult on_mouse_wheel(const WheelEvent& e) override;

private:
    void sync_action_buttons(const std::string& path, const MergeSession& s);
    std::int32_t measure_content_width(const MergeSession& s);
    void draw_row_text(DrawContext& ctx, const std::string& text, bool right, std::int32_t y, Color color);
    void paint_segments(DrawContext& ctx, const std::string& mine, const std::string& other, bool right,
                        std::int32_t y, Color side);
    file_list_shared::ScrollBar scrollbar_geom() const;
    file_list_shared::ScrollBar horizontal_scrollbar_geom() const;
    void invalidate_tree();

    FlowRef flow_;
    std::shared_ptr<EditorTypography> typo_;
    std::vector<std::unique_ptr<CompactButton>> buttons_;
    // Parallel to buttons_: both are filled and cleared together.
    std::vector<std::pair<std::size_t, ResolutionAction>> actions_;
    std::string signature_;
    std::vector<HunkCardRect> hunk_cards_;
    std::int32_t scroll_y_ = 0, content_height_ = 0, scroll_x_ = 0, content_width_ = 0;
    bool vdrag_ = false, hdrag_ = false;
    std::int32_t vgrab_ = 0, hgrab_ = 0;
};

}  // namespace quarn::app::ui::git::rebase
