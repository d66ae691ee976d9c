#pragma once
// One answer of the AI search view: a summary and its file locations.

#include <memory>
#include <vector>

#include "app/ui/ai_search/ai_result_location.hpp"

namespace quarn::app::ui::search {

// Estimated height of a wrapped text: 18 per line at about 6.8 pixels per character in `width`.
std::int32_t ai_text_height(std::string_view text, std::int32_t width);
// A group's height: its summary, 23 pixels per location, and the card's padding.
std::int32_t ai_group_height(std::string_view summary, std::size_t locations, std::int32_t width);

class AiResultGroup : public UIComponent {
public:
    void set_group(const AiSearchResultGroup& group);
    const std::string& summary() const { return summary_; }
    std::size_t location_count() const { return locations_.size(); }
    AiResultLocation& location(std::size_t i) { return *locations_[i]; }
    std::int32_t height_for(std::int32_t width);

    Size measure(const Constraints& c) override { return c.clamp(c.max_w, height_for(c.max_w)); }
    void arrange(const Rect& rect) override;
    void paint(DrawContext& ctx) override;
    EventResult on_mouse_up(const MouseEvent& e) override;
    EventResult on_mouse_move(const MouseEvent& e) override;
    void on_mouse_leave() override;

private:
    std::string summary_;
    std::vector<std::unique_ptr<AiResultLocation>> locations_;
    std::pair<std::int32_t, std::int32_t> cached_height_{-1, 0};
};

}  // namespace quarn::app::ui::search
