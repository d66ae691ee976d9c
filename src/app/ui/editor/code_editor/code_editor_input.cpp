// The code editor's keys, mouse, wheel, context menu and translation results. Command is Super; as
// in the widget kit's text fields, Control with A, C, F, G, S, V, X, Y, Z or "/" (without Shift and
// Alt) stands for Command with that key. Command (or Control) with Y, and with Shift and Z, redo.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>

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

// A chord row's key: a named key, a letter in either case, the slash, a modifier key, or any key.
enum class KeyKind : std::uint8_t { Named, Letter, Slash, ModifierKey, Any };
struct KeyMatch {
    KeyKind kind = KeyKind::Any;
    Key key = Key::Unidentified;
    char32_t letter = 0;
};
constexpr KeyMatch on(Key k) {
    return {KeyKind::Named, k, 0};
}
constexpr KeyMatch letter(char32_t c) {
    return {KeyKind::Letter, Key::Unidentified, c};
}
constexpr KeyMatch kSlash{KeyKind::Slash};
constexpr KeyMatch kModifierKey{KeyKind::ModifierKey};
constexpr KeyMatch kAnyKey{KeyKind::Any};

}  // namespace

fw::EventResult CodeEditor::on_key_down(const fw::KeyEvent& e) {
    const EventResult r = key_down(e);
    if (r != EventResult::Bubble) invalidate();
    sync_modified_state();
    return r;
}

// A key-down runs through two tables of chord rows, in order: a row whose key and modifiers match
// runs its action, which either settles the key or lets the rows after it try. The command rows
// come first; then the input method's candidate window follows the caret; then the editing rows;
// a key that no row settles may be typed text.
struct CodeEditor::KeyPress {
    const fw::KeyEvent& event;
    Mods m;
    Key key;
    bool only_shift;  // neither Control, Option nor Command

    std::uint8_t held() const;
};

struct CodeEditor::KeyActions {
    static constexpr std::uint8_t kShift = 1;
    static constexpr std::uint8_t kCtrl = 2;
    static constexpr std::uint8_t kAlt = 4;
    static constexpr std::uint8_t kCmd = 8;
    static constexpr std::uint8_t kNotShift = kCtrl | kAlt | kCmd;

    using Result = std::optional<EventResult>;  // none: the rows after this one try the key
    using Action = Result (*)(CodeEditor&, const KeyPress&);
    struct Row {
        KeyMatch key;
        std::uint8_t required;   // of kShift, kCtrl, kAlt, kCmd: held
        std::uint8_t forbidden;  // not held
        Action action;
        bool block_only = false;  // only while a block selection exists
    };

    static bool matches(const KeyMatch& k, const fw::KeyEvent& e);
    static Result run(std::span<const Row> rows, CodeEditor& ed, const KeyPress& k);
    static std::span<const Row> command_rows();
    static std::span<const Row> editing_rows();
    static void follow_caret_with_ime(CodeEditor& ed);
    static EventResult type_text(CodeEditor& ed, const KeyPress& k);

    static Result follow(CodeEditor& ed) {
        ed.edit_follow_up();
        return EventResult::Consume;
    }
    static Result bubble(CodeEditor&, const KeyPress&) { return EventResult::Bubble; }

