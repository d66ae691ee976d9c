// The code editor's keys, mouse, wheel, context menu and translation results. Command is Super; as
// in the widget kit's text fields, Control with A, C, F, G, S, V, X, Y, Z or "/" (without Shift and
// Alt) stands for Command with that key. Command (or Control) with Y, and with Shift and Z, redo.

#include <algorithm>
#include <cmath>

#include "app/app_state/model_event.hpp"
#include "app/i18n/i18n.hpp"
#include "app/syntax/source_indent.hpp"
#include "app/text/auto_indent.hpp"
#include "app/text/comment_toggle.hpp"
#include "app/ui/editor/code_editor/code_editor.hpp"
#include "app/widgets/clipboard.hpp"
#include "app/widgets/paint_util.hpp"
#include "ui/ime.hpp"
#include "ui/utf8.hpp"

namespace quarn::app::ui::editor {

namespace {

using fw::EventResult;
using fw::Key;

bool is_char(const fw::KeyEvent& e, char32_t lower) {
    const char32_t upper = lower >= U'a' && lower <= U'z' ? lower - 32 : lower;
    if (e.key.key == Key::Char && (e.key.payload == lower || e.key.payload == upper)) return true;
    return e.text.size() == 1 &&
           (static_cast<char32_t>(e.text[0]) == lower || static_cast<char32_t>(e.text[0]) == upper);
}

bool is_slash(const fw::KeyEvent& e) {
    return is_char(e, U'/') ||
           (e.key.key == Key::Unidentified && (e.key.payload == 111 || e.key.payload == 191)) ||
           e.key.key == Key::NumpadDivide;
}

bool command_letter(const fw::KeyEvent& e) {
    for (const char32_t c : {U'a', U'c', U'f', U'g', U's', U'v', U'x', U'y', U'z'})
        if (is_char(e, c)) return true;
    return is_slash(e);
}

bool has_control_char(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t c = fw::next_code_point(text, pos);
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    }
    return false;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

constexpr std::string_view kIconCopy =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="14" height="14" viewBox="0 0 14 14" fill="none" stroke="currentColor" stroke-width="1.2"><rect x="4.5" y="4.5" width="7" height="8" rx="1"/><path d="M9.5 4.5v-2a1 1 0 0 0-1-1h-5a1 1 0 0 0-1 1v6a1 1 0 0 0 1 1h1"/></svg>)";
constexpr std::string_view kIconGlobe =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="0 0 16 16" fill="none" stroke="currentColor" stroke-width="1.2"><circle cx="8" cy="8" r="6"/><path d="M2 8h12M8 2c2 1.8 2 10.2 0 12M8 2c-2 1.8-2 10.2 0 12"/></svg>)";
constexpr std::string_view kIconLines =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="14" height="14" viewBox="0 0 14 14" fill="none" stroke="currentColor" stroke-width="1.2"><path d="M2.5 4h9M2.5 7h9M2.5 10h6"/></svg>)";

}  // namespace

fw::EventResult CodeEditor::on_key_down(const fw::KeyEvent& e) {
    const EventResult r = key_down(e);
    if (r != EventResult::Bubble) invalidate();
    sync_modified_state();
    return r;
}

