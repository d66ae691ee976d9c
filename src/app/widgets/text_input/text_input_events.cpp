// TextInput as a component: focus, the key table, mouse selection, the scrollbar, the clear and eye
// buttons, the wheel, drops and the right-click menu.

#include <spdlog/spdlog.h>

#include "app/widgets/clipboard.hpp"
#include "app/widgets/paint_util.hpp"
#include "app/widgets/text_input/edit_menu.hpp"
#include "app/widgets/text_input/text_input.hpp"
#include "ui/focus_manager.hpp"
#include "ui/utf8.hpp"

namespace quarn::app::widgets {

namespace {

using ui::EventResult;
using ui::Key;

bool is_letter_key(const ui::KeyEvent& e, char32_t lower) {
    return e.key.key == Key::Char && (e.key.payload == lower || e.key.payload == lower - U'a' + U'A');
}

bool has_control_char(std::string_view text, bool allow_newline) {
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t c = ui::next_code_point(text, pos);
        if (c == U'\n' && allow_newline) continue;
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    }
    return false;
}

}  // namespace

// ---- Focus -----------------------------------------------------------------------------------------

void TextInput::take_focus() {
    if (!enabled()) return;
    caret_visible_ = true;
    const ui::WindowId window = state().window_id;
    ui::UIComponent* old = ui::focused_component(window);
    if (visible() && old != this) {
        if (auto* input = dynamic_cast<TextInput*>(old)) {
            input->release_focus();
        } else if (old != nullptr) {
            old->set_focused(false);
        }
        ui::set_focused_component(window, this);
        set_focused(true);
        spdlog::debug("[focus]   focused_component set to {}", type_name());
    }
    update_insertion_point();
    if (on_focus) {
        auto cb = on_focus;
        cb();
    }
    invalidate();
}

void TextInput::release_focus() {
    if (!focused()) return;
    caret_visible_ = false;
    if (on_blur) {
        auto cb = on_blur;
        cb();
    }
    spdlog::debug("[focus] release_focus: {}", type_name());
    set_focused(false);
    if (ui::focused_component(state().window_id) == this)
        ui::set_focused_component(state().window_id, nullptr);
}

// ---- Keys ------------------------------------------------------------------------------------------

std::size_t TextInput::vertical_target(bool down) const {
    const ui::Rect inner = inner_rect();
    const auto lines = visual_line_ranges(inner.w);
    const std::size_t index = visual_line_index_for_byte(*lines, actual_to_display_byte(cursor_));
    if (!down && index == 0) return 0;
    if (down && index + 1 >= lines->size()) return value_.size();
    const std::int32_t x = cursor_pixel_x();
    return display_to_actual_byte(byte_at_x((*lines)[down ? index + 1 : index - 1], x));
}

// The first non-blank of the caret's visual line, or the end of its last non-blank.
std::size_t TextInput::line_nonblank_edge(bool end) const {
    const std::string_view v = value_;
    const LineRange line = current_line_range();
    const std::size_t start = display_to_actual_byte(line.first);
    const std::size_t stop = display_to_actual_byte(line.second);
    std::size_t p = end ? stop : start;
    if (end) {
        while (p > start && (v[p - 1] == ' ' || v[p - 1] == '\t'))
            --p;
    } else {
        while (p < stop && (v[p] == ' ' || v[p] == '\t'))
            ++p;
    }
    return p;
}

namespace {

// The first character of the text that is not white space, or the end of its last such character.
std::size_t text_nonspace_edge(std::string_view v, bool end) {
    if (!end) {
        std::size_t p = 0;
        while (p < v.size()) {
            std::size_t q = p;
            if (word_char_kind(ui::next_code_point(v, q)) != 1) break;
            p = q;
        }
        return p;
    }
    std::size_t p = v.size();
    while (p > 0) {
        const std::size_t q = prev_char_boundary(v, p);
        std::size_t r = q;
        if (word_char_kind(ui::next_code_point(v, r)) != 1) break;
        p = q;
    }
    return p;
}

}  // namespace

