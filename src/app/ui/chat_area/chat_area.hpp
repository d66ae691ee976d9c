#pragma once
// The multi-line input of the commit box and the chat: a soft-wrapped text input that grows from its
// minimum to its maximum height with its text and then scrolls, with a placeholder, caret, selection,
// greyed completion tail and drop caret, and an AI button in its top-right corner. The host drives AI
// generation: the button turns busy, a wake thread keeps the loop turning, and the generated text is
// typed out a few characters per turn. A translate button, when enabled, shows a translation of the
// text in place of it (read-only) and toggles back; any edit forgets it.
//
// Positions are byte offsets into the displayed text, moved down to a character boundary before use.
// The keys, the mouse, the clipboard, drops and undo are in editing.cpp.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// The framework and the widgets first: inside quarn::app they say `ui::` for the framework, which the
// namespace quarn::app::ui hides once declared (so the include sorter must leave them here).
// clang-format off
#include "app/ui/framework.hpp"
// clang-format on

#include "app/ui/chat_area/helpers.hpp"
#include "app/ui/ticking.hpp"

namespace quarn::app::ui::chat_area {

enum class AiButtonStatus : std::uint8_t { Disabled = 0, Idle = 1, Busy = 2 };

class ChatArea : public UIComponent {
public:
    using Selection = std::pair<std::size_t, std::size_t>;  // (anchor, active)

    explicit ChatArea(ChatAreaOptions options = {});

    // ---- content ----
    // The edited text, never the translation shown over it.
    std::string value() const { return text_; }
    // The translation while it is shown, else the text.
    const std::string& display_text() const;
    // Replaces the text, caret at its end; no on_text_change, no undo entry.
    void set_value(std::string_view text);
    std::uint64_t id() const { return state().id; }
    std::int32_t height() const { return height_; }
    const ChatAreaOptions& options() const { return options_; }
    std::size_t cursor() const { return cursor_; }
    const std::optional<Selection>& selection() const { return selection_; }
    std::optional<std::string> selected_text() const;
    const std::vector<TextUndoEntry>& undo_stack() const { return undo_stack_; }
    const std::vector<WrappedLine>& visual_lines() const { return lines_; }
    std::size_t visual_line_count() const { return std::max<std::size_t>(lines_.size(), 1); }
    std::optional<std::size_t> drop_cursor() const { return drop_cursor_; }
    std::int32_t scroll_offset_y() const { return scroll_y_; }
    Rect ai_button_frame() const;
    Rect translate_button_frame() const;

    // ---- host settings ----
    void set_placeholder_key(std::string key);
    void set_placeholder(std::string text);
    void set_char_wrap(bool on);
    void set_show_ai_button(bool on);
    // Completion from a list the host shares and refills.
    void set_autocomplete(std::shared_ptr<const std::vector<std::string>> source);

    // ---- geometry ----
    void recompute_visual_lines();
    void recompute_height();
    std::int32_t content_height() const;
    std::int32_t max_scroll_y() const;
    bool is_scrollbar_visible() const { return max_scroll_y() > 0; }
    bool scrollbar_hit_test(std::int32_t x, std::int32_t y) const;
    void set_scroll_offset_from_y(std::int32_t y);
    void clamp_scroll_offset_y();
    // The displayed-text offset at a point relative to the text origin (frame + (8, 4)).
    std::size_t pixel_to_byte(std::int32_t px, std::int32_t py) const;
    // The caret's (x, y) in content coordinates.
    std::pair<std::int32_t, std::int32_t> cursor_screen_pos() const;
    void ensure_cursor_visible();
    void update_insertion_point();

    // ---- editing (editing.cpp) ----
    void take_focus();
    void insert_text(std::string_view text);
    void backspace();
    void delete_forward();
    void undo();
    void select_all();
    void copy_selection_to_clipboard();
    void cut_selection_to_clipboard();
    void paste_from_clipboard();
    void move_cursor_left(bool extend);
    void move_cursor_right(bool extend);
    void move_cursor_up(bool extend);
    void move_cursor_down(bool extend);
    void move_cursor_home(bool extend);
    void move_cursor_end(bool extend);
    void move_cursor_word_left(bool extend);
    void move_cursor_word_right(bool extend);
    void move_cursor_trimmed_home(bool extend);
    void move_cursor_trimmed_end(bool extend);
    void move_cursor_to_start(bool extend);
    void move_cursor_to_end(bool extend);
    void move_cursor_to_trimmed_start(bool extend);
    void move_cursor_to_trimmed_end(bool extend);
    void move_cursor_to_byte(std::size_t offset, bool extend);
    void extend_selection_from_anchor(std::size_t anchor, std::size_t active);
    // The offset nearest x within one visual line.
    std::size_t byte_at_x_in_line(const WrappedLine& line, std::int32_t x) const;
    std::optional<std::string> autocomplete_tail() const;
    void update_drop_cursor(std::int32_t x, std::int32_t y);
    void clear_drop_cursor();
    // At the drop caret when one is shown; takes focus.
    void insert_text_at_drop(std::string_view text);
    widgets::ContextMenu& context_menu() { return context_menu_; }