fw::EventResult CodeEditor::key_down(const fw::KeyEvent& e) {
    const fw::Modifiers mod = e.modifiers;
    const bool ctrl_as_cmd = mod.ctrl() && !mod.shift() && !mod.alt() && command_letter(e);
    const Mods m{mod.shift(), mod.ctrl() && !ctrl_as_cmd, mod.alt(), mod.meta() || ctrl_as_cmd};
    const Key key = e.key.key;
    const bool only_shift = !m.ctrl && !m.alt && !m.cmd;
    // Vertical moves through wrapped rows keep their x; any other key starts afresh.
    if (key != Key::Up && key != Key::Down && !e.key.is_modifier()) sticky_x_.reset();
    const auto follow = [this] {
        edit_follow_up();
        return EventResult::Consume;
    };

    // 1, 2: save, find, comment toggle.
    if (m.cmd && !m.shift && !m.alt && is_char(e, U's')) {
        if (on_save) on_save();
        return EventResult::Consume;
    }
    if (m.cmd && !m.shift && !m.alt) {
        if (is_char(e, U'f')) {
            if (on_find) on_find(selected_single_line_text());
            return EventResult::Consume;
        }
        if (is_slash(e) && text::comment_style_for_file(path_)) {
            toggle_comments();
            return EventResult::Consume;
        }
    }
    // Redo: Command-Y, and Command-Shift-Z or Control-Shift-Z.
    if (!mod.alt() && ((m.cmd && !m.shift && is_char(e, U'y')) ||
                       ((mod.ctrl() || mod.meta()) && mod.shift() && is_char(e, U'z')))) {
        clear_block_selection();
        buffer_.redo();
        edit_follow_up();
        sync_modified_state();
        return EventResult::Consume;
    }
    // 3: Escape also reaches the plain-key rule below.
    if (key == Key::Escape) {
        clear_block_selection();
        hide_translation_tip();
        if (on_escape) on_escape();
    }
    // 4: block selection by keys.
    const bool block_key = key == Key::Home || key == Key::End || key == Key::Left || key == Key::Up ||
                           key == Key::Right || key == Key::Down;
    if (m.shift && m.alt && !m.cmd && block_key) {
        if (!block_) {
            const auto& doc = buffer_.document();
            const std::size_t line = buffer_.cursor_line();
            const text::RenderedLine r(doc.line_text(line), SIZE_MAX, tab_width_);
            const std::size_t dcol = text::char_count(std::string_view(r.display).substr(
                0, r.display_byte_for_original_char_col(doc.line_text(line), buffer_.cursor_col())));
            start_block_selection(line, dcol);
        }
        BlockSelection& b = *block_;
        switch (key) {
            case Key::Home:
                b.caret_col = 0;
                break;
            case Key::End:
                b.caret_col = text::char_count(
                    text::RenderedLine(buffer_.document().line_text(b.caret_line), SIZE_MAX, tab_width_)
                        .display);
                break;
            case Key::Left:
                b.caret_col = b.caret_col > 0 ? b.caret_col - 1 : 0;
                break;
            case Key::Right:
                ++b.caret_col;
                break;
            case Key::Up:
                b.caret_line = b.caret_line > 0 ? b.caret_line - 1 : 0;
                break;
            default:
                b.caret_line = std::min(b.caret_line + 1, physical_line_count() - 1);
                break;
        }
        buffer_.move_cursor_to(b.caret_line, b.caret_col, false);
        ensure_cursor_visible();
        return EventResult::Consume;
    }
    // 5: keys while a block selection exists.
    if (block_) {
        if (m.cmd && is_char(e, U'c')) {
            copy_selection_to_clipboard();
            return EventResult::Consume;
        }
        if (m.cmd && is_char(e, U'x')) {
            cut_selection_to_clipboard();
            return EventResult::Consume;
        }
        if (e.key.is_modifier() ||
            (key == Key::Unidentified && (e.key.payload == 16 || e.key.payload == 17 || e.key.payload == 18 ||
                                          e.key.payload == 91 || e.key.payload == 92)))
            return EventResult::Consume;
        if ((key == Key::Backspace || key == Key::Delete) && only_shift) {
            const std::size_t c0 = std::min(block_->anchor_col, block_->caret_col);
            const std::size_t c1 = std::max(block_->anchor_col, block_->caret_col);
            if (c0 < c1) {
                buffer_.delete_block(std::min(block_->anchor_line, block_->caret_line),
                                     std::max(block_->anchor_line, block_->caret_line), c0, c1);
                edit_follow_up();
                clear_block_selection();
            }
            return EventResult::Consume;
        }
        clear_block_selection();
    }
    // 6: the input method's candidate window follows the caret.
    if (only_shift && focused() && frame().w > 0 && frame().h > 0) {
        const std::size_t v = caret_visual_line();
        if (v >= top_line_ && v < top_line_ + visible_line_capacity()) {
            const VisualLine vl = visual_line_at(v);
            const auto& doc = buffer_.document();
            const std::string_view line = doc.line_text(vl.line);
            const std::size_t caret = buffer_.cursor_byte() - doc.line_start(vl.line);
            const std::string_view before = line.substr(vl.start, caret > vl.start ? caret - vl.start : 0);
            const text::RenderedLine r(before, kDrawColumns, tab_width_);
            const auto row_y = text_rect().y + line_height_ * static_cast<std::int32_t>(v - top_line_);
            fw::set_focused_ime_insertion_point(
                text_rect().x + kTextInset + static_cast<std::int32_t>(std::ceil(display_width(r.display))),
                row_y + line_height_, line_height_);
        }
    }
    // 7: Enter with indentation.
    if ((key == Key::Enter || key == Key::NumpadEnter) && only_shift) {
        press_enter();
        return EventResult::Consume;
    }
    // 8: Up and Down through wrapped rows.
    if ((key == Key::Up || key == Key::Down) && only_shift) {
        if (!m.shift && buffer_.has_selection()) {
            const auto [lo, hi] = *buffer_.selection_range();
            buffer_.move_cursor_to_byte(key == Key::Up ? lo : hi, false);
            buffer_.clear_selection();
            return follow();
        }
        if (move_vertically_wrapped(key == Key::Down, m.shift)) return EventResult::Consume;
    }
    // 9: a selection collapses to its start or end.
    if (!m.shift && buffer_.has_selection() &&
        (key == Key::Home || key == Key::Left || key == Key::Up || key == Key::End || key == Key::Right ||
         key == Key::Down) &&
        !m.cmd && !m.alt && !m.ctrl) {
        const auto [lo, hi] = *buffer_.selection_range();
        const bool to_start = key == Key::Home || key == Key::Left || key == Key::Up;
        buffer_.move_cursor_to_byte(to_start ? lo : hi, false);
        buffer_.clear_selection();
        return follow();
    }
    // 10: Control with Shift moves by words and to the document's ends.
    if (m.ctrl && m.shift && !m.cmd) {
        switch (key) {
            case Key::Left:
                buffer_.move_word_backward(true);
                return follow();
            case Key::Right:
                buffer_.move_word_forward(true);
                return follow();
            case Key::Up:
                buffer_.move_to_doc_start(true);
                return follow();
            case Key::Down:
                buffer_.move_to_doc_end(true);
                return follow();
            default:
                break;
        }
    }
    // 11: Option.
    if (m.alt && !m.cmd) {
        switch (key) {
            case Key::Left:
                buffer_.move_word_backward(m.shift);
                return follow();
            case Key::Right:
                buffer_.move_word_forward(m.shift);
                return follow();
            case Key::Up:
            case Key::Down:
                move_physical_line(key == Key::Down, m.shift);
                return follow();
            case Key::Enter:
            case Key::NumpadEnter:
                buffer_.insert_text("\n");
                edit_follow_up();
                sync_modified_state();
                return EventResult::Consume;
            case Key::Tab:
            case Key::Backspace:
            case Key::Delete:
            case Key::Home:
            case Key::End:
            case Key::Escape:
                break;
            default:
                return EventResult::Bubble;
        }
    }
    // 12: Command with arrows: to the non-blank ends of the line or the document.
    if (m.cmd && !m.ctrl && (key == Key::Left || key == Key::Right || key == Key::Up || key == Key::Down)) {
        const auto& doc = buffer_.document();
        buffer_.preferred_col.reset();
        if (key == Key::Left || key == Key::Right) {
            const std::size_t line = buffer_.cursor_line();
            const std::string_view text = doc.line_text(line);
            std::size_t b = 0;
            if (key == Key::Left) {
                while (b < text.size() && is_blank(text[b]))
                    ++b;
            } else {
                b = text.size();
                while (b > 0 && is_blank(text[b - 1]))
                    --b;
            }
            buffer_.move_cursor_to_byte(doc.line_start(line) + b, m.shift);
        } else if (key == Key::Up) {
            // The first character that is not white space, line by line from the top.
            std::size_t b = doc.size();
            for (std::size_t l = 0; l < doc.line_count(); ++l) {
                const std::size_t at = doc.rope().line_view(l).find_first_not_of(" \t\r\n");
                if (at != std::string_view::npos) {
                    b = doc.line_start(l) + at;
                    break;
                }
            }
            buffer_.move_cursor_to_byte(b, m.shift);
        } else {
            std::size_t b = 0;
            for (std::size_t l = doc.line_count(); l-- > 0;) {
                const std::size_t at = doc.rope().line_view(l).find_last_not_of(" \t\r\n");
                if (at != std::string_view::npos) {
                    b = doc.next_boundary(doc.line_start(l) + at);
                    break;
                }
            }
            buffer_.move_cursor_to_byte(b, m.shift);
        }
        return follow();
    }
    // 13: Command with other keys.
    if (m.cmd && !m.alt) {
        const bool navigation = key == Key::Home || key == Key::End;
        if (m.shift && !navigation) return EventResult::Bubble;
        if (is_char(e, U'g')) {
            if (on_goto) on_goto();
            return EventResult::Consume;
        }
        if (is_char(e, U'f')) {
            if (on_find) on_find(selected_single_line_text());
            return EventResult::Consume;
        }
        if (is_char(e, U'a')) {
            buffer_.select_all();
            caret_visible_ = true;
            return EventResult::Consume;
        }
        if (is_char(e, U'z')) {
            buffer_.undo();
            edit_follow_up();
            sync_modified_state();
            return EventResult::Consume;
        }
        if (is_char(e, U'c')) {
            const std::string text = buffer_.selected_text();
            if (!text.empty()) widgets::set_clipboard_text(text);
            return EventResult::Bubble;
        }
        if (is_char(e, U'x')) {
            if (buffer_.selected_text().empty()) return EventResult::Bubble;
            cut_selection_to_clipboard();
            return EventResult::Consume;
        }
        if (is_char(e, U'v')) {
            const auto text = widgets::clipboard_text();
            if (!text || text->empty()) return EventResult::Bubble;
            buffer_.insert_text(*text);
            return follow();
        }
        if (key == Key::Home) {
            buffer_.move_to_doc_start(m.shift);
            return follow();
        }
        if (key == Key::End) {
            buffer_.move_to_doc_end(m.shift);
            return follow();
        }
        return EventResult::Bubble;
    }
    // 14: plain keys.
    if (m.cmd) return EventResult::Bubble;
    const auto& doc = buffer_.document();
    switch (key) {
        case Key::Enter:
        case Key::NumpadEnter:
            buffer_.insert_text("\n");
            return follow();
        case Key::Tab:
            return handle_tab(m.shift);
        case Key::Backspace:
            buffer_.delete_backward();
            return follow();
        case Key::Delete:
            buffer_.delete_forward();
            return follow();
        case Key::Escape:
            buffer_.clear_selection();
            return follow();
        case Key::Home:
            buffer_.preferred_col.reset();
            buffer_.move_cursor_to(buffer_.cursor_line(), 0, m.shift);
            return follow();
        case Key::End:
            buffer_.preferred_col.reset();
            buffer_.move_cursor_to(buffer_.cursor_line(), SIZE_MAX, m.shift);
            return follow();
        case Key::Left: {
            buffer_.preferred_col.reset();
            const std::size_t b = buffer_.cursor_byte();
            if (b == 0 && !m.shift) return follow();
            buffer_.move_cursor_to_byte(doc.prev_boundary(b), m.shift);
            return follow();
        }
        case Key::Right: {
            buffer_.preferred_col.reset();
            const std::size_t b = buffer_.cursor_byte();
            if (b >= doc.size() && !m.shift) return follow();
            buffer_.move_cursor_to_byte(doc.next_boundary(b), m.shift);
            return follow();
        }
        case Key::Up:
        case Key::Down:
            move_physical_line(key == Key::Down, m.shift);
            return follow();
        default:
            break;
    }
    if (e.key.is_modifier()) return EventResult::Bubble;
    if (!only_shift || e.text.empty() || has_control_char(e.text)) return EventResult::Bubble;
    buffer_.insert_text(e.text, text::EditKind::Typing);
    return follow();
}