    // Commands.
    static Result save(CodeEditor& ed, const KeyPress&) {
        if (ed.on_save) ed.on_save();
        return EventResult::Consume;
    }
    static Result find(CodeEditor& ed, const KeyPress&) {
        if (ed.on_find) ed.on_find(ed.selected_single_line_text());
        return EventResult::Consume;
    }
    static Result toggle_comments(CodeEditor& ed, const KeyPress&) {
        if (!text::comment_style_for_file(ed.path_)) return std::nullopt;
        ed.toggle_comments();
        return EventResult::Consume;
    }
    static Result redo(CodeEditor& ed, const KeyPress&) {
        ed.clear_block_selection();
        ed.buffer_.redo();
        ed.edit_follow_up();
        ed.sync_modified_state();
        return EventResult::Consume;
    }
    static Result undo(CodeEditor& ed, const KeyPress&) {
        ed.buffer_.undo();
        ed.edit_follow_up();
        ed.sync_modified_state();
        return EventResult::Consume;
    }
    // Escape also reaches the plain Escape row.
    static Result escape(CodeEditor& ed, const KeyPress&) {
        ed.clear_block_selection();
        ed.hide_translation_tip();
        if (ed.on_escape) ed.on_escape();
        return std::nullopt;
    }
    static Result go_to_line(CodeEditor& ed, const KeyPress&) {
        if (ed.on_goto) ed.on_goto();
        return EventResult::Consume;
    }
    static Result select_all(CodeEditor& ed, const KeyPress&) {
        ed.buffer_.select_all();
        ed.caret_visible_ = true;
        return EventResult::Consume;
    }
    static Result copy(CodeEditor& ed, const KeyPress&) {
        const std::string text = ed.buffer_.selected_text();
        if (!text.empty()) widgets::set_clipboard_text(text);
        return EventResult::Bubble;
    }
    static Result cut(CodeEditor& ed, const KeyPress&) {
        if (ed.buffer_.selected_text().empty()) return EventResult::Bubble;
        ed.cut_selection_to_clipboard();
        return EventResult::Consume;
    }
    static Result paste(CodeEditor& ed, const KeyPress&) {
        const auto text = widgets::clipboard_text();
        if (!text || text->empty()) return EventResult::Bubble;
        ed.buffer_.insert_text(*text);
        return follow(ed);
    }
    // Command with Shift and any key but Home or End is not the editor's.
    static Result command_shift_other(CodeEditor&, const KeyPress& k) {
        if (k.key == Key::Home || k.key == Key::End) return std::nullopt;
        return EventResult::Bubble;
    }
    // Option with a key that has no row of its own: the plain rows take the editing keys, others
    // are not the editor's.
    static Result option_other(CodeEditor&, const KeyPress& k) {
        switch (k.key) {
            case Key::Tab:
            case Key::Backspace:
            case Key::Delete:
            case Key::Home:
            case Key::End:
            case Key::Escape:
                return std::nullopt;
            default:
                return EventResult::Bubble;
        }
    }

    // Block selection.
    static Result extend_block(CodeEditor& ed, const KeyPress& k);
    static Result copy_block(CodeEditor& ed, const KeyPress&) {
        ed.copy_selection_to_clipboard();
        return EventResult::Consume;
    }
    static Result cut_block(CodeEditor& ed, const KeyPress&) {
        ed.cut_selection_to_clipboard();
        return EventResult::Consume;
    }
    static Result keep_block(CodeEditor&, const KeyPress&) { return EventResult::Consume; }
    static Result delete_block(CodeEditor& ed, const KeyPress&) {
        const BlockSelection& b = *ed.block_;
        const std::size_t c0 = std::min(b.anchor_col, b.caret_col);
        const std::size_t c1 = std::max(b.anchor_col, b.caret_col);
        if (c0 < c1) {
            ed.buffer_.delete_block(std::min(b.anchor_line, b.caret_line),
                                    std::max(b.anchor_line, b.caret_line), c0, c1);
            ed.edit_follow_up();
            ed.clear_block_selection();
        }
        return EventResult::Consume;
    }
    static Result drop_block(CodeEditor& ed, const KeyPress&) {
        ed.clear_block_selection();
        return std::nullopt;
    }

    // Editing.
    static Result enter(CodeEditor& ed, const KeyPress&) {
        ed.press_enter();
        return EventResult::Consume;
    }
    static Result newline(CodeEditor& ed, const KeyPress&) {
        ed.buffer_.insert_text("\n");
        return follow(ed);
    }
    static Result option_newline(CodeEditor& ed, const KeyPress&) {
        ed.buffer_.insert_text("\n");
        ed.edit_follow_up();
        ed.sync_modified_state();
        return EventResult::Consume;
    }
    static Result tab(CodeEditor& ed, const KeyPress& k) { return ed.handle_tab(k.m.shift); }
    static Result delete_backward(CodeEditor& ed, const KeyPress&) {
        ed.buffer_.delete_backward();
        return follow(ed);
    }
    static Result delete_forward(CodeEditor& ed, const KeyPress&) {
        ed.buffer_.delete_forward();
        return follow(ed);
    }
    static Result clear_selection(CodeEditor& ed, const KeyPress&) {
        ed.buffer_.clear_selection();
        return follow(ed);
    }