ui::EventResult TextInput::on_key_down(const ui::KeyEvent& e) {
    if (!focused()) return EventResult::Bubble;
    if (key_down_filter) {
        auto filter = key_down_filter;
        const auto r = filter(e);
        if (r != EventResult::Bubble) return r;
    }
    const bool ctrl = e.modifiers.ctrl();
    // Command is Super here; in text fields Ctrl+A/C/V/X/Z also stand for Command+A/C/V/X/Z.
    const bool clipboard_letter = is_letter_key(e, U'a') || is_letter_key(e, U'c') ||
                                  is_letter_key(e, U'v') || is_letter_key(e, U'x') || is_letter_key(e, U'z');
    const KeyMods m{e.modifiers.shift(), ctrl, e.modifiers.alt(),
                    e.modifiers.meta() || (ctrl && clipboard_letter)};
    const Key key = e.key.key;
    const bool navigation = key == Key::Left || key == Key::Right || key == Key::Up || key == Key::Down ||
                            key == Key::Home || key == Key::End;
    if (m.cmd && m.shift && !navigation) return EventResult::Bubble;

    switch (key) {
        case Key::Left:
        case Key::Right:
            return move_horizontally(key == Key::Right, m);
        case Key::Up:
        case Key::Down:
            return move_vertically(key == Key::Down, m);
        case Key::Home:
        case Key::End: {
            const bool end = key == Key::End;
            if (m.cmd && multiline_) {
                move_cursor_to_byte(end ? value_.size() : 0, m.shift);
            } else {
                const LineRange line = current_line_range();
                move_cursor_to_byte(display_to_actual_byte(end ? line.second : line.first), m.shift);
            }
            return EventResult::Consume;
        }
        case Key::Backspace:
            delete_backward();
            return EventResult::Consume;
        case Key::Delete:
            delete_forward();
            return EventResult::Consume;
        case Key::Escape:
            clear_selection();
            return EventResult::Consume;
        case Key::Enter:
        case Key::NumpadEnter:
            return press_enter(m.cmd);
        case Key::Tab:
        case Key::PageUp:
        case Key::PageDown:
            return EventResult::Bubble;
        default:
            break;
    }
    if (m.cmd) {
        if (!clipboard_letter) return EventResult::Bubble;
        if (is_letter_key(e, U'a')) {
            select_all();
        } else if (is_letter_key(e, U'c')) {
            copy_selection_to_clipboard();
        } else if (is_letter_key(e, U'v')) {
            paste_from_clipboard();
        } else if (is_letter_key(e, U'x')) {
            cut_selection_to_clipboard();
        } else {
            undo();
        }
        return EventResult::Consume;
    }
    // Text keys: only Shift may be held.
    if (e.text.empty() || ctrl || m.alt || e.modifiers.meta()) return EventResult::Bubble;
    if (has_control_char(e.text, multiline_)) return EventResult::Bubble;
    insert_text(e.text);
    return EventResult::Consume;
}

ui::EventResult TextInput::move_horizontally(bool right, KeyMods m) {
    const std::string_view v = value_;
    if (m.cmd && !m.ctrl) {
        move_cursor_to_byte(line_nonblank_edge(right), m.shift);
    } else if (m.alt || (m.cmd && m.ctrl) || (m.ctrl && m.shift)) {
        if (right) {
            move_cursor_word_right(m.shift);
        } else {
            move_cursor_word_left(m.shift);
        }
    } else if (!right) {
        move_cursor_to_byte(prev_char_boundary(v, cursor_), m.shift);
    } else if (m.shift) {
        move_cursor_to_byte(next_char_boundary(v, cursor_), true);
    } else if (auto tail = cursor_ == v.size() ? autocomplete_tail() : std::nullopt) {
        insert_text(*tail);
    } else {
        move_cursor_to_byte(next_char_boundary(v, cursor_), false);
    }
    return EventResult::Consume;
}

ui::EventResult TextInput::move_vertically(bool down, KeyMods m) {
    if (m.cmd && m.ctrl) {
        if (!multiline_) return EventResult::Bubble;
        move_cursor_to_byte(down ? value_.size() : 0, m.shift);
    } else if (m.cmd) {
        move_cursor_to_byte(text_nonspace_edge(value_, down), m.shift);
    } else if (m.ctrl && m.shift) {
        move_cursor_to_byte(down ? value_.size() : 0, true);
    } else if (!multiline_) {
        return EventResult::Bubble;
    } else {
        move_cursor_to_byte(vertical_target(down), m.shift);
    }
    return EventResult::Consume;
}