void CodeEditor::move_physical_line(bool down, bool extend) {
    const std::size_t line = buffer_.cursor_line();
    if ((!down && line == 0) || (down && line + 1 >= physical_line_count())) return;
    const std::size_t col = buffer_.preferred_col.value_or(buffer_.cursor_col());
    buffer_.move_cursor_to(down ? line + 1 : line - 1, col, extend);
    buffer_.preferred_col = col;
}

bool CodeEditor::move_vertically_wrapped(bool down, bool extend) {
    if (wrap_available_width() <= 0) return false;
    ensure_wrapped();
    if (!wrap_) return false;
    const auto& doc = buffer_.document();
    const std::size_t v = caret_visual_line();
    const VisualLine vl = visual_line_at(v);
    const std::string_view line = doc.line_text(vl.line);
    if (!sticky_x_) {
        const std::size_t caret = buffer_.cursor_byte() - doc.line_start(vl.line);
        const std::string_view before = line.substr(vl.start, caret > vl.start ? caret - vl.start : 0);
        sticky_x_ = display_width(text::RenderedLine(before, SIZE_MAX, tab_width_).display);
    }
    buffer_.preferred_col.reset();
    if (down && v + 1 >= wrap_->rows.row_count()) {
        sticky_x_.reset();
        buffer_.move_cursor_to_byte(doc.size(), extend);
    } else if (!down && v == 0) {
        sticky_x_.reset();
        buffer_.move_cursor_to_byte(0, extend);
    } else {
        const VisualLine target = wrap_->rows.row(down ? v + 1 : v - 1);
        const std::string_view tline = doc.line_text(target.line);
        const std::string_view seg = tline.substr(target.start, target.end - target.start);
        const std::size_t col = column_for_x(seg, *sticky_x_, true);
        std::size_t b = 0;
        for (std::size_t i = 0; i < col; ++i)
            b = text::next_char_boundary(seg, b);
        buffer_.move_cursor_to_byte(doc.line_start(target.line) + target.start + b, extend);
    }
    edit_follow_up();
    return true;
}