    // Moves.
    static Result wrapped_vertical(CodeEditor& ed, const KeyPress& k);
    static Result collapse_selection(CodeEditor& ed, const KeyPress& k) {
        if (!ed.buffer_.has_selection()) return std::nullopt;
        const auto [lo, hi] = *ed.buffer_.selection_range();
        const bool to_start = k.key == Key::Home || k.key == Key::Left || k.key == Key::Up;
        ed.buffer_.move_cursor_to_byte(to_start ? lo : hi, false);
        ed.buffer_.clear_selection();
        return follow(ed);
    }
    static Result word_left(CodeEditor& ed, const KeyPress& k) {
        ed.buffer_.move_word_backward(k.m.shift);
        return follow(ed);
    }
    static Result word_right(CodeEditor& ed, const KeyPress& k) {
        ed.buffer_.move_word_forward(k.m.shift);
        return follow(ed);
    }
    static Result doc_start(CodeEditor& ed, const KeyPress& k) {
        ed.buffer_.move_to_doc_start(k.m.shift);
        return follow(ed);
    }
    static Result doc_end(CodeEditor& ed, const KeyPress& k) {
        ed.buffer_.move_to_doc_end(k.m.shift);
        return follow(ed);
    }
    static Result physical_line(CodeEditor& ed, const KeyPress& k) {
        ed.move_physical_line(k.key == Key::Down, k.m.shift);
        return follow(ed);
    }
    static Result line_start(CodeEditor& ed, const KeyPress& k) {
        ed.buffer_.preferred_col.reset();
        ed.buffer_.move_cursor_to(ed.buffer_.cursor_line(), 0, k.m.shift);
        return follow(ed);
    }
    static Result line_end(CodeEditor& ed, const KeyPress& k) {
        ed.buffer_.preferred_col.reset();
        ed.buffer_.move_cursor_to(ed.buffer_.cursor_line(), SIZE_MAX, k.m.shift);
        return follow(ed);
    }
    static Result char_left(CodeEditor& ed, const KeyPress& k) {
        ed.buffer_.preferred_col.reset();
        const std::size_t b = ed.buffer_.cursor_byte();
        if (b == 0 && !k.m.shift) return follow(ed);
        ed.buffer_.move_cursor_to_byte(ed.buffer_.document().prev_boundary(b), k.m.shift);
        return follow(ed);
    }
    static Result char_right(CodeEditor& ed, const KeyPress& k) {
        ed.buffer_.preferred_col.reset();
        const std::size_t b = ed.buffer_.cursor_byte();
        if (b >= ed.buffer_.document().size() && !k.m.shift) return follow(ed);
        ed.buffer_.move_cursor_to_byte(ed.buffer_.document().next_boundary(b), k.m.shift);
        return follow(ed);
    }
    // Command with arrows: to the non-blank ends of the line or the document.
    static Result line_text_start(CodeEditor& ed, const KeyPress& k) {
        const auto& doc = ed.buffer_.document();
        ed.buffer_.preferred_col.reset();
        const std::size_t line = ed.buffer_.cursor_line();
        const std::string_view text = doc.line_text(line);
        std::size_t b = 0;
        while (b < text.size() && is_blank(text[b]))
            ++b;
        ed.buffer_.move_cursor_to_byte(doc.line_start(line) + b, k.m.shift);
        return follow(ed);
    }
    static Result line_text_end(CodeEditor& ed, const KeyPress& k) {
        const auto& doc = ed.buffer_.document();
        ed.buffer_.preferred_col.reset();
        const std::size_t line = ed.buffer_.cursor_line();
        const std::string_view text = doc.line_text(line);
        std::size_t b = text.size();
        while (b > 0 && is_blank(text[b - 1]))
            --b;
        ed.buffer_.move_cursor_to_byte(doc.line_start(line) + b, k.m.shift);
        return follow(ed);
    }
    // The first character that is not white space, line by line from the top.
    static Result first_text(CodeEditor& ed, const KeyPress& k) {
        const auto& doc = ed.buffer_.document();
        ed.buffer_.preferred_col.reset();
        std::size_t b = doc.size();
        for (std::size_t l = 0; l < doc.line_count(); ++l) {
            const std::size_t at = doc.rope().line_view(l).find_first_not_of(" \t\r\n");
            if (at != std::string_view::npos) {
                b = doc.line_start(l) + at;
                break;
            }
        }
        ed.buffer_.move_cursor_to_byte(b, k.m.shift);
        return follow(ed);
    }
    // Just past the last character that is not white space, line by line from the bottom.
    static Result last_text(CodeEditor& ed, const KeyPress& k) {
        const auto& doc = ed.buffer_.document();
        ed.buffer_.preferred_col.reset();
        std::size_t b = 0;
        for (std::size_t l = doc.line_count(); l-- > 0;) {
            const std::size_t at = doc.rope().line_view(l).find_last_not_of(" \t\r\n");
            if (at != std::string_view::npos) {
                b = doc.next_boundary(doc.line_start(l) + at);
                break;
            }
        }
        ed.buffer_.move_cursor_to_byte(b, k.m.shift);
        return follow(ed);
    }
};

