#pragma once
// The select box of forms and toolbars: a labelled field with the selected option and a chevron,
// whose options open in a modal popup below it. An editable drop-down's field is a full text input
// that takes an option or free text. Owners poll take_pending_change after events.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/widgets/popup/popup.hpp"
#include "app/widgets/text_input/text_input.hpp"
#include "app/widgets/theme/style.hpp"
#include "ui/uicomponent.hpp"

namespace quarn::app::widgets {

class SelectDropdown;

// The option list inside the drop-down's popup.
class DropdownList : public ui::UIComponent {
public:
    static constexpr std::int32_t kRowHeight = 28;
    static constexpr std::size_t kMaxRows = 5;

    DropdownList(SelectDropdown& owner);

    // The first visible row when a list of `count` options opens with `selected` ticked: the top,
    // unless the selection lies below the first page; then the selection leads.
    static std::size_t initial_scroll(std::size_t count, std::size_t selected);
    // The option row under a point of the list's content (inside its 1-pixel border).
    std::optional<std::size_t> row_at(std::int32_t x, std::int32_t y) const;
    std::size_t scroll() const { return scroll_; }
    std::optional<std::size_t> hovered_row() const { return hovered_; }
    std::size_t visible_rows() const { return visible_rows_; }

    ui::Size measure(const ui::Constraints& constraints) override;
    void arrange(const ui::Rect& rect) override { set_frame(rect); }
    void paint(ui::DrawContext& ctx) override;
    ui::EventResult on_mouse_down(const ui::MouseEvent& e) override;
    ui::EventResult on_mouse_move(const ui::MouseEvent& e) override;
    ui::EventResult on_mouse_up(const ui::MouseEvent& e) override;
    void on_mouse_leave() override;
    ui::EventResult on_mouse_wheel(const ui::WheelEvent& e) override;

private:
    friend class SelectDropdown;
    bool has_scrollbar() const { return options_.size() > visible_rows_; }
    void scroll_to_y(std::int32_t y);

    SelectDropdown* owner_;
    std::vector<std::string> options_;
    std::size_t selected_ = 0;
    std::optional<std::size_t> hovered_;
    std::size_t scroll_ = 0;
    std::size_t visible_rows_ = 0;
    std::int32_t list_width_ = 0;
    std::int32_t list_height_ = 0;
    bool scrollbar_dragging_ = false;
    float wheel_remainder_ = 0.0f;
};

class SelectDropdown : public ui::UIComponent {
public:
    // The index is clamped to the last option (0 for none).
    SelectDropdown(std::string label, std::vector<std::string> options, std::size_t selected);
    ~SelectDropdown() override;

    void set_label(std::string label);
    // Ignored past the last option.
    void set_selected_index(std::size_t index);
    std::size_t selected_index() const { return selected_; }
    const std::vector<std::string>& options() const { return options_; }
    // The typed text when editable, else the selected option, else empty.
    std::string value() const;
    std::optional<std::string> option_text(std::size_t index) const;
    // The first option equal to `text` ignoring ASCII case.
    std::optional<std::size_t> option_index(std::string_view text) const;
    void set_on_popup_change(std::function<void(bool open)> cb) { on_popup_change_ = std::move(cb); }
    // The option the user picked since the last call.
    std::optional<std::size_t> take_pending_change();
    // Selects a trimmed text, adding it at the front when no option equals it.
    void ensure_option(std::string_view text);
    // Replaces the texts in place; a list of another length is ignored.
    void set_option_texts(std::vector<std::string> texts);
    // New options keeping `preferred` (else the current choice) selected, added at the front when missing.
    void set_options_preserving_selection(std::vector<std::string> options, std::string_view preferred);
    // One-way: the field becomes a text input.
    void set_editable();
    bool is_editable() const { return editable_; }
    void set_compact(bool compact);

    void open_popup();
    void close_popup();
    void destroy_popup();
    bool is_popup_open() const { return popup_open_; }
    Popup& popup() { return popup_; }
    DropdownList& list() { return list_; }
    TextInput& text_input() { return text_input_; }

    ui::Rect field_rect() const;
    ui::Rect chevron_rect() const;

    ui::Size measure(const ui::Constraints& constraints) override;
    void arrange(const ui::Rect& rect) override;
    void paint(ui::DrawContext& ctx) override;
    bool hit_test(std::int32_t x, std::int32_t y) const override;
    void on_mouse_enter() override { set_hovered(true); }
    void on_mouse_leave() override { set_hovered(false); }
    ui::EventResult on_mouse_down(const ui::MouseEvent& e) override;
    ui::EventResult on_mouse_up(const ui::MouseEvent&) override { return ui::EventResult::Bubble; }

private:
    friend class DropdownList;
    void pick(std::size_t row);
    void sync_input();
    void hide_popup(bool close_window);

    TextInput text_input_;
    std::string label_;
    std::vector<std::string> options_;
    std::size_t selected_ = 0;
    std::optional<std::size_t> pending_change_;
    Popup popup_;
    DropdownList list_;  // after the popup: it leaves the popup's root before the root goes
    bool popup_open_ = false;
    bool compact_ = false;
    bool editable_ = false;
    bool children_registered_ = false;
    std::function<void(bool)> on_popup_change_;
};

}  // namespace quarn::app::widgets