void CodeEditor::press_enter() {
    const auto& doc = buffer_.document();
    text::EnterIndent indent;
    std::size_t at;
    if (const auto range = buffer_.selection_range()) {
        const auto [lo, hi] = *range;
        const std::size_t l0 = doc.line_index_for_byte(lo), l1 = doc.line_index_for_byte(hi);
        const std::size_t s0 = doc.line_start(l0);
        const auto [e0, e1] = doc.line_display_range(l1);
        std::string joined = doc.substr(s0, lo);
        const std::size_t split = joined.size();
        joined += doc.substr(std::min(hi, e1), e1);
        (void)e0;
        indent = text::enter_indent_heuristic(joined, split, tab_width_);
        at = lo;
    } else {
        const std::size_t line = buffer_.cursor_line();
        const auto [s, e] = doc.line_display_range(line);
        at = buffer_.cursor_byte();
        // Past the size the syntax rule parses, the text rule answers without the whole text.
        indent = doc.size() <= syntax::kSyncParseLimit
                     ? syntax::enter_indent_for_source(path_, doc.text(), at, s, e, doc.line_text(line),
                                                       at - s, tab_width_)
                     : text::enter_indent_heuristic(doc.line_text(line), at - s, tab_width_);
    }
    if (!indent.closing) {
        buffer_.insert_text("\n" + indent.indent);
    } else {
        buffer_.insert_text("\n" + indent.indent + "\n" + *indent.closing);
        buffer_.move_cursor_to_byte(at + 1 + indent.indent.size(), false);
    }
    edit_follow_up();
    sync_modified_state();
}

