#pragma once
// The one text field of the application: single-line fields of dialogs and forms, search boxes, the
// editable part of a drop-down, and multi-line inputs soft-wrapped by measured character widths. It
// keeps its text, caret, selection, undo history and scroll offsets, can hide a secret behind
// bullets, offers a clear button and inline completion, and owns a copy/cut/paste menu.
//
// Positions are UTF-8 byte offsets into the value, always moved to a character boundary before use.
// Setters repaint but never call on_change; user edits do.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/text/file_document.hpp"
#include "app/widgets/menu/context_menu.hpp"
#include "app/widgets/theme/style.hpp"
#include "ui/uicomponent.hpp"

namespace quarn::app::widgets {

struct EditRecord {
    std::string deleted;  // text the edit removed
    std::size_t pos = 0;  // where it happened
    std::size_t inserted_len = 0;
    std::size_t cursor_before = 0;
    friend bool operator==(const EditRecord&, const EditRecord&) = default;
};

// (start, end) byte offsets of one visual line in the displayed text, end excluding a newline.
using LineRange = std::pair<std::size_t, std::size_t>;

// 0 word (letters, digits, "_"), 1 white space, 2 anything else.
int word_char_kind(char32_t c);

using text::floor_char_boundary;
using text::next_char_boundary;
using text::prev_char_boundary;

class TextInput : public ui::UIComponent {
public:
    explicit TextInput();
    ~TextInput() override;

    // ---- Content and settings ----
    // Replaces the text; the caret stays at its offset (floored), the selection goes. No on_change.
    void set_value(std::string_view text);
    std::string value() const { return value_; }
    const std::string& text() const { return value_; }
    void set_placeholder(std::string text);
    // Translated at paint time; wins over the plain placeholder.
    void set_placeholder_key(std::string key);
    // An empty name is the interface font.
    void set_font(std::string name);
    void set_font_size(std::int32_t size);
    std::int32_t font_size() const { return font_size_; }
    void set_padding(std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom);
    // Multi-line with soft wrap, at least two visible lines.
    void set_multiline();
    void set_soft_wrap(bool on);
    void set_max_visible_lines(std::int32_t n);
    void set_wrap_anywhere(bool on);
    void set_secret(bool on);
    void set_show_clear_button(bool on);
    void set_borderless(bool on);
    void set_select_all_on_reclick(bool on);
    void set_autocomplete_candidates(std::vector<std::string> candidates);
    void set_autocomplete_separator(std::optional<char32_t> separator);
    // Disabling releases focus and clears the selection.
    void set_enabled(bool enabled) override;
    // Secret inputs only: shows or hides the text.
    void toggle_obscure();

    bool is_multiline() const { return multiline_; }
    bool is_secret() const { return secret_; }
    bool is_obscured() const { return obscured_; }
    std::size_t cursor() const { return cursor_; }
    // (anchor, head), possibly empty.
    std::optional<std::pair<std::size_t, std::size_t>> selection() const { return selection_; }
    std::int32_t scroll_x() const { return scroll_x_; }
    std::int32_t scroll_y() const { return scroll_y_; }
    bool caret_visible() const { return caret_visible_; }
    const std::vector<EditRecord>& undo_history() const { return undo_stack_; }
    ContextMenu& context_menu() { return *context_menu_; }

    // ---- Focus ----
    void take_focus();
    void release_focus();

    // ---- Editing ----
    void insert_text(std::string_view text);
    void delete_backward();
    void delete_forward();
    void undo();
    void select_all();
    void move_cursor_to_byte(std::size_t offset, bool extend);
    void move_cursor_to_start(bool extend) { move_cursor_to_byte(0, extend); }
    void move_cursor_to_end(bool extend) { move_cursor_to_byte(value_.size(), extend); }
    void extend_selection_from_anchor(std::size_t anchor, std::size_t head);
    void move_cursor_word_left(bool extend);
    void move_cursor_word_right(bool extend);
    void clear_selection();
    // (min, max) floored to character boundaries; none when absent or empty.
    std::optional<std::pair<std::size_t, std::size_t>> normalized_selection_range() const;
    std::optional<std::string> selected_text() const;
    void copy_selection_to_clipboard();
    void cut_selection_to_clipboard();
    void paste_from_clipboard();
    // The completion suffix shown after the caret, if any.
    std::optional<std::string> autocomplete_tail() const;

