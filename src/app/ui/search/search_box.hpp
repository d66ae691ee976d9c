#pragma once
// The query box of the find-in-files panel: the query field with its three inline option toggles
// (match case, whole word, regular expression), the replace row, and the include and exclude
// filters, each row shown on demand.

#include <cstdint>
#include <functional>
#include <string>

#include "app/ui/framework.hpp"
#include "app/ui/search/toggle_icon_button.hpp"
#include "app/widgets/text_input/text_input.hpp"

namespace quarn::app::ui::search {

// What a submission hands over: the texts as typed and the three options.
struct SearchRequest {
    std::string query;
    std::string include;
    std::string exclude;
    bool case_sensitive = false;
    bool whole_word = false;
    bool use_regex = false;
    friend bool operator==(const SearchRequest&, const SearchRequest&) = default;
};

// The box's height for the query field's height `h` and the replace field's `rh`.
inline std::int32_t search_box_content_height(std::int32_t h, std::int32_t rh, bool replace_visible,
                                              bool filters_visible) {
    return h + (replace_visible ? rh + 8 : 4) + (filters_visible ? 84 : 28);
}

class SearchBox : public UIComponent {
public:
    SearchBox();

    void set_on_search(std::function<void(const SearchRequest&)> fn) { on_search_ = std::move(fn); }
    void set_on_layout_changed(std::function<void()> fn) { on_layout_changed_ = std::move(fn); }

    // Builds the request from the current values and calls on_search (nothing without one).
    void submit_search();
    SearchRequest current_request() const;

    widgets::TextInput& search_input() { return search_input_; }
    widgets::TextInput& replace_input() { return replace_input_; }
    widgets::TextInput& include_input() { return include_input_; }
    widgets::TextInput& exclude_input() { return exclude_input_; }
    ToggleIconButton& case_btn() { return case_btn_; }
    ToggleIconButton& word_btn() { return word_btn_; }
    ToggleIconButton& regex_btn() { return regex_btn_; }
    ToggleIconButton& replace_toggle_btn() { return replace_toggle_btn_; }
    ToggleIconButton& replace_one_btn() { return replace_one_btn_; }
    ToggleIconButton& replace_all_btn() { return replace_all_btn_; }
    ToggleIconButton& filters_toggle_btn() { return filters_toggle_btn_; }
    bool replace_visible() const { return replace_visible_; }
    bool filters_visible() const { return filters_visible_; }
    void set_replace_visible(bool v);
    void set_filters_visible(bool v);

    // Geometry.
    std::int32_t search_input_h() const;
    std::int32_t replace_input_h() const;
    std::int32_t content_height() const;
    Rect search_input_rect() const;
    std::int32_t search_inline_btn_x(std::int32_t k) const;
    std::int32_t replace_row_y() const;
    Rect replace_input_rect() const;
    Rect replace_one_btn_rect() const;
    std::int32_t filter_btn_y() const;
    std::int32_t include_y() const;
    void layout_children();

    void register_children() override;
    void save_state(fw::SessionPersistState& s) override;
    void restore_state(const fw::SessionPersistState& s) override;
    Size measure(const Constraints& c) override { return c.clamp(c.max_w, content_height()); }
    void arrange(const Rect& rect) override;
    void paint(DrawContext& ctx) override;
    EventResult on_mouse_down(const MouseEvent& e) override;
    EventResult on_mouse_up(const MouseEvent& e) override;
    EventResult on_mouse_move(const MouseEvent& e) override;
    void on_mouse_leave() override;

private:
    widgets::TextInput* input_at(std::int32_t x, std::int32_t y);
    ToggleIconButton* toggle_at(std::int32_t x, std::int32_t y);

    widgets::TextInput search_input_;
    widgets::TextInput replace_input_;
    widgets::TextInput include_input_;
    widgets::TextInput exclude_input_;
    ToggleIconButton case_btn_;
    ToggleIconButton word_btn_;
    ToggleIconButton regex_btn_;
    ToggleIconButton replace_toggle_btn_;
    ToggleIconButton replace_one_btn_;
    ToggleIconButton replace_all_btn_;
    ToggleIconButton filters_toggle_btn_;
    std::function<void(const SearchRequest&)> on_search_;
    std::function<void()> on_layout_changed_;
    bool replace_visible_ = false;
    bool filters_visible_ = false;
};

}  // namespace quarn::app::ui::search