std::uint8_t CodeEditor::KeyPress::held() const {
    using A = KeyActions;
    return (m.shift ? A::kShift : 0) | (m.ctrl ? A::kCtrl : 0) | (m.alt ? A::kAlt : 0) |
           (m.cmd ? A::kCmd : 0);
}

bool CodeEditor::KeyActions::matches(const KeyMatch& k, const fw::KeyEvent& e) {
    switch (k.kind) {
        case KeyKind::Named:
            return e.key.key == k.key;
        case KeyKind::Letter:
            return is_char(e, k.letter);
        case KeyKind::Slash:
            return is_slash(e);
        case KeyKind::ModifierKey:
            return e.key.is_modifier() ||
                   (e.key.key == Key::Unidentified &&
                    (e.key.payload == 16 || e.key.payload == 17 || e.key.payload == 18 ||
                     e.key.payload == 91 || e.key.payload == 92));
        case KeyKind::Any:
            return true;
    }
    return false;
}

CodeEditor::KeyActions::Result CodeEditor::KeyActions::run(std::span<const Row> rows, CodeEditor& ed,
                                                           const KeyPress& k) {
    const std::uint8_t held = k.held();
    for (const Row& row : rows) {
        if (row.block_only && !ed.block_) continue;
        if ((held & row.required) != row.required || (held & row.forbidden) != 0) continue;
        if (!matches(row.key, k.event)) continue;
        if (const Result r = row.action(ed, k)) return r;
    }
    return std::nullopt;
}

std::span<const CodeEditor::KeyActions::Row> CodeEditor::KeyActions::command_rows() {
    constexpr std::uint8_t kShiftAlt = kShift | kAlt;
    static constexpr std::array rows{
        Row{letter(U's'), kCmd, kShiftAlt, &save},
        Row{letter(U'f'), kCmd, kShiftAlt, &find},
        Row{kSlash, kCmd, kShiftAlt, &toggle_comments},
        // Redo: Command-Y, and Command-Shift-Z or Control-Shift-Z.
        Row{letter(U'y'), kCmd, kShiftAlt, &redo},
        Row{letter(U'z'), kShift | kCtrl, kAlt, &redo},
        Row{letter(U'z'), kShift | kCmd, kAlt, &redo},
        Row{on(Key::Escape), 0, 0, &escape},
        // Shift with Option draws a block selection.
        Row{on(Key::Home), kShiftAlt, kCmd, &extend_block},
        Row{on(Key::End), kShiftAlt, kCmd, &extend_block},
        Row{on(Key::Left), kShiftAlt, kCmd, &extend_block},
        Row{on(Key::Up), kShiftAlt, kCmd, &extend_block},
        Row{on(Key::Right), kShiftAlt, kCmd, &extend_block},
        Row{on(Key::Down), kShiftAlt, kCmd, &extend_block},
        // While a block selection exists; any other key drops it.
        Row{letter(U'c'), kCmd, 0, &copy_block, true},
        Row{letter(U'x'), kCmd, 0, &cut_block, true},
        Row{kModifierKey, 0, 0, &keep_block, true},
        Row{on(Key::Backspace), 0, kNotShift, &delete_block, true},
        Row{on(Key::Delete), 0, kNotShift, &delete_block, true},
        Row{kAnyKey, 0, 0, &drop_block, true},
    };
    return rows;
}

