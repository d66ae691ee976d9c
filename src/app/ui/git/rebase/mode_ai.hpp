/*
 * Declares a view whose working state comes from outside: a FlowRef and a shared set of hunk
 * views, both of which the owner can replace after construction. The input, the button and the
 * cards belong to the view itself, and its accessors lend them out by reference, so those
 * references must not outlive it.
 */
#pragma once
// The AI mode of the conflict editor: an instruction with four presets, a button that runs, pauses or
// continues the agent over the selected file, and one card per conflict hunk.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/ui/framework.hpp"
#include "app/ui/git/rebase/ai_hunk_card.hpp"
#include "app/ui/git/rebase/compact_button.hpp"
#include "app/ui/git/rebase/file_list_shared.hpp"
#include "app/ui/git/rebase/flow_ref.hpp"
#include "app/ui/git/rebase/hunk_view.hpp"
#include "app/widgets/text_input/text_input.hpp"

namespace quarn::app::ui::git::rebase {

class AiModeView : public UIComponent {
public:
    // The constructor has no parameter for the hunk views, so the owner hands them over here.
    // Shared ownership keeps them alive for as long as this view holds them.
    void set_hunk_views(std::shared_ptr<HunkViews> views) { hunk_views_ = std::move(views); }
    explicit AiModeView(FlowRef flow);
    void set_flow(FlowRef flow) { flow_ = std::move(flow); }
    // What the run button does.
    void run_clicked();
    void choose_preset(std::size_t index);

    widgets::TextInput& instruction_input() { return instruction_; }
    widgets::Button& run_button() { return run_; }
    const std::vector<std::pair<Rect, std::size_t>>& preset_pills() const { return pills_; }
    const std::vector<std::unique_ptr<AiHunkCard>>& cards() const { return cards_; }
    std::int32_t column_max_scroll() const;

    // Asks for all the space the constraints offer, so the content height plays no part in layout.
    Size measure(const Constraints& c) override { return c.clamp(c.max_w, c.max_h); }
    // Only records the frame; no child is positioned at this point.
    void arrange(const Rect& rect) override { set_frame(rect); }
    void paint(DrawContext& ctx) override;
    void register_children() override;
    EventResult on_mouse_down(const MouseEvent& e) override;
    EventResult on_mouse_move(const MouseEvent& e) override;
    EventResult on_mouse_up(const MouseEvent& e) override;
    void on_mouse_leave() override;
    EventResult on_mouse_wheel(const WheelEvent& e) override;

private:
    void sync_cards();
    void invalidate_tree();
    file_list_shared::ScrollBar column_scrollbar_geom() const;

    FlowRef flow_;
    std::shared_ptr<HunkViews> hunk_views_;
    widgets::TextInput instruction_;
    widgets::Button run_;
    std::vector<std::pair<Rect, std::size_t>> pills_;
    // Held through unique_ptr, so a card keeps its address when the vector grows and raw pointers
    // to it stay usable until it is erased.
    std::vector<std::unique_ptr<AiHunkCard>> cards_;
    std::string signature_;
    std::int32_t scroll_ = 0;
    std::int32_t content_h_ = 0;
    bool dragging_ = false;
    std::int32_t grab_ = 0;
};

}  // namespace quarn::app::ui::git::rebase
