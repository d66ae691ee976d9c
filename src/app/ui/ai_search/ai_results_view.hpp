/*
 * Declares the scrolling column of answers. It owns its groups, takes whatever size it is offered,
 * and scrolls inside that size instead of growing with its content.
 */
#pragma once
// The AI search view's answers: the question as a card, then one group per answer, scrolled.

#include <memory>
#include <string>
#include <vector>

#include "app/ui/ai_search/ai_result_group.hpp"

namespace quarn::app::ui::search {

// The question card's height: none for an empty query.
std::int32_t ai_query_card_height(std::string_view query, std::int32_t width);

class AiResultsView : public UIComponent {
public:
    void set_results(std::string query, const std::vector<AiSearchResultGroup>& groups);
    const std::string& query() const { return query_; }
    std::size_t group_count() const { return groups_.size(); }
    std::int32_t content_height() const { return content_height_; }
    std::int32_t scroll_offset() const { return scroll_offset_; }

    Size measure(const Constraints& c) override { return c.clamp(c.max_w, c.max_h); }
    void arrange(const Rect& rect) override;
    void paint(DrawContext& ctx) override;
    EventResult on_mouse_down(const MouseEvent& e) override;
    EventResult on_mouse_up(const MouseEvent& e) override;
    EventResult on_mouse_move(const MouseEvent& e) override;
    void on_mouse_leave() override;
    EventResult on_mouse_wheel(const WheelEvent& e) override;

private:
    // Depends on content_height_, so its result can change during relayout().
    std::int32_t content_width() const;
    void relayout();

    std::string query_;
    // Held by pointer so that registered children keep their address when the vector grows.
    std::vector<std::unique_ptr<AiResultGroup>> groups_;
    // One top per group, in content coordinates, rebuilt by each relayout() pass.
    std::vector<std::int32_t> group_tops_;
    // Pixels of content hidden above the frame; between 0 and the overflow after relayout().
    std::int32_t scroll_offset_ = 0;
    std::int32_t content_height_ = 0;
    // Set by a press on the scrollbar strip and cleared by the next release this view receives.
    // Leaving the view doesn't end the drag.
    bool scrollbar_dragging_ = false;
};

}  // namespace quarn::app::ui::search