// Enter submits a single line and breaks a multi-line one, where Command+Enter submits.
ui::EventResult TextInput::press_enter(bool cmd) {
    if (cmd && !multiline_) return EventResult::Bubble;
    if (!cmd && multiline_) {
        insert_text("\n");
        caret_visible_ = true;
    } else if (on_submit) {
        auto cb = on_submit;
        cb();
    }
    return EventResult::Consume;
}

ui::EventResult TextInput::on_key_up(const ui::KeyEvent& e) {
    if (!focused()) return EventResult::Bubble;
    if (key_up_filter) {
        auto filter = key_up_filter;
        return filter(e);
    }
    return EventResult::Bubble;
}

// ---- Mouse -----------------------------------------------------------------------------------------

void TextInput::show_context_menu(const ui::MouseEvent& e) {
    const bool has_selection = normalized_selection_range().has_value();
    const auto clip = clipboard_text();
    show_edit_menu(*context_menu_, state().window_id, e.x, e.y,
                   {{has_selection && !obscured_display(), [this] { copy_selection_to_clipboard(); }},
                    {has_selection && !secret_, [this] { cut_selection_to_clipboard(); }},
                    {clip && !clip->empty(), [this] { paste_from_clipboard(); }},
                    {!value_.empty(), [this] { select_all(); }}});
}

void TextInput::stop_drag() {
    selecting_ = false;
    scrollbar_dragging_ = false;
    set_dragged(false);
}

void TextInput::select_word_at_caret() {
    const std::string_view v = value_;
    if (v.empty()) {
        selection_.reset();
        return;
    }
    std::size_t at = cursor_ >= v.size() ? prev_char_boundary(v, v.size()) : cursor_;
    std::size_t q = at;
    const int kind = word_char_kind(ui::next_code_point(v, q));
    std::size_t start = at, end = at;
    while (start > 0) {
        const std::size_t p = prev_char_boundary(v, start);
        std::size_t r = p;
        if (word_char_kind(ui::next_code_point(v, r)) != kind) break;
        start = p;
    }
    while (end < v.size()) {
        std::size_t r = end;
        if (word_char_kind(ui::next_code_point(v, r)) != kind) break;
        end = r;
    }
    if (start < end) {
        selection_ = std::make_pair(start, end);
        cursor_ = end;
    } else {
        selection_.reset();
    }
}

ui::EventResult TextInput::on_mouse_down(const ui::MouseEvent& e) {
    if (!enabled()) return EventResult::Bubble;
    if (e.button == ui::MouseButton::right()) {
        take_focus();
        stop_drag();
        show_context_menu(e);
        return EventResult::Consume;
    }
    if (hit_test_eye(e.x, e.y) || hit_test_clear(e.x, e.y)) return EventResult::Consume;
    if (e.button != ui::MouseButton::left()) return EventResult::Bubble;
    if (scrollbar_hit_test(e.x, e.y)) {
        set_pointer_shape(CursorKind::Arrow);
        scrollbar_dragging_ = true;
        set_dragged(true);
        set_scroll_offset_from_y(e.y);
        invalidate();
        return EventResult::Consume;
    }
    take_focus();
    const ui::Rect inner = inner_rect();
    cursor_ = pixel_to_byte_at(e.x - inner.x, e.y - inner.y);
    if (e.is_double_click) {
        const auto before = selection_before_click_;
        const bool before_nonempty = before && before->first != before->second;
        const bool before_whole = before_nonempty && std::min(before->first, before->second) == 0 &&
                                  std::max(before->first, before->second) == value_.size();
        const bool word = select_all_on_reclick_ ? (!before_nonempty || before_whole)
                                                 : (!before_nonempty || before_whole || multiline_);
        if (word) {
            select_word_at_caret();
        } else {
            selection_ = std::make_pair(std::size_t{0}, value_.size());
            cursor_ = value_.size();
        }
        stop_drag();
        caret_visible_ = true;
        invalidate();
        return EventResult::Consume;
    }
    selection_before_click_ = selection_;
    selection_ = std::make_pair(cursor_, cursor_);
    selecting_ = true;
    set_dragged(true);
    caret_visible_ = true;
    ensure_cursor_visible();
    invalidate();
    return EventResult::Consume;
}

