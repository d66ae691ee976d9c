#pragma once
// The lower part of the find-in-files panel: the active tab's results grouped by file under a summary
// row, scrolled with a thin scrollbar, painting only the groups and rows in view; or, without a query,
// an empty state with the "AI Search" button.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/ui/search/search_result_file.hpp"

namespace quarn::app::ui::search {

// Groups [first, last) whose spans (from offsets[i] to offsets[i+1]) meet the band [top, top + height]
// of the groups' coordinates; `offsets` holds the prefix sums of the group heights (first entry 0).
std::pair<std::size_t, std::size_t> visible_group_range(const std::vector<std::int32_t>& offsets,
                                                        std::int32_t top, std::int32_t height);

// The scroll offset a scrollbar press or drag at `pointer_y` gives (list top `top`, height `h`).
std::int32_t scroll_offset_for_pointer(std::int32_t pointer_y, std::int32_t top, std::int32_t h,
                                       std::int32_t content_height);

class SearchResultList : public UIComponent {
public:
    explicit SearchResultList(WindowId window);
    ~SearchResultList() override;

    // The only way results enter: groups of the same path are kept (expanded state, hover), the others
    // made or dropped, in the order given.
    void set_results(const std::vector<SearchFileResult>& results, bool searching,
                     const SearchConditions& conditions);

    // Adds files after the ones shown (a further chunk of the same search); false, with nothing changed,
    // when one of them is shown already.
    bool append_results(const std::vector<SearchFileResult>& more);

    void set_on_open_result(OpenResultFn fn) { *on_open_result_ = std::move(fn); }
    void set_on_ai_search(std::function<void()> fn) { on_ai_search_ = std::move(fn); }

    bool searching() const { return searching_; }
    const SearchConditions& conditions() const { return conditions_; }
    std::uint64_t total_matches() const { return total_matches_; }
    std::size_t file_count() const { return files_.size(); }
    SearchResultFile& group(std::size_t i) { return *files_[i]; }
    const std::vector<std::int32_t>& group_offsets() const { return group_offsets_; }
    std::int32_t scroll_offset() const { return scroll_offset_; }
    std::int32_t content_height() const { return content_height_; }
    widgets::Button& ai_button() { return ai_button_; }
    // The summary row's text: "12 results in 3 files".
    std::string summary_text() const;

    void recompute_content_height();
    void clamp_scroll_offset();
    void set_scroll_offset(std::int32_t offset);
    std::pair<std::size_t, std::size_t> visible_group_range() const;
    std::int32_t group_top_y(std::size_t i) const;
    void set_scroll_offset_from_y(std::int32_t y);
    bool is_file_drag_pending() const;
    // The prepared drag of a group, taken by the content area's drag-out.
    std::optional<sidebar::FileDragInfo> take_pending_file_drag();

    void register_children() override;
    Size measure(const Constraints& c) override { return c.clamp(c.max_w, c.max_h); }
    void arrange(const Rect& rect) override;
    void paint(DrawContext& ctx) override;
    EventResult on_mouse_down(const MouseEvent& e) override;
    EventResult on_mouse_up(const MouseEvent& e) override;
    EventResult on_mouse_move(const MouseEvent& e) override;
    void on_mouse_leave() override;
    EventResult on_mouse_wheel(const WheelEvent& e) override;

private:
    std::int32_t content_width() const;
    void place_groups();
    SearchResultFile* group_at(std::int32_t x, std::int32_t y);

    WindowId window_;
    widgets::Button ai_button_;
    std::vector<std::unique_ptr<SearchResultFile>> files_;
    std::unordered_map<std::string, std::size_t> index_;  // path -> group
    std::pair<std::size_t, std::size_t> placed_{0, 0};    // the groups that have frames
    std::uint64_t total_matches_ = 0;
    SearchConditions conditions_;
    SharedOpenResult on_open_result_ = std::make_shared<OpenResultFn>();
    std::function<void()> on_ai_search_;
    std::vector<std::int32_t> group_offsets_{0};
    std::int32_t scroll_offset_ = 0;
    std::int32_t content_height_ = 0;
    bool searching_ = false;
    bool scrollbar_dragging_ = false;
};

}  // namespace quarn::app::ui::search
