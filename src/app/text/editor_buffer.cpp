#include "app/text/editor_buffer.hpp"

#include <utf8proc.h>

#include <algorithm>

#include "ui/utf8.hpp"

namespace quarn::app::text {

CharClass char_class_of(char32_t c) {
    if (c == U'_') return CharClass::Word;
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_NO:
            return CharClass::Word;
        default:
            break;
    }
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return CharClass::Space;
        default:
            return c >= 0x2000 && c <= 0x200A ? CharClass::Space : CharClass::Other;
    }
}

std::optional<EditorBuffer::Selection> EditorBuffer::selection_range() const {
    if (!has_selection()) return std::nullopt;
    return Selection{std::min(selection_->first, selection_->second),
                     std::max(selection_->first, selection_->second)};
}

std::string EditorBuffer::selected_text() const {
    const auto range = selection_range();
    if (!range) return {};
    const std::size_t len = document_.text().size();
    const std::size_t lo = std::min(range->first, len), hi = std::min(range->second, len);
    return document_.text().substr(lo, hi - lo);
}

void EditorBuffer::set_content(std::string text) {
    set_document(FileDocument(std::move(text)));
}

void EditorBuffer::set_content(SharedText text) {
    set_document(FileDocument(std::move(text)));
}

void EditorBuffer::set_document(FileDocument document) {
    document_ = std::move(document);
    cursor_line_ = cursor_col_ = 0;
    preferred_col.reset();
    selection_.reset();
    undo_.clear();
    last_edit_.reset();
    modified = false;
}

void EditorBuffer::select_all() {
    const std::size_t len = document_.text().size();
    if (len == 0) return;
    selection_ = Selection{0, len};
    set_caret_byte(len);
}

void EditorBuffer::set_caret_byte(std::size_t byte) {
    std::tie(cursor_line_, cursor_col_) = document_.byte_to_line_col(byte);
}

void EditorBuffer::apply_extend(std::size_t old_byte, bool extend) {
    if (!extend) return;
    if (!selection_) selection_ = Selection{old_byte, old_byte};
    selection_->second = cursor_byte();
}

void EditorBuffer::move_cursor_to(std::size_t line, std::size_t col, bool extend) {
    const std::size_t old = cursor_byte();
    cursor_line_ = std::min(line, document_.line_count() - 1);
    cursor_col_ = std::min(col, char_count(document_.line_text(cursor_line_)));
    apply_extend(old, extend);
}

void EditorBuffer::move_cursor_to_byte(std::size_t byte, bool extend) {
    const std::size_t old = cursor_byte();
    set_caret_byte(floor_char_boundary(document_.text(), byte));
    apply_extend(old, extend);
}

void EditorBuffer::move_to_doc_start(bool extend) {
    preferred_col.reset();
    move_cursor_to_byte(0, extend);
}

void EditorBuffer::move_to_doc_end(bool extend) {
    preferred_col.reset();
    move_cursor_to_byte(document_.text().size(), extend);
}

CharClass EditorBuffer::char_class_at(std::size_t byte) const {
    const std::string& t = document_.text();
    if (byte >= t.size()) return CharClass::Other;
    std::size_t pos = byte;
    return char_class_of(ui::next_code_point(t, pos));
}

void EditorBuffer::move_word_forward(bool extend) {
    preferred_col.reset();
    const std::string& t = document_.text();
    std::size_t b = cursor_byte();
    if (b < t.size()) {
        const CharClass cls = char_class_at(b);
        while (b < t.size() && char_class_at(b) == cls)
            b = next_char_boundary(t, b);
    }
    move_cursor_to_byte(b, extend);
}

void EditorBuffer::move_word_backward(bool extend) {
    preferred_col.reset();
    const std::string& t = document_.text();
    std::size_t b = cursor_byte();
    if (b == 0) return;
    b = prev_char_boundary(t, b);
    const CharClass cls = char_class_at(b);
    while (b > 0 && char_class_at(prev_char_boundary(t, b)) == cls)
        b = prev_char_boundary(t, b);
    move_cursor_to_byte(b, extend);
}

void EditorBuffer::record(std::string removed, std::size_t start, std::size_t end, std::size_t line,
                          std::size_t col, EditRecord edit) {
    undo_.push_back(UndoEntry{std::move(removed), start, end, line, col});
    last_edit_ = edit;
    modified = true;
}

void EditorBuffer::insert_text(std::string_view text) {
    if (text.empty()) return;
    const std::size_t line = cursor_line_, col = cursor_col_;
    std::size_t lo = cursor_byte(), hi = lo;
    if (const auto range = selection_range()) std::tie(lo, hi) = *range;
    const EditRecord edit{lo, hi, lo + text.size(), document_.byte_to_point(lo), document_.byte_to_point(hi)};
    std::string removed = document_.replace_range(lo, hi, text);
    selection_.reset();
    preferred_col.reset();
    set_caret_byte(lo + text.size());
    record(std::move(removed), lo, lo + text.size(), line, col, edit);
}