ui::EventResult TextInput::on_mouse_move(const ui::MouseEvent& e) {
    if (!enabled()) return EventResult::Bubble;
    if (secret_) {
        const bool over = hit_test_eye(e.x, e.y);
        if (over != eye_hovered_) {
            eye_hovered_ = over;
            invalidate();
        }
        if (over) {
            set_pointer_shape(CursorKind::Arrow);
            return EventResult::Consume;
        }
    }
    if (show_clear_button_) {
        const bool over = hit_test_clear(e.x, e.y);
        if (over != clear_hovered_) {
            clear_hovered_ = over;
            invalidate();
        }
        if (over) {
            set_pointer_shape(CursorKind::Arrow);
            return EventResult::Consume;
        }
    }
    if (scrollbar_dragging_) {
        set_scroll_offset_from_y(e.y);
        invalidate();
        set_pointer_shape(CursorKind::Arrow);
        return EventResult::Consume;
    }
    if (scrollbar_hit_test(e.x, e.y)) {
        set_pointer_shape(CursorKind::Arrow);
        return EventResult::Consume;
    }
    set_pointer_shape(CursorKind::Text);
    if (selecting_) {
        const ui::Rect inner = inner_rect();
        cursor_ = pixel_to_byte_at(e.x - inner.x, e.y - inner.y);
        extend_selection_from_anchor(cursor_, cursor_);
        ensure_cursor_visible();
        invalidate();
    }
    return EventResult::Consume;
}

ui::EventResult TextInput::on_mouse_up(const ui::MouseEvent& e) {
    if (hit_test_clear(e.x, e.y) && !value_.empty()) {
        value_.clear();
        cursor_ = 0;
        selection_.reset();
        scroll_x_ = 0;
        invalidate_wrap_cache();
        ensure_cursor_visible();
        if (on_change) {
            auto cb = on_change;
            cb();
        }
        invalidate();
        return EventResult::Consume;
    }
    if (hit_test_eye(e.x, e.y)) {
        toggle_obscure();
        return EventResult::Consume;
    }
    if (scrollbar_dragging_) {
        stop_drag();
        invalidate();
        return EventResult::Consume;
    }
    if (selecting_) {
        stop_drag();
        if (selection_ && selection_->first == selection_->second) selection_.reset();
        invalidate();
        return EventResult::Consume;
    }
    return EventResult::Bubble;
}

void TextInput::on_mouse_leave() {
    if (eye_hovered_) {
        eye_hovered_ = false;
        invalidate();
    }
    if (clear_hovered_) {
        clear_hovered_ = false;
        invalidate();
    }
    set_pointer_shape(CursorKind::Arrow);
}

ui::EventResult TextInput::on_mouse_wheel(const ui::WheelEvent& e) {
    if (!enabled() || !frame().contains(e.x, e.y)) return EventResult::Bubble;
    const std::int32_t delta = e.wheel_pixels(static_cast<float>(3 * line_height()));
    if (!multiline_ || max_scroll_y() <= 0) return EventResult::Bubble;
    const std::int32_t next = std::clamp(scroll_y_ - delta, 0, max_scroll_y());
    if (next == scroll_y_) return EventResult::Bubble;
    scroll_y_ = next;
    update_insertion_point();
    invalidate();
    return EventResult::Consume;
}

ui::EventResult TextInput::on_dnd_move(const ui::DndInfo&) {
    if (!visible()) return EventResult::Bubble;
    return enabled() ? EventResult::Consume : EventResult::Bubble;
}

ui::EventResult TextInput::on_dnd_drop(const ui::DndInfo& info) {
    if (!visible() || !enabled()) return EventResult::Bubble;
    std::string text;
    if (const auto* t = std::get_if<std::string>(&info.content.content)) {
        text = *t;
    } else if (const auto* files = std::get_if<ui::DndData::Files>(&info.content.content)) {
        for (const auto& path : *files) {
            if (path.empty()) continue;
            if (!text.empty()) text += ' ';
            text += '"';
            for (char c : path) {
                if (c == '"') text += '\\';
                text += c;
            }
            text += '"';
        }
    }
    if (!text.empty()) {
        take_focus();
        insert_text(text);
    }
    return EventResult::Consume;
}

}  // namespace quarn::app::widgets