void CodeEditor::indent_lines(std::size_t first, std::size_t last, bool outdent, bool keep_selection) {
    const auto& doc = buffer_.document();
    const std::size_t start = doc.line_start(first);
    const std::size_t end = doc.line_display_range(last).second;
    const std::size_t caret_line = buffer_.cursor_line(), caret_col = buffer_.cursor_col();
    std::string out;
    std::ptrdiff_t caret_shift = 0;
    for (std::size_t l = first; l <= last; ++l) {
        const auto [s, e] = doc.line_display_range(l);
        std::string_view text = doc.line_text(l);
        std::ptrdiff_t shift = 0;
        if (!outdent) {
            out += "    ";
            shift = 4;
        } else if (!text.empty() && text.front() == '\t') {
            text.remove_prefix(1);
            shift = -1;
        } else {
            std::size_t n = 0;
            while (n < 4 && n < text.size() && text[n] == ' ')
                ++n;
            text.remove_prefix(n);
            shift = -static_cast<std::ptrdiff_t>(n);
        }
        out += text;
        if (l < last) out += doc.substr(e, doc.line_start(l + 1));
        if (l == caret_line) caret_shift = shift;
    }
    buffer_.replace_range(start, end, out);
    if (keep_selection) {
        buffer_.start_selection(start);
        buffer_.move_cursor_to_byte(start + out.size(), false);
        buffer_.extend_selection_to(start + out.size());
    } else {
        const auto col = static_cast<std::ptrdiff_t>(caret_col) + caret_shift;
        buffer_.move_cursor_to(caret_line, static_cast<std::size_t>(std::max<std::ptrdiff_t>(col, 0)), false);
    }
}

fw::EventResult CodeEditor::handle_tab(bool outdent) {
    const auto& doc = buffer_.document();
    const auto range = buffer_.selection_range();
    if (!range) {
        if (outdent) {
            indent_lines(buffer_.cursor_line(), buffer_.cursor_line(), true, false);
        } else {
            buffer_.insert_text("    ");
        }
    } else {
        const auto [lo, hi] = *range;
        const std::size_t first = doc.line_index_for_byte(lo);
        std::size_t last = doc.line_index_for_byte(hi);
        if (hi == doc.line_start(last) && last > first) --last;
        if (last > first) {
            indent_lines(first, last, outdent, true);
        } else if (lo > doc.line_start(first)) {
            if (outdent) {
                indent_lines(first, first, true, true);
            } else {
                buffer_.insert_text("    ");
            }
        } else if (outdent || hi >= doc.line_display_range(first).second) {
            indent_lines(first, first, outdent, true);
        } else {
            buffer_.insert_text("    ");
        }
    }
    edit_follow_up();
    return EventResult::Consume;
}