    // ---- translation ----
    bool is_translate_btn_visible_for_frame(std::int32_t h) const;
    bool is_translation_snapshot_visible() const { return snapshot_visible_; }
    const std::optional<std::string>& translation_snapshot() const { return snapshot_; }
    // The translate button: hides or shows the translation, or asks the host for one.
    void toggle_translation();
    void clear_translation_snapshot();

    // ---- AI generation ----
    bool ai_generating() const { return ai_generating_; }
    AiButtonStatus ai_status() const { return ai_status_; }
    void set_ai_status(AiButtonStatus status);
    // Busy look and empty text until it ends.
    void start_ai_generation();
    void stop_ai_generation();
    // Whether the loop is asked to turn for the typing (while generating).
    bool typing_wake_running() const { return ai_generating_; }
    // The text is typed out by tick(); generation ends once it is all shown.
    void type_out(std::string text, TypingAnimation::Clock::time_point now);
    // One turn of the typing animation; true when the text changed.
    bool tick(TypingAnimation::Clock::time_point now);
    // When the typing's next step is due after `now`; nothing while nothing is being typed.
    std::optional<TimePoint> typing_deadline(TimePoint now) const;
    const TypingAnimation& typing() const { return typing_; }

    // ---- host callbacks ----
    // Sees every key first; Consume stops the input there.
    std::function<EventResult(const fw::KeyEvent&)> key_down_handler;
    std::function<EventResult(const fw::KeyEvent&)> key_up_handler;
    std::function<void()> on_ai_click;
    // Asked for a translation; the answer comes as a translation event for this box's id.
    std::function<void()> on_translate_click;
    // After every edit by the user (not after set_value).
    std::function<void()> on_text_change;
    std::function<void()> on_focus;
    // The height the text asks for changed: the host lays the input out again.
    std::function<void()> on_height_change;

    // ---- component ----
    Size measure(const Constraints& c) override { return c.clamp(c.max_w, height_); }
    void arrange(const Rect& rect) override;
    void register_children() override;
    void paint(DrawContext& ctx) override;
    void handle_event(UIEvent& e) override;
    EventResult on_key_down(const fw::KeyEvent& e) override;
    EventResult on_key_up(const fw::KeyEvent& e) override;
    EventResult on_mouse_down(const MouseEvent& e) override;
    EventResult on_mouse_up(const MouseEvent& e) override;
    EventResult on_mouse_move(const MouseEvent& e) override;
    void on_mouse_enter() override;
    void on_mouse_leave() override;
    EventResult on_mouse_wheel(const WheelEvent& e) override;
    EventResult on_dnd_enter(const fw::DndInfo& info) override { return on_dnd_move(info); }
    EventResult on_dnd_move(const fw::DndInfo& info) override;
    EventResult on_dnd_drop(const fw::DndInfo& info) override;
    void on_dnd_leave() override;

private:
    float char_width(char32_t c) const;
    // Width of [from, to) of the displayed text.
    std::int32_t text_width(std::size_t from, std::size_t to) const;
    std::int32_t wrap_width() const;
    std::size_t clamped(std::size_t offset) const;
    // The caret moved, keeping the column remembered by Up and Down.
    void place_cursor(std::size_t offset, bool extend);
    std::optional<Selection> ordered_selection() const;
    // Removes a non-empty selection as one undoable edit (the caret was at `caret`); false when none.
    bool erase_selection(std::size_t caret);
    // The text changed by the user: lines, height, caret, on_text_change, repaint.
    void edited();
    void replace(std::size_t start, std::size_t end, std::string_view with);
    void show_snapshot(bool show);
    void show_context_menu(const MouseEvent& e);
    void end_drag();
    std::optional<std::string> drop_text(const fw::DndInfo& info) const;
    bool accepts_drop(const fw::DndInfo& info) const;

    ChatAreaOptions options_;
    widgets::IconButton ai_button_;
    widgets::IconButton translate_button_;
    widgets::ContextMenu context_menu_;
    std::string text_;
    std::optional<std::string> snapshot_;
    bool snapshot_visible_ = false;
    std::size_t cursor_ = 0;
    std::optional<Selection> selection_;
    std::vector<TextUndoEntry> undo_stack_;
    std::vector<WrappedLine> lines_{WrappedLine{}};
    std::optional<std::int32_t> sticky_x_;
    std::optional<std::size_t> drop_cursor_;
    std::int32_t scroll_y_ = 0;
    std::int32_t height_ = 48;
    std::string placeholder_;
    bool char_wrap_ = false;
    bool show_ai_button_ = true;
    bool selecting_ = false;
    bool scrollbar_dragging_ = false;
    std::shared_ptr<const std::vector<std::string>> autocomplete_source_;
    mutable std::unordered_map<char32_t, float> char_widths_;
    AiButtonStatus ai_status_ = AiButtonStatus::Idle;
    bool ai_generating_ = false;
    TypingAnimation typing_;
};

}  // namespace quarn::app::ui::chat_area