    // ---- Geometry ----
    std::int32_t line_height() const;
    std::int32_t preferred_height() const;
    std::int32_t max_scroll_y() const;
    ui::Rect inner_rect() const;
    std::string display_text() const;
    std::size_t actual_to_display_byte(std::size_t offset) const;
    std::size_t display_to_actual_byte(std::size_t offset) const;
    // Visual lines of the displayed text for a width (soft-wrapped multi-line inputs), else its
    // logical lines. Cached per width.
    std::shared_ptr<const std::vector<LineRange>> visual_line_ranges(std::int32_t width) const;
    std::size_t line_count_for_width(std::int32_t width) const;
    // Index of the visual line that holds a display offset.
    std::size_t visual_line_index_for_byte(const std::vector<LineRange>& lines,
                                           std::size_t display_offset) const;
    LineRange current_line_range() const;
    // Caret x in pixels from the start of its line.
    std::int32_t cursor_pixel_x() const;
    // The value offset under a point relative to the inner rectangle.
    std::size_t pixel_to_byte_at(std::int32_t x, std::int32_t y) const;
    // The display offset under x within one line.
    std::size_t byte_at_x(LineRange line, std::int32_t x) const;
    void ensure_cursor_visible();
    void clamp_scroll_offsets();
    void update_insertion_point();
    void set_scroll_offset_from_y(std::int32_t y);
    bool clear_button_visible() const;
    bool hit_test_clear(std::int32_t x, std::int32_t y) const;
    bool hit_test_eye(std::int32_t x, std::int32_t y) const;
    bool scrollbar_hit_test(std::int32_t x, std::int32_t y) const;
    bool is_scrollbar_visible() const { return max_scroll_y() > 0; }
    void invalidate_wrap_cache();

    // ---- Owner callbacks ----
    std::function<void()> on_change;
    std::function<void()> on_submit;
    std::function<void()> on_focus;
    std::function<void()> on_blur;
    std::function<ui::EventResult(const ui::KeyEvent&)> key_down_filter;
    std::function<ui::EventResult(const ui::KeyEvent&)> key_up_filter;

    // ---- UIComponent ----
    void register_children() override { set_focusable(true); }
    ui::Size measure(const ui::Constraints& constraints) override;
    void arrange(const ui::Rect& rect) override;
    void paint(ui::DrawContext& ctx) override;
    ui::EventResult on_key_down(const ui::KeyEvent& e) override;
    ui::EventResult on_key_up(const ui::KeyEvent& e) override;
    ui::EventResult on_mouse_down(const ui::MouseEvent& e) override;
    ui::EventResult on_mouse_move(const ui::MouseEvent& e) override;
    ui::EventResult on_mouse_up(const ui::MouseEvent& e) override;
    void on_mouse_leave() override;
    ui::EventResult on_mouse_wheel(const ui::WheelEvent& e) override;
    ui::EventResult on_dnd_enter(const ui::DndInfo& info) override { return on_dnd_move(info); }
    ui::EventResult on_dnd_move(const ui::DndInfo& info) override;
    ui::EventResult on_dnd_drop(const ui::DndInfo& info) override;

private:
    ui::FontSpec font_spec() const;
    float char_width(char32_t c) const;
    std::int32_t text_width(std::string_view s) const;
    bool obscured_display() const { return secret_ && obscured_; }
    void edited();  // after a change of the text by the user
    void replace_range(std::size_t start, std::size_t end, std::string_view with, std::size_t cursor_before);
    void wrap_logical_line(std::string_view text, std::size_t start, std::size_t end, float width,
                           std::vector<LineRange>& out) const;
    std::size_t vertical_target(bool down) const;
    std::size_t line_nonblank_edge(bool end) const;
    // The modifiers of a key, Command also standing for Ctrl with a clipboard letter.
    struct KeyMods {
        bool shift = false;
        bool ctrl = false;
        bool alt = false;
        bool cmd = false;
    };
    ui::EventResult move_horizontally(bool right, KeyMods m);
    ui::EventResult move_vertically(bool down, KeyMods m);
    ui::EventResult press_enter(bool cmd);
    void show_context_menu(const ui::MouseEvent& e);
    void select_word_at_caret();
    void stop_drag();

    std::unique_ptr<ContextMenu> context_menu_;
    std::string value_;
    std::size_t cursor_ = 0;
    std::optional<std::pair<std::size_t, std::size_t>> selection_;
    std::optional<std::pair<std::size_t, std::size_t>> selection_before_click_;
    std::vector<EditRecord> undo_stack_;
    std::string placeholder_;
    std::optional<std::string> placeholder_key_;
    std::string font_;
    std::int32_t font_size_ = 11;
    std::int32_t pad_left_ = 8, pad_top_ = 3, pad_right_ = 8, pad_bottom_ = 3;
    bool multiline_ = false;
    bool soft_wrap_ = false;
    bool wrap_anywhere_ = false;
    std::int32_t max_visible_lines_ = 1;
    bool secret_ = false;
    bool obscured_ = false;
    bool show_clear_button_ = false;
    bool borderless_ = false;
    bool select_all_on_reclick_ = false;
    std::vector<std::string> autocomplete_candidates_;
    std::optional<char32_t> autocomplete_separator_;
    std::int32_t scroll_x_ = 0;
    std::int32_t scroll_y_ = 0;
    bool caret_visible_ = true;
    bool selecting_ = false;
    bool scrollbar_dragging_ = false;
    bool clear_hovered_ = false;
    bool eye_hovered_ = false;
    float wheel_remainder_ = 0.0f;
    mutable std::optional<std::pair<std::int32_t, std::shared_ptr<const std::vector<LineRange>>>> wrap_cache_;
    // Widths of single characters in the current font: measuring each once keeps re-wrapping cheap.
    mutable std::unordered_map<char32_t, float> char_widths_;
};

}  // namespace quarn::app::widgets