void CodeEditor::toggle_comments() {
    const auto style = text::comment_style_for_file(path_);
    if (!style) return;
    const auto& doc = buffer_.document();
    std::size_t first, last;
    if (block_) {
        first = std::min(block_->anchor_line, block_->caret_line);
        last = std::min(std::max(block_->anchor_line, block_->caret_line), physical_line_count() - 1);
    } else if (const auto range = buffer_.selection_range()) {
        first = doc.line_index_for_byte(range->first);
        last = doc.line_index_for_byte(range->second);
        if (range->second == doc.line_start(last) && last > first) --last;
    } else {
        first = last = buffer_.cursor_line();
    }
    std::vector<std::string> lines;
    for (std::size_t l = first; l <= last; ++l)
        lines.emplace_back(doc.line_text(l));
    const std::size_t start = doc.line_start(first);
    const std::size_t end = doc.line_display_range(last).second;
    const std::string old = doc.substr(start, end);
    const std::string sep = old.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
    std::string out;
    const auto changed = text::toggle_line_comments(lines, *style);
    for (std::size_t i = 0; i < changed.size(); ++i) {
        if (i > 0) out += sep;
        out += changed[i];
    }
    buffer_.replace_range(start, end, out);
    edit_follow_up();
    clear_block_selection();
    sync_modified_state();
}

// ---- mouse -------------------------------------------------------------------------------------------

void CodeEditor::select_word_at(std::size_t line, std::size_t col) {
    const auto& doc = buffer_.document();
    const std::string_view text = doc.line_text(line);
    const std::size_t start = doc.line_start(line);
    std::size_t b = doc.line_col_to_byte(line, col) - start;
    if (text.empty()) {
        buffer_.clear_selection();
        buffer_.move_cursor_to(line, col, false);
        return;
    }
    if (b >= text.size()) b = text::prev_char_boundary(text, text.size());
    const auto word = [&](std::size_t at) {
        std::size_t p = at;
        return text::char_class_of(fw::next_code_point(text, p)) == text::CharClass::Word;
    };
    const bool cls = word(b);
    std::size_t lo = b, hi = text::next_char_boundary(text, b);
    while (lo > 0 && word(text::prev_char_boundary(text, lo)) == cls)
        lo = text::prev_char_boundary(text, lo);
    while (hi < text.size() && word(hi) == cls)
        hi = text::next_char_boundary(text, hi);
    buffer_.start_selection(start + lo);
    buffer_.move_cursor_to_byte(start + hi, false);
    buffer_.extend_selection_to(start + hi);
}

