// ChatArea's editing: caret moves, selection, insertion and deletion with their undo history, the
// clipboard, the key table, mouse selection and the scrollbar, the wheel, drops and the right-click menu.

#include <algorithm>

// The widgets first: inside quarn::app they say `ui::` for the framework.
// clang-format off
#include "app/widgets/clipboard.hpp"
#include "app/widgets/text_input/text_input.hpp"
#include "app/widgets/text_input/edit_menu.hpp"
#include "app/ui/chat_area/chat_area.hpp"
// clang-format on
#include "app/text/file_document.hpp"
#include "ui/focus_manager.hpp"
#include "ui/utf8.hpp"

namespace quarn::app::ui::chat_area {

using fw::Key;
using widgets::CursorKind;
using widgets::set_pointer_shape;

namespace {

bool is_letter(const fw::KeyEvent& e, char32_t lower) {
    return e.key.key == Key::Char && (e.key.payload == lower || e.key.payload == lower - U'a' + U'A');
}

bool is_clipboard_letter(const fw::KeyEvent& e) {
    return is_letter(e, U'a') || is_letter(e, U'c') || is_letter(e, U'v') || is_letter(e, U'x') ||
           is_letter(e, U'z');
}

}  // namespace

// ---- focus -------------------------------------------------------------------------------------------

void ChatArea::take_focus() {
    if (!enabled()) return;
    const WindowId window = state().window_id;
    UIComponent* old = fw::focused_component(window);
    if (visible() && old != this) {
        if (auto* input = dynamic_cast<widgets::TextInput*>(old)) {
            input->release_focus();
        } else if (old != nullptr) {
            old->set_focused(false);
        }
        fw::set_focused_component(window, this);
        set_focused(true);
    }
    update_insertion_point();
    if (on_focus) {
        auto cb = on_focus;
        cb();
    }
    invalidate();
}

// ---- edits -------------------------------------------------------------------------------------------

void ChatArea::edited() {
    sticky_x_.reset();
    recompute_visual_lines();
    recompute_height();
    ensure_cursor_visible();
    if (on_text_change) {
        auto cb = on_text_change;
        cb();
    }
    invalidate();
}

void ChatArea::replace(std::size_t start, std::size_t end, std::string_view with) {
    text::apply_edit(text_, text::Edit{start, end, std::string(with)});
}

void ChatArea::insert_text(std::string_view text) {
    if (text.empty() || snapshot_visible_) return;
    clear_translation_snapshot();
    const std::size_t b = clamped(cursor_);
    TextUndoEntry entry{{}, b, text.size(), b};
    if (const auto s = ordered_selection()) {
        entry.removed = text_.substr(s->first, s->second - s->first);
        entry.at = s->first;
        replace(s->first, s->second, text);
        cursor_ = s->first + text.size();
        selection_.reset();
    } else {
        replace(b, b, text);
        cursor_ = b + text.size();
    }
    undo_stack_.push_back(std::move(entry));
    edited();
}

bool ChatArea::erase_selection(std::size_t caret) {
    const auto s = ordered_selection();
    if (!s || s->first >= s->second) return false;
    undo_stack_.push_back({text_.substr(s->first, s->second - s->first), s->first, 0, caret});
    replace(s->first, s->second, "");
    cursor_ = s->first;
    selection_.reset();
    return true;
}

void ChatArea::backspace() {
    if (snapshot_visible_) return;
    clear_translation_snapshot();
    const std::size_t c = clamped(cursor_);
    if (!erase_selection(c)) {
        selection_.reset();
        if (c == 0) return;
        const std::size_t p = text::prev_char_boundary(text_, c);
        undo_stack_.push_back({text_.substr(p, c - p), p, 0, c});
        replace(p, c, "");
        cursor_ = p;
    }
    edited();
}

void ChatArea::delete_forward() {
    if (snapshot_visible_) return;
    clear_translation_snapshot();
    const std::size_t c = clamped(cursor_);
    if (!erase_selection(c)) {
        selection_.reset();
        if (c >= text_.size()) return;
        const std::size_t n = text::next_char_boundary(text_, c);
        undo_stack_.push_back({text_.substr(c, n - c), c, 0, c});
        replace(c, n, "");
        cursor_ = c;
    }
    edited();
}

void ChatArea::undo() {
    if (snapshot_visible_) return;
    clear_translation_snapshot();
    if (undo_stack_.empty()) return;
    const TextUndoEntry entry = std::move(undo_stack_.back());
    undo_stack_.pop_back();
    // The text may have been replaced since: the entry is cut to what is there.
    const std::size_t s = text::floor_char_boundary(text_, entry.at);
    replace(s, s + entry.inserted_len, entry.removed);
    cursor_ = std::min(text_.size(), entry.cursor_before);
    selection_.reset();
    edited();
}

void ChatArea::select_all() {
    const std::string& t = display_text();
    if (t.empty()) return;
    selection_ = Selection{0, t.size()};
    cursor_ = t.size();
    invalidate();
}

void ChatArea::copy_selection_to_clipboard() {
    if (auto text = selected_text()) widgets::set_clipboard_text(*text);
}

void ChatArea::cut_selection_to_clipboard() {
    if (snapshot_visible_) return;
    const auto text = selected_text();
    if (!text) return;
    widgets::set_clipboard_text(*text);
    clear_translation_snapshot();
    const auto s = *ordered_selection();
    undo_stack_.push_back({*text, s.first, 0, clamped(cursor_)});
    replace(s.first, s.second, "");
    cursor_ = s.first;
    selection_.reset();
    edited();
}

void ChatArea::paste_from_clipboard() {
    if (snapshot_visible_) return;
    auto clip = widgets::clipboard_text();
    if (!clip) return;
    std::erase(*clip, '\r');
    if (!clip->empty()) insert_text(*clip);
}

// ---- moves -------------------------------------------------------------------------------------------

void ChatArea::extend_selection_from_anchor(std::size_t anchor, std::size_t active) {
    if (!selection_) {
        selection_ = Selection{anchor, active};
    } else {
        selection_->second = active;
    }
}

void ChatArea::move_cursor_to_byte(std::size_t offset, bool extend) {
    sticky_x_.reset();
    place_cursor(offset, extend);
}

void ChatArea::place_cursor(std::size_t offset, bool extend) {
    const std::size_t old = clamped(cursor_);
    cursor_ = clamped(offset);
    if (extend) {
        extend_selection_from_anchor(old, cursor_);
    } else {
        selection_.reset();
    }
    ensure_cursor_visible();
    invalidate();
}

void ChatArea::move_cursor_left(bool extend) {
    move_cursor_to_byte(text::prev_char_boundary(display_text(), clamped(cursor_)), extend);
}

void ChatArea::move_cursor_right(bool extend) {
    move_cursor_to_byte(text::next_char_boundary(display_text(), clamped(cursor_)), extend);
}

std::size_t ChatArea::byte_at_x_in_line(const WrappedLine& line, std::int32_t x) const {
    const std::string_view t = display_text();
    const float xx = static_cast<float>(std::max(x, 0));
    float w = 0;
    const std::size_t end = std::min(line.end, t.size());
    for (std::size_t p = std::min(line.start, end); p < end;) {
        std::size_t n = p;
        const float c = std::max(char_width(fw::next_code_point(t, n)), 1.0f);
        if (w + c / 2 > xx) return p;
        w += c;
        p = n;
    }
    return end;
}

void ChatArea::move_cursor_up(bool extend) {
    const std::size_t c = clamped(cursor_);
    const std::size_t i = find_visual_line_index(lines_, c);
    if (i == 0) {
        place_cursor(0, extend);
        return;
    }
    const std::int32_t x = sticky_x_ ? *sticky_x_ : text_width(std::min(lines_[i].start, c), c);
    sticky_x_ = x;
    place_cursor(byte_at_x_in_line(lines_[i - 1], x), extend);
}

void ChatArea::move_cursor_down(bool extend) {
    const std::size_t c = clamped(cursor_);
    const std::size_t i = find_visual_line_index(lines_, c);
    if (i + 1 >= lines_.size()) {
        place_cursor(display_text().size(), extend);
        return;
    }
    const std::int32_t x = sticky_x_ ? *sticky_x_ : text_width(std::min(lines_[i].start, c), c);
    sticky_x_ = x;
    place_cursor(byte_at_x_in_line(lines_[i + 1], x), extend);
}

void ChatArea::move_cursor_home(bool extend) {
    move_cursor_to_byte(lines_[find_visual_line_index(lines_, clamped(cursor_))].start, extend);
}

void ChatArea::move_cursor_end(bool extend) {
    move_cursor_to_byte(lines_[find_visual_line_index(lines_, clamped(cursor_))].end, extend);
}

void ChatArea::move_cursor_word_left(bool extend) {
    move_cursor_to_byte(word_left(display_text(), cursor_), extend);
}

void ChatArea::move_cursor_word_right(bool extend) {
    move_cursor_to_byte(word_right(display_text(), cursor_), extend);
}

void ChatArea::move_cursor_trimmed_home(bool extend) {
    sticky_x_.reset();
    const std::string_view t = display_text();
    const WrappedLine line = lines_[find_visual_line_index(lines_, clamped(cursor_))];
    const std::size_t end = std::min(line.end, t.size());
    std::size_t p = std::min(line.start, end);
    while (p < end && (t[p] == ' ' || t[p] == '\t'))
        ++p;
    move_cursor_to_byte(p, extend);
}

void ChatArea::move_cursor_trimmed_end(bool extend) {
    sticky_x_.reset();
    const std::string_view t = display_text();
    const WrappedLine line = lines_[find_visual_line_index(lines_, clamped(cursor_))];
    const std::size_t start = std::min(line.start, t.size());
    std::size_t p = std::min(line.end, t.size());
    while (p > start && (t[p - 1] == ' ' || t[p - 1] == '\t'))
        --p;
    move_cursor_to_byte(p, extend);
}

void ChatArea::move_cursor_to_start(bool extend) {
    move_cursor_to_byte(0, extend);
}

void ChatArea::move_cursor_to_end(bool extend) {
    move_cursor_to_byte(display_text().size(), extend);
}

void ChatArea::move_cursor_to_trimmed_start(bool extend) {
    move_cursor_to_byte(trimmed_start(display_text()), extend);
}

void ChatArea::move_cursor_to_trimmed_end(bool extend) {
    move_cursor_to_byte(trimmed_end(display_text()), extend);
}

std::optional<std::string> ChatArea::autocomplete_tail() const {
    if (!autocomplete_source_) return std::nullopt;
    return completion_tail(text_, cursor_, selection_.has_value(), *autocomplete_source_);
}

// ---- keys --------------------------------------------------------------------------------------------

EventResult ChatArea::on_key_down(const fw::KeyEvent& e) {
    if (!focused()) return EventResult::Bubble;
    const bool read_only = snapshot_visible_;
    if (!read_only && key_down_handler) {
        auto handler = key_down_handler;
        if (handler(e) == EventResult::Consume) return EventResult::Consume;
    }
    const bool shift = e.modifiers.shift(), ctrl = e.modifiers.ctrl(), alt = e.modifiers.alt();
    const bool cmd = e.modifiers.meta();
    const Key key = e.key.key;
    const bool left = key == Key::Left, right = key == Key::Right, up = key == Key::Up,
               down = key == Key::Down;
    const bool arrow = left || right || up || down;

    if (cmd && !ctrl && arrow) {
        if (left) move_cursor_trimmed_home(shift);
        if (right) move_cursor_trimmed_end(shift);
        if (up) move_cursor_to_trimmed_start(shift);
        if (down) move_cursor_to_trimmed_end(shift);
        return EventResult::Consume;
    }
    if (ctrl && shift && arrow) {
        if (left) move_cursor_word_left(true);
        if (right) move_cursor_word_right(true);
        if (up) move_cursor_to_start(true);
        if (down) move_cursor_to_end(true);
        return EventResult::Consume;
    }
    if (alt && !cmd && (left || right)) {
        if (left) move_cursor_word_left(shift);
        if (right) move_cursor_word_right(shift);
        return EventResult::Consume;
    }
    if (cmd && !alt) {
        if (key == Key::Home || key == Key::End) {
            if (key == Key::Home) move_cursor_to_start(shift);
            if (key == Key::End) move_cursor_to_end(shift);
            return EventResult::Consume;
        }
        if (ctrl && arrow) {
            if (left) move_cursor_word_left(shift);
            if (right) move_cursor_word_right(shift);
            if (up) move_cursor_to_start(shift);
            if (down) move_cursor_to_end(shift);
            return EventResult::Consume;
        }
        if (shift) return EventResult::Bubble;
    }
    // Command with a clipboard letter also answers to Control; Control+Shift with one is not taken.
    if (ctrl && shift && !alt && !cmd && is_clipboard_letter(e)) return EventResult::Bubble;

    const bool only_shift = !ctrl && !alt && !cmd;
    switch (key) {
        case Key::Enter:
        case Key::NumpadEnter:
            if (!only_shift) break;
            if (!read_only) insert_text("\n");
            return EventResult::Consume;
        case Key::Backspace:
            backspace();
            return EventResult::Consume;
        case Key::Delete:
            delete_forward();
            return EventResult::Consume;
        case Key::Escape:
            selection_.reset();
            invalidate();
            return EventResult::Consume;
        case Key::Home:
            move_cursor_home(shift);
            return EventResult::Consume;
        case Key::End:
            move_cursor_end(shift);
            return EventResult::Consume;
        case Key::Left:
            move_cursor_left(shift);
            return EventResult::Consume;
        case Key::Up:
            move_cursor_up(shift);
            return EventResult::Consume;
        case Key::Down:
            move_cursor_down(shift);
            return EventResult::Consume;
        case Key::Right:
            if (shift || read_only) {
                move_cursor_right(shift);
            } else if (auto tail = autocomplete_tail()) {
                insert_text(*tail);
            } else {
                move_cursor_right(false);
            }
            return EventResult::Consume;
        default:
            break;
    }
    if (!e.text.empty() && only_shift) {
        if (read_only) return EventResult::Consume;
        if (!insertable_text(e.text)) return EventResult::Bubble;
        insert_text(e.text);
        return EventResult::Consume;
    }
    if (key == Key::Char && (cmd || ctrl) && is_clipboard_letter(e)) {
        if (is_letter(e, U'a')) {
            select_all();
        } else if (is_letter(e, U'c')) {
            copy_selection_to_clipboard();
        } else if (read_only) {
            // Paste, cut and undo change nothing on the translation.
        } else if (is_letter(e, U'v')) {
            paste_from_clipboard();
        } else if (is_letter(e, U'x')) {
            cut_selection_to_clipboard();
        } else {
            undo();
        }
        return EventResult::Consume;
    }
    return EventResult::Bubble;
}

EventResult ChatArea::on_key_up(const fw::KeyEvent& e) {
    if (!key_up_handler) return EventResult::Bubble;
    auto handler = key_up_handler;
    return handler(e) == EventResult::Consume ? EventResult::Consume : EventResult::Bubble;
}

// ---- mouse -------------------------------------------------------------------------------------------

void ChatArea::end_drag() {
    selecting_ = false;
    scrollbar_dragging_ = false;
    set_dragged(false);
}

void ChatArea::show_context_menu(const MouseEvent& e) {
    const bool has_selected = selected_text().has_value();
    const auto clip = widgets::clipboard_text();
    widgets::show_edit_menu(context_menu_, state().window_id, e.x, e.y,
                            {{has_selected, [this] { copy_selection_to_clipboard(); }},
                             {has_selected && !snapshot_visible_, [this] { cut_selection_to_clipboard(); }},
                             {!snapshot_visible_ && clip.has_value(), [this] { paste_from_clipboard(); }},
                             {!display_text().empty(), [this] { select_all(); }}});
}

EventResult ChatArea::on_mouse_down(const MouseEvent& e) {
    if (!enabled()) return EventResult::Bubble;
    if (e.button == MouseButton::right()) {
        take_focus();
        end_drag();
        show_context_menu(e);
        return EventResult::Consume;
    }
    if (show_ai_button_ && ai_button_frame().contains(e.x, e.y)) return EventResult::Consume;
    if (is_translate_btn_visible_for_frame(frame().h) && translate_button_frame().contains(e.x, e.y))
        return EventResult::Consume;
    if (e.button == MouseButton::left() && scrollbar_hit_test(e.x, e.y)) {
        scrollbar_dragging_ = true;
        set_dragged(true);
        set_pointer_shape(CursorKind::Arrow);
        set_scroll_offset_from_y(e.y);
        invalidate();
        return EventResult::Consume;
    }
    take_focus();
    const Rect f = frame();
    const std::size_t p = pixel_to_byte(e.x - f.x - 8, e.y - f.y - 4);
    cursor_ = p;
    sticky_x_.reset();
    if (e.button == MouseButton::left() && e.is_double_click) {
        const std::string& t = display_text();
        if (t.empty()) {
            selection_.reset();
        } else {
            const auto [start, end] = word_at(t, p);
            selection_ = Selection{start, end};
            cursor_ = end;
        }
    } else {
        selection_ = Selection{p, p};
        selecting_ = true;
        set_dragged(true);
    }
    ensure_cursor_visible();
    invalidate();
    return EventResult::Consume;
}

EventResult ChatArea::on_mouse_move(const MouseEvent& e) {
    if (!enabled()) return EventResult::Bubble;
    if (scrollbar_dragging_) {
        set_pointer_shape(CursorKind::Arrow);
        set_scroll_offset_from_y(e.y);
        invalidate();
        return EventResult::Consume;
    }
    const bool over_ai = show_ai_button_ && ai_button_frame().contains(e.x, e.y);
    const bool over_translate =
        is_translate_btn_visible_for_frame(frame().h) && translate_button_frame().contains(e.x, e.y);
    if (ai_button_.hovered() != over_ai) ai_button_.set_hovered(over_ai);
    if (translate_button_.hovered() != over_translate) translate_button_.set_hovered(over_translate);
    if (over_ai || over_translate) {
        set_pointer_shape(CursorKind::Hand);
        return EventResult::Consume;
    }
    const bool over_scrollbar = is_scrollbar_visible() && e.x >= frame().right() - 14;
    set_pointer_shape(frame().contains(e.x, e.y) && !over_scrollbar ? CursorKind::Text : CursorKind::Arrow);
    if (selecting_) {
        const Rect f = frame();
        const std::size_t p = pixel_to_byte(e.x - f.x - 8, e.y - f.y - 4);
        cursor_ = p;
        if (selection_) {
            selection_->second = p;
        } else {
            selection_ = Selection{p, p};
        }
        ensure_cursor_visible();
        invalidate();
    }
    return EventResult::Consume;
}

EventResult ChatArea::on_mouse_up(const MouseEvent& e) {
    if (scrollbar_dragging_) {
        end_drag();
        invalidate();
    } else if (show_ai_button_ && ai_button_frame().contains(e.x, e.y)) {
        if (ai_status_ != AiButtonStatus::Disabled && on_ai_click) {
            auto cb = on_ai_click;
            cb();
        }
    } else if (is_translate_btn_visible_for_frame(frame().h) && translate_button_frame().contains(e.x, e.y)) {
        toggle_translation();
    } else if (selecting_ || dragged()) {
        end_drag();
        if (selection_ && selection_->first == selection_->second) selection_.reset();
        invalidate();
    }
    return EventResult::Consume;
}

void ChatArea::on_mouse_enter() {
    set_pointer_shape(CursorKind::Text);
}

void ChatArea::on_mouse_leave() {
    ai_button_.set_hovered(false);
    translate_button_.set_hovered(false);
    if (!selecting_ && !scrollbar_dragging_) set_pointer_shape(CursorKind::Arrow);
    UIComponent::on_mouse_leave();
}

EventResult ChatArea::on_mouse_wheel(const WheelEvent& e) {
    if (!enabled() || !frame().contains(e.x, e.y)) return EventResult::Bubble;
    const std::int32_t next =
        std::clamp(scroll_y_ - e.wheel_pixels(static_cast<float>(kLineHeight)), 0, max_scroll_y());
    if (next != scroll_y_) {
        scroll_y_ = next;
        update_insertion_point();
        invalidate();
    }
    return EventResult::Consume;
}

// ---- drops -------------------------------------------------------------------------------------------

std::optional<std::string> ChatArea::drop_text(const fw::DndInfo& info) const {
    if (const auto* t = std::get_if<std::string>(&info.content.content)) return *t;
    if (const auto* files = std::get_if<fw::DndData::Files>(&info.content.content))
        return quoted_paths(*files);
    return std::nullopt;
}

bool ChatArea::accepts_drop(const fw::DndInfo& info) const {
    if (snapshot_visible_ || !visible() || !enabled()) return false;
    if (info.content.is_files()) return true;
    const auto text = drop_text(info);
    return text && !text->empty();
}

void ChatArea::update_drop_cursor(std::int32_t x, std::int32_t y) {
    const Rect f = frame();
    drop_cursor_ = pixel_to_byte(x - f.x - 8, y - f.y - 4);
    invalidate();
}

void ChatArea::clear_drop_cursor() {
    if (!drop_cursor_) return;
    drop_cursor_.reset();
    invalidate();
}

EventResult ChatArea::on_dnd_move(const fw::DndInfo& info) {
    if (!accepts_drop(info)) return EventResult::Bubble;
    update_drop_cursor(info.x, info.y);
    return EventResult::Consume;
}

EventResult ChatArea::on_dnd_drop(const fw::DndInfo& info) {
    if (!accepts_drop(info)) return EventResult::Bubble;
    const std::string text = drop_text(info).value_or(std::string());
    update_drop_cursor(info.x, info.y);
    if (!text.empty()) insert_text_at_drop(text);
    return EventResult::Consume;
}

void ChatArea::on_dnd_leave() {
    clear_drop_cursor();
}

void ChatArea::insert_text_at_drop(std::string_view text) {
    if (drop_cursor_) {
        cursor_ = clamped(*drop_cursor_);
        selection_.reset();
        insert_text(text);
    }
    clear_drop_cursor();
    take_focus();
}

}  // namespace quarn::app::ui::chat_area