std::span<const CodeEditor::KeyActions::Row> CodeEditor::KeyActions::editing_rows() {
    static constexpr std::array rows{
        Row{on(Key::Enter), 0, kNotShift, &enter},
        Row{on(Key::NumpadEnter), 0, kNotShift, &enter},
        // Up and Down through wrapped rows.
        Row{on(Key::Up), 0, kNotShift, &wrapped_vertical},
        Row{on(Key::Down), 0, kNotShift, &wrapped_vertical},
        // A selection collapses to its start or end.
        Row{on(Key::Home), 0, kShift | kNotShift, &collapse_selection},
        Row{on(Key::Left), 0, kShift | kNotShift, &collapse_selection},
        Row{on(Key::Up), 0, kShift | kNotShift, &collapse_selection},
        Row{on(Key::End), 0, kShift | kNotShift, &collapse_selection},
        Row{on(Key::Right), 0, kShift | kNotShift, &collapse_selection},
        Row{on(Key::Down), 0, kShift | kNotShift, &collapse_selection},
        // Control with Shift moves by words and to the document's ends.
        Row{on(Key::Left), kCtrl | kShift, kCmd, &word_left},
        Row{on(Key::Right), kCtrl | kShift, kCmd, &word_right},
        Row{on(Key::Up), kCtrl | kShift, kCmd, &doc_start},
        Row{on(Key::Down), kCtrl | kShift, kCmd, &doc_end},
        // Option.
        Row{on(Key::Left), kAlt, kCmd, &word_left},
        Row{on(Key::Right), kAlt, kCmd, &word_right},
        Row{on(Key::Up), kAlt, kCmd, &physical_line},
        Row{on(Key::Down), kAlt, kCmd, &physical_line},
        Row{on(Key::Enter), kAlt, kCmd, &option_newline},
        Row{on(Key::NumpadEnter), kAlt, kCmd, &option_newline},
        Row{kAnyKey, kAlt, kCmd, &option_other},
        // Command with arrows.
        Row{on(Key::Left), kCmd, kCtrl, &line_text_start},
        Row{on(Key::Right), kCmd, kCtrl, &line_text_end},
        Row{on(Key::Up), kCmd, kCtrl, &first_text},
        Row{on(Key::Down), kCmd, kCtrl, &last_text},
        // Command with other keys; a key that Command has no row for is not the editor's.
        Row{kAnyKey, kCmd | kShift, kAlt, &command_shift_other},
        Row{letter(U'g'), kCmd, kAlt, &go_to_line},
        Row{letter(U'f'), kCmd, kAlt, &find},
        Row{letter(U'a'), kCmd, kAlt, &select_all},
        Row{letter(U'z'), kCmd, kAlt, &undo},
        Row{letter(U'c'), kCmd, kAlt, &copy},
        Row{letter(U'x'), kCmd, kAlt, &cut},
        Row{letter(U'v'), kCmd, kAlt, &paste},
        Row{on(Key::Home), kCmd, kAlt, &doc_start},
        Row{on(Key::End), kCmd, kAlt, &doc_end},
        Row{kAnyKey, kCmd, 0, &bubble},
        // Plain keys.
        Row{on(Key::Enter), 0, kCmd, &newline},
        Row{on(Key::NumpadEnter), 0, kCmd, &newline},
        Row{on(Key::Tab), 0, kCmd, &tab},
        Row{on(Key::Backspace), 0, kCmd, &delete_backward},
        Row{on(Key::Delete), 0, kCmd, &delete_forward},
        Row{on(Key::Escape), 0, kCmd, &clear_selection},
        Row{on(Key::Home), 0, kCmd, &line_start},
        Row{on(Key::End), 0, kCmd, &line_end},
        Row{on(Key::Left), 0, kCmd, &char_left},
        Row{on(Key::Right), 0, kCmd, &char_right},
        Row{on(Key::Up), 0, kCmd, &physical_line},
        Row{on(Key::Down), 0, kCmd, &physical_line},
    };
    return rows;
}