fw::EventResult CodeEditor::on_mouse_down(const fw::MouseEvent& e) {
    if (!frame().contains(e.x, e.y)) return EventResult::Bubble;
    request_focus();
    hide_translation_tip();
    set_pressed(true);
    const bool primary = e.button == fw::MouseButton::left();
    const bool secondary = e.button == fw::MouseButton::right();
    ensure_wrapped();
    if (is_scrollbar_visible() && scrollbar_hit_test(e.x, e.y)) {
        widgets::set_pointer_shape(widgets::CursorKind::Arrow);
        last_click_.reset();
        click_count_ = 0;
        scrollbar_drag_ = true;
        set_dragged(true);
        set_scroll_offset_from_y(e.y);
        return EventResult::Consume;
    }
    const fw::Rect t = text_rect();
    const fw::Rect g = gutter_rect();
    if (t.contains(e.x, e.y)) {
        if (secondary) {
            last_click_.reset();
            click_count_ = 0;
            open_context_menu(e.x, e.y);
            invalidate();
            return EventResult::Consume;
        }
        if (e.alt) {
            const std::string ref =
                block_ ? block_ref_text()
                : e.shift
                    ? std::string(buffer_.document().line_text(buffer_.cursor_line()))
                    : std::string(buffer_.document().line_text(point_to_selection_cursor(e.x, e.y).first));
            const auto pos = block_pos_for_point(e.x, e.y, ref);
            if (!block_) {
                if (e.shift) {
                    const auto& doc = buffer_.document();
                    const std::string_view line = doc.line_text(buffer_.cursor_line());
                    const text::RenderedLine r(line, SIZE_MAX, tab_width_);
                    start_block_selection(
                        buffer_.cursor_line(),
                        text::char_count(std::string_view(r.display).substr(
                            0, r.display_byte_for_original_char_col(line, buffer_.cursor_col()))));
                } else {
                    start_block_selection(pos.first, pos.second);
                }
            }
            move_block_caret(pos.first, pos.second);
            block_drag_ = true;
            set_dragged(true);
            return EventResult::Consume;
        }
        clear_block_selection();
        if (e.shift || !primary) {
            last_click_.reset();
            click_count_ = 0;
            if (e.shift) {
                if (!buffer_.selection()) buffer_.start_selection(buffer_.cursor_byte());
                const auto [line, col] = point_to_selection_cursor(e.x, e.y);
                buffer_.move_cursor_to(line, col, true);
                text_drag_ = true;
                set_dragged(true);
            }
        } else {
            const auto now = widgets::multi_click::Clock::now();
            click_count_ = widgets::multi_click::next_click_streak(last_click_, click_count_, now, e.x, e.y);
            last_click_ = widgets::multi_click::Click{now, e.x, e.y};
            const auto [line, col] = point_to_cursor(e.x, e.y);
            if (click_count_ == 2) {
                const std::size_t v = top_line_ + static_cast<std::size_t>(
                                                      std::max(0, (e.y - t.y) / std::max(line_height_, 1)));
                const VisualLine vl = visual_line_at(v);
                const std::string_view seg =
                    buffer_.document().line_text(vl.line).substr(vl.start, vl.end - vl.start);
                const float row_width = display_width(text::RenderedLine(seg, SIZE_MAX, tab_width_).display);
                if (seg.empty() || static_cast<float>(e.x - t.x - kTextInset) > row_width + 1.0f) {
                    buffer_.clear_selection();
                    buffer_.move_cursor_to(line, col, false);
                } else {
                    const auto [sl, sc] = point_to_selection_cursor(e.x, e.y);
                    select_word_at(sl, sc > 0 ? sc - 1 : 0);
                }
            } else if (click_count_ == 3) {
                const auto [s, en] = buffer_.document().line_display_range(line);
                buffer_.clear_selection();
                if (s == en) {
                    buffer_.move_cursor_to(line, 0, false);
                } else {
                    buffer_.start_selection(s);
                    buffer_.move_cursor_to_byte(en, false);
                    buffer_.extend_selection_to(en);
                }
            } else if (click_count_ >= 4) {
                buffer_.select_all();
            } else if (selection_hit_test(e.x, e.y)) {
                pending_click_ = std::pair{line, col};
                return EventResult::Bubble;
            } else {
                buffer_.clear_selection();
                buffer_.move_cursor_to(line, col, false);
                buffer_.start_selection(buffer_.cursor_byte());
                text_drag_ = true;
                set_dragged(true);
            }
        }
    } else if (g.contains(e.x, e.y)) {
        last_click_.reset();
        click_count_ = 0;
        const std::size_t row =
            static_cast<std::size_t>(std::max(0, (e.y - g.y) / std::max(line_height_, 1)));
        buffer_.move_cursor_to(visual_line_at(top_line_ + row).line, 0, false);
    } else {
        return EventResult::Consume;
    }
    buffer_.preferred_col.reset();
    sticky_x_.reset();
    ensure_cursor_visible();
    caret_visible_ = true;
    invalidate();
    return EventResult::Consume;
}

fw::EventResult CodeEditor::on_mouse_move(const fw::MouseEvent& e) {
    if (scrollbar_drag_) {
        set_scroll_offset_from_y(e.y);
        return EventResult::Consume;
    }
    const fw::Rect t = text_rect();
    const bool over_text = t.contains(e.x, e.y) && !(is_scrollbar_visible() && scrollbar_hit_test(e.x, e.y));
    widgets::set_pointer_shape(over_text ? widgets::CursorKind::Text : widgets::CursorKind::Arrow);
    if (!block_drag_ && !text_drag_) {
        std::optional<std::size_t> hovered;
        for (const auto& [index, rect] : badge_rects_)
            if (rect.contains(e.x, e.y)) hovered = index;
        if (hovered != hovered_badge_) {
            hovered_badge_ = hovered;
            if (hovered) show_translation_tip(*hovered);
        }
    }
    if (block_drag_) {
        const auto pos = block_pos_for_point(e.x, e.y, block_ref_text());
        move_block_caret(pos.first, pos.second);
        buffer_.move_cursor_to(block_->caret_line, block_->caret_col, false);
        ensure_cursor_visible();
    } else if (text_drag_) {
        if (e.alt && e.shift) {
            text_drag_ = false;
            const auto pos = block_pos_for_point(
                e.x, e.y, buffer_.document().line_text(point_to_selection_cursor(e.x, e.y).first));
            start_block_selection(pos.first, pos.second);
            block_drag_ = true;
        } else {
            const auto [line, col] = point_to_selection_cursor(e.x, e.y);
            buffer_.move_cursor_to(line, col, true);
            ensure_cursor_visible();
        }
    }
    if (block_drag_ || text_drag_) invalidate();
    return EventResult::Consume;
}