void EditorBuffer::replace_range(std::size_t start, std::size_t end, std::string_view text) {
    const std::size_t len = document_.text().size();
    start = std::min(start, len);
    end = std::max(std::min(end, len), start);
    if (std::string_view(document_.text()).substr(start, end - start) == text) return;
    const std::size_t line = cursor_line_, col = cursor_col_;
    const EditRecord edit{start, end, start + text.size(), document_.byte_to_point(start),
                          document_.byte_to_point(end)};
    std::string removed = document_.replace_range(start, end, text);
    selection_.reset();
    preferred_col.reset();
    set_caret_byte(start + text.size());
    record(std::move(removed), start, start + text.size(), line, col, edit);
}

void EditorBuffer::delete_selection() {
    const auto range = selection_range();
    if (!range) return;
    const auto [lo, hi] = *range;
    const std::size_t line = cursor_line_, col = cursor_col_;
    const EditRecord edit{lo, hi, lo, document_.byte_to_point(lo), document_.byte_to_point(hi)};
    std::string removed = document_.delete_range(lo, hi);
    selection_.reset();
    preferred_col.reset();
    set_caret_byte(lo);
    record(std::move(removed), lo, lo, line, col, edit);
}

void EditorBuffer::delete_backward() {
    if (has_selection()) return delete_selection();
    const std::size_t caret = cursor_byte();
    if (caret == 0) return;
    const std::size_t line = cursor_line_, col = cursor_col_;
    const std::size_t b = prev_char_boundary(document_.text(), caret);
    const EditRecord edit{b, caret, b, document_.byte_to_point(b), document_.byte_to_point(caret)};
    std::string removed = document_.delete_range(b, caret);
    preferred_col.reset();
    set_caret_byte(b);
    record(std::move(removed), b, b, line, col, edit);
}

void EditorBuffer::delete_forward() {
    if (has_selection()) return delete_selection();
    const std::size_t caret = cursor_byte();
    if (caret >= document_.text().size()) return;
    const std::size_t line = cursor_line_, col = cursor_col_;
    const std::size_t next = next_char_boundary(document_.text(), caret);
    const EditRecord edit{caret, next, caret, document_.byte_to_point(caret), document_.byte_to_point(next)};
    std::string removed = document_.delete_range(caret, next);
    set_caret_byte(caret);
    record(std::move(removed), caret, caret, line, col, edit);
}

std::string EditorBuffer::delete_block(std::size_t l0, std::size_t l1, std::size_t c0, std::size_t c1) {
    if (c0 >= c1) return {};
    const std::size_t last = document_.line_count() - 1;
    l1 = std::min(l1, last);
    l0 = std::min(l0, l1);
    const std::size_t line = cursor_line_, col = cursor_col_;
    const std::size_t start = document_.line_start(l0);
    const std::size_t old_end = document_.line_display_range(l1).second;
    const TextPoint start_point = document_.byte_to_point(start);
    const TextPoint old_end_point = document_.byte_to_point(old_end);
    // The original span with its own line terminators, so that undo gives back "\r\n" lines intact.
    const std::string original = document_.text().substr(start, old_end - start);
    std::vector<std::string> pieces(l1 - l0 + 1);
    for (std::size_t l = l1 + 1; l-- > l0;) {
        const std::string_view line_text = document_.line_text(l);
        const std::size_t n = char_count(line_text);
        const std::size_t from = std::min(c0, n), to = std::min(c1, n);
        if (from >= to) continue;
        const std::size_t b0 = document_.line_col_to_byte(l, from), b1 = document_.line_col_to_byte(l, to);
        pieces[l - l0] = document_.delete_range(b0, b1);
    }
    const std::size_t new_end = document_.line_display_range(l1).second;
    undo_.push_back(UndoEntry{original, start, new_end, line, col});
    cursor_line_ = std::min(l0, document_.line_count() - 1);
    cursor_col_ = std::min(c0, char_count(document_.line_text(cursor_line_)));
    preferred_col.reset();
    selection_.reset();
    modified = true;
    last_edit_ = EditRecord{start, old_end, new_end, start_point, old_end_point};
    std::string out;
    const std::size_t width = c1 - c0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) out += '\n';
        out += pieces[i];
        for (std::size_t n = char_count(pieces[i]); n < width; ++n)
            out += ' ';
    }
    return out;
}

void EditorBuffer::undo() {
    if (undo_.empty()) return;
    UndoEntry entry = std::move(undo_.back());
    undo_.pop_back();
    const std::size_t len = document_.text().size();
    const std::size_t start = std::min(entry.start, len);
    const std::size_t end = std::clamp(entry.end, start, len);
    document_.replace_range(start, end, entry.removed);
    move_cursor_to(entry.cursor_line, entry.cursor_col, false);
    preferred_col.reset();
    selection_.reset();
    last_edit_.reset();
    modified = true;
}

}  // namespace quarn::app::text