CodeEditor::KeyActions::Result CodeEditor::KeyActions::extend_block(CodeEditor& ed, const KeyPress& k) {
    if (!ed.block_) {
        const auto& doc = ed.buffer_.document();
        const std::size_t line = ed.buffer_.cursor_line();
        const text::RenderedLine r(doc.line_text(line), SIZE_MAX, ed.tab_width_);
        const std::size_t dcol = text::char_count(std::string_view(r.display).substr(
            0, r.display_byte_for_original_char_col(doc.line_text(line), ed.buffer_.cursor_col())));
        ed.start_block_selection(line, dcol);
    }
    BlockSelection& b = *ed.block_;
    switch (k.key) {
        case Key::Home:
            b.caret_col = 0;
            break;
        case Key::End:
            b.caret_col = text::char_count(
                text::RenderedLine(ed.buffer_.document().line_text(b.caret_line), SIZE_MAX, ed.tab_width_)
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
            b.caret_line = std::min(b.caret_line + 1, ed.physical_line_count() - 1);
            break;
    }
    ed.buffer_.move_cursor_to(b.caret_line, b.caret_col, false);
    ed.ensure_cursor_visible();
    return EventResult::Consume;
}

CodeEditor::KeyActions::Result CodeEditor::KeyActions::wrapped_vertical(CodeEditor& ed, const KeyPress& k) {
    if (!k.m.shift && ed.buffer_.has_selection()) {
        const auto [lo, hi] = *ed.buffer_.selection_range();
        ed.buffer_.move_cursor_to_byte(k.key == Key::Up ? lo : hi, false);
        ed.buffer_.clear_selection();
        return follow(ed);
    }
    if (ed.move_vertically_wrapped(k.key == Key::Down, k.m.shift)) return EventResult::Consume;
    return std::nullopt;
}

void CodeEditor::KeyActions::follow_caret_with_ime(CodeEditor& ed) {
    if (!ed.focused() || ed.frame().w <= 0 || ed.frame().h <= 0) return;
    const std::size_t v = ed.caret_visual_line();
    if (v < ed.top_line_ || v >= ed.top_line_ + ed.visible_line_capacity()) return;
    const VisualLine vl = ed.visual_line_at(v);
    const auto& doc = ed.buffer_.document();
    const std::string_view line = doc.line_text(vl.line);
    const std::size_t caret = ed.buffer_.cursor_byte() - doc.line_start(vl.line);
    const std::string_view before = line.substr(vl.start, caret > vl.start ? caret - vl.start : 0);
    const text::RenderedLine r(before, kDrawColumns, ed.tab_width_);
    const auto row_y = ed.text_rect().y + ed.line_height_ * static_cast<std::int32_t>(v - ed.top_line_);
    fw::set_focused_ime_insertion_point(
        ed.text_rect().x + kTextInset + static_cast<std::int32_t>(std::ceil(ed.display_width(r.display))),
        row_y + ed.line_height_, ed.line_height_);
}

fw::EventResult CodeEditor::KeyActions::type_text(CodeEditor& ed, const KeyPress& k) {
    const fw::KeyEvent& e = k.event;
    if (e.key.is_modifier()) return EventResult::Bubble;
    if (!k.only_shift || e.text.empty() || has_control_char(e.text)) return EventResult::Bubble;
    ed.buffer_.insert_text(e.text, text::EditKind::Typing);
    return *follow(ed);
}

fw::EventResult CodeEditor::key_down(const fw::KeyEvent& e) {
    const fw::Modifiers mod = e.modifiers;
    const bool ctrl_as_cmd = mod.ctrl() && !mod.shift() && !mod.alt() && command_letter(e);
    const Mods m{mod.shift(), mod.ctrl() && !ctrl_as_cmd, mod.alt(), mod.meta() || ctrl_as_cmd};
    const KeyPress k{e, m, e.key.key, !m.ctrl && !m.alt && !m.cmd};
    // Vertical moves through wrapped rows keep their x; any other key starts afresh.
    if (k.key != Key::Up && k.key != Key::Down && !e.key.is_modifier()) sticky_x_.reset();
    if (const auto r = KeyActions::run(KeyActions::command_rows(), *this, k)) return *r;
    if (k.only_shift) KeyActions::follow_caret_with_ime(*this);
    if (const auto r = KeyActions::run(KeyActions::editing_rows(), *this, k)) return *r;
    return KeyActions::type_text(*this, k);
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