fw::EventResult CodeEditor::on_mouse_up(const fw::MouseEvent&) {
    set_pressed(false);
    bool changed = false;
    if (scrollbar_drag_) {
        scrollbar_drag_ = false;
        margin_hint_ = 32;
        changed = true;
    }
    if (block_drag_) {
        block_drag_ = false;
        if (block_ && block_->anchor_line == block_->caret_line && block_->anchor_col == block_->caret_col)
            block_.reset();
        changed = true;
    }
    if (pending_click_) {
        const auto [line, col] = *std::exchange(pending_click_, std::nullopt);
        buffer_.clear_selection();
        buffer_.move_cursor_to(line, col, false);
        changed = true;
    }
    if (text_drag_) {
        text_drag_ = false;
        if (!buffer_.has_selection()) buffer_.clear_selection();
        changed = true;
    }
    set_dragged(false);
    if (changed) invalidate();
    return EventResult::Consume;
}

void CodeEditor::on_mouse_leave() {
    widgets::set_pointer_shape(widgets::CursorKind::Arrow);
}

fw::EventResult CodeEditor::on_mouse_wheel(const fw::WheelEvent& e) {
    if (!is_scrollbar_visible()) return EventResult::Bubble;
    const std::int32_t n = e.vertical_lines(static_cast<float>(line_height()), 3, wheel_remainder_);
    const auto top = static_cast<std::int64_t>(top_line_) - n;
    set_top_line(static_cast<std::size_t>(std::max<std::int64_t>(top, 0)));
    margin_hint_ = 32;
    invalidate();
    return EventResult::Consume;
}

// ---- context menu and events -------------------------------------------------------------------------

void CodeEditor::open_context_menu(std::int32_t x, std::int32_t y) {
    const bool selection = buffer_.has_selection() || block_.has_value();
    const auto clip = widgets::clipboard_text();
    menu_->clear_items();
    const auto item = [&](std::string id, const char* key, std::string_view icon, bool enabled) {
        widgets::MenuItem m(std::move(id), std::string(i18n::t(key)));
        m.icon = std::string(icon);
        m.enabled = enabled;
        menu_->add_item(std::move(m));
    };
    item("translate", "chat.translate", kIconGlobe, selection);
    menu_->add_separator();
    item("copy", "editor_menu.copy", kIconCopy, selection);
    if (selection) item("copy_context", "editor_menu.copy_context", kIconCopy, true);
    item("cut", "editor_menu.cut", kIconCopy, selection);
    item("paste", "editor_menu.paste", kIconCopy, clip && !clip->empty());
    menu_->add_separator();
    item("select_all", "editor_menu.select_all", kIconLines, buffer_.document().size() > 0);
    menu_->add_separator();
    item("find", "editor_menu.find", kIconLines, true);
    item("goto", "editor_menu.goto_line", kIconLines, true);
    menu_->add_separator();
    item("save", "dialog.save", kIconLines, buffer_.modified);
    menu_->show(state().window_id, x, y);
}

void CodeEditor::run_menu_command(const std::string& id) {
    if (id == "translate") {
        translate_selection();
    } else if (id == "copy") {
        copy_selection_to_clipboard();
    } else if (id == "copy_context") {
        if (const auto context = selection_context()) widgets::set_clipboard_text(*context);
    } else if (id == "cut") {
        cut_selection_to_clipboard();
        sync_modified_state();
    } else if (id == "paste") {
        if (auto text = widgets::clipboard_text(); text && !text->empty()) {
            std::erase(*text, '\r');
            clear_block_selection();
            buffer_.insert_text(*text);
            edit_follow_up();
            sync_modified_state();
        }
    } else if (id == "select_all") {
        buffer_.select_all();
        caret_visible_ = true;
    } else if (id == "find") {
        if (on_find) on_find(selected_single_line_text());
    } else if (id == "goto") {
        if (on_goto) on_goto();
    } else if (id == "save") {
        if (on_save) on_save();
    }
    invalidate();
}

void CodeEditor::handle_event(fw::UIEvent& event) {
    if (const auto* result = app_state::get_if<app_state::model_event::TranslationResult>(event)) {
        if (result->component_id != state().id) return;
        apply_translation(result->message_id,
                          result->translation.empty() ? std::nullopt : std::optional(result->translation),
                          result->error);
        event.consumed = true;
    }
}

}  // namespace quarn::app::ui::editor
