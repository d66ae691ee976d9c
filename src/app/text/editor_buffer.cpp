/*
 * Turns caret, selection and editing commands into byte-offset edits on the text buffer. The caret
 * is kept as a line and a character column, while edits and selections use byte offsets, so the
 * code converts between the two, and a conversion holds only for the text it was made on. Editing
 * commands work out their range and the caret that follows, then go through change(), which
 * applies the edits, clears the selection and queues the records. Undo and redo queue theirs
 * through replayed().
 */
#include "app/text/editor_buffer.hpp"

#include <utf8proc.h>

#include <algorithm>

#include "ui/utf8.hpp"

namespace quarn::app::text {

// The underscore is tested first because Unicode files it under punctuation, which would otherwise
// make it Other and split identifiers.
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
            // The fixed-width spaces form one range. U+200B, the zero-width space just past it, is
            // not White_Space and comes out as Other.
            return c >= 0x2000 && c <= 0x200A ? CharClass::Space : CharClass::Other;
    }
}

// The stored pair is (anchor, head), so a selection dragged backwards has its larger offset first:
// anchor 9 and head 4 give (4, 9).
std::optional<EditorBuffer::Selection> EditorBuffer::selection_range() const {
    if (!has_selection()) return std::nullopt;
    return Selection{std::min(selection_->first, selection_->second),
                     std::max(selection_->first, selection_->second)};
}

std::string EditorBuffer::selected_text() const {
    const auto range = selection_range();
    if (!range) return {};
    return document().substr(range->first, range->second);
}

// Pending records are dropped with the old text, since their offsets describe a document that is
// gone.
void EditorBuffer::set_content(std::string_view text) {
    text_.reset(text);
    cursor_line_ = cursor_col_ = 0;
    preferred_col.reset();
    selection_.reset();
    edits_.clear();
    modified = false;
}

// An empty document returns early and keeps its state. Otherwise the anchor is 0 and the head is
// the end, where the caret goes too.
void EditorBuffer::select_all() {
    const std::size_t len = document().size();
    if (len == 0) return;
    text_.close_run();
    selection_ = Selection{0, len};
    set_caret_byte(len);
}

void EditorBuffer::set_caret_byte(std::size_t byte) {
    std::tie(cursor_line_, cursor_col_) = document().byte_to_line_col(byte);
}

// `old_byte` must be the caret from before the move: it becomes the anchor when no selection
// exists yet. Later extensions move only the head. Without `extend` the selection is left as it
// is, not cleared.
void EditorBuffer::apply_extend(std::size_t old_byte, bool extend) {
    if (!extend) return;
    if (!selection_) selection_ = Selection{old_byte, old_byte};
    selection_->second = cursor_byte();
}

// The column is capped at the line's character count without its line ending, so the caret cannot
// land between "\r" and "\n" or behind them. Capping the line relies on line_count() being at
// least 1.
void EditorBuffer::move_cursor_to(std::size_t line, std::size_t col, bool extend) {
    const std::size_t old = cursor_byte();
    text_.close_run();
    cursor_line_ = std::min(line, document().line_count() - 1);
    cursor_col_ = std::min(col, char_count(document().line_text(cursor_line_)));
    apply_extend(old, extend);
}

void EditorBuffer::move_cursor_to_byte(std::size_t byte, bool extend) {
    const std::size_t old = cursor_byte();
    text_.close_run();
    // An offset inside a multi-byte character is moved back to its first byte, and one past the
    // end becomes the document size.
    set_caret_byte(document().floor_boundary(byte));
    apply_extend(old, extend);
}

void EditorBuffer::move_to_doc_start(bool extend) {
    preferred_col.reset();
    move_cursor_to_byte(0, extend);
}

void EditorBuffer::move_to_doc_end(bool extend) {
    preferred_col.reset();
    move_cursor_to_byte(document().size(), extend);
}

CharClass EditorBuffer::char_class_at(std::size_t byte) const {
    const FileDocument& doc = document();
    if (byte >= doc.size()) return CharClass::Other;
    const std::size_t line = doc.line_index_for_byte(byte);
    const std::size_t start = doc.line_start(line);
    // This view still includes the line ending, so a "\n" can be classified too; it counts as
    // Space.
    const std::string_view whole = doc.rope().line_view(line);
    std::size_t pos = byte - start;
    return char_class_of(ui::next_code_point(whole, pos));
}

// Skips one run of a single class, so a word and the space after it take two calls: in "foo bar"
// the caret goes from 0 to 3, then to 4. Line endings are Space, so a run of blanks can carry on
// into the next line.
void EditorBuffer::move_word_forward(bool extend) {
    preferred_col.reset();
    const FileDocument& doc = document();
    std::size_t b = cursor_byte();
    if (b < doc.size()) {
        const CharClass cls = char_class_at(b);
        while (b < doc.size() && char_class_at(b) == cls)
            b = doc.next_boundary(b);
    }
    move_cursor_to_byte(b, extend);
}

void EditorBuffer::move_word_backward(bool extend) {
    preferred_col.reset();
    const FileDocument& doc = document();
    std::size_t b = cursor_byte();
    if (b == 0) return;
    // The class is taken from the character before the caret, not the one under it: in "foo bar"
    // at byte 4 that is the space, and the caret stops at 3.
    b = doc.prev_boundary(b);
    const CharClass cls = char_class_at(b);
    while (b > 0 && char_class_at(doc.prev_boundary(b)) == cls)
        b = doc.prev_boundary(b);
    move_cursor_to_byte(b, extend);
}

// Without a selection, anchor and head are both the caret.
CaretState EditorBuffer::caret_state() const {
    const std::size_t caret = cursor_byte();
    return CaretState{selection_ ? selection_->first : caret, caret};
}

void EditorBuffer::change(std::span<const Edit> edits, EditKind kind, std::size_t caret) {
    // The old state has to be read before apply(): the caret's line and column would convert to a
    // different byte in the changed text.
    const CaretState before = caret_state();
    auto records = text_.apply(edits, kind, before, CaretState{caret, caret});
    selection_.reset();
    // `caret` is an offset in the text after the edits, which is why it is set only now.
    set_caret_byte(caret);
    // Without records the caret has still moved and the selection is gone, but the buffer does not
    // become modified.
    if (records.empty()) return;
    edits_.insert(edits_.end(), records.begin(), records.end());
    modified = true;
}

void EditorBuffer::insert_text(std::string_view text, EditKind kind) {
    if (text.empty()) return;
    std::size_t lo = cursor_byte(), hi = lo;
    // A non-empty selection is replaced by the text in the same edit, so one undo step covers
    // both.
    if (const auto range = selection_range()) std::tie(lo, hi) = *range;
    preferred_col.reset();
    const Edit edit{lo, hi, std::string(text)};
    change(std::span(&edit, 1), kind, lo + text.size());
}

void EditorBuffer::replace_range(std::size_t start, std::size_t end, std::string_view text) {
    const std::size_t len = document().size();
    start = std::min(start, len);
    // A reversed range becomes empty at `start`, which turns the call into an insertion there.
    end = std::max(std::min(end, len), start);
    // Identical text leaves the caret, the selection and the undo history untouched.
    if (document().substr(start, end) == text) return;
    preferred_col.reset();
    const Edit edit{start, end, std::string(text)};
    change(std::span(&edit, 1), EditKind::Whole, start + text.size());
}

void EditorBuffer::delete_selection() {
    const auto range = selection_range();
    if (!range) return;
    const auto [lo, hi] = *range;
    preferred_col.reset();
    const Edit edit{lo, hi, {}};
    change(std::span(&edit, 1), EditKind::Whole, lo);
}

void EditorBuffer::delete_backward() {
    if (has_selection()) return delete_selection();
    const std::size_t caret = cursor_byte();
    if (caret == 0) return;
    const std::size_t b = document().prev_boundary(caret);
    preferred_col.reset();
    const Edit edit{b, caret, {}};
    change(std::span(&edit, 1), EditKind::Deleting, b);
}

void EditorBuffer::delete_forward() {
    if (has_selection()) return delete_selection();
    const std::size_t caret = cursor_byte();
    if (caret >= document().size()) return;
    const Edit edit{caret, document().next_boundary(caret), {}};
    change(std::span(&edit, 1), EditKind::Deleting, caret);
}

// Lines too short for the block give an empty piece. With columns 2 to 5, the lines "abcdef",
// "abc" and "a" lose "cde", "c" and nothing; the result is "cde", "c" with two spaces, and three
// spaces, joined by "\n". An empty column range returns at once, without an edit.
std::string EditorBuffer::delete_block(std::size_t l0, std::size_t l1, std::size_t c0, std::size_t c1) {
    if (c0 >= c1) return {};
    const FileDocument& doc = document();
    const std::size_t last = doc.line_count() - 1;
    l1 = std::min(l1, last);
    l0 = std::min(l0, l1);
    // Bottom to top, so that each edit's offsets hold in the text the ones before it left.
    std::vector<Edit> edits;
    std::vector<std::string> pieces(l1 - l0 + 1);
    // The test compares before it decrements, so the loop visits l1 down to l0 and ends properly
    // even when l0 is 0.
    for (std::size_t l = l1 + 1; l-- > l0;) {
        const std::string_view line_text = doc.line_text(l);
        const std::size_t n = char_count(line_text);
        const std::size_t from = std::min(c0, n), to = std::min(c1, n);
        if (from >= to) continue;
        const std::size_t b0 = doc.line_col_to_byte(l, from), b1 = doc.line_col_to_byte(l, to);
        pieces[l - l0] = doc.substr(b0, b1);
        edits.push_back(Edit{b0, b1, {}});
    }
    const std::size_t caret_col = std::min(c0, char_count(doc.line_text(l0)));
    // Computed before the edits but still right after them: on line l0 the removal starts at this
    // byte, and the other edits lie further down.
    const std::size_t caret = doc.line_col_to_byte(l0, caret_col);
    preferred_col.reset();
    change(edits, EditKind::Whole, caret);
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

// Undo and redo skip change(), as the text buffer has already altered the document. The records
// are queued here so the highlight worker can follow, and an undo sets the modified flag just as
// an edit does.
void EditorBuffer::replayed(const TextBuffer::Replayed& r) {
    edits_.insert(edits_.end(), r.records.begin(), r.records.end());
    selection_.reset();
    preferred_col.reset();
    set_caret_byte(r.caret.head);
    modified = true;
}

bool EditorBuffer::undo() {
    const auto r = text_.undo();
    if (!r) return false;
    replayed(*r);
    return true;
}

bool EditorBuffer::redo() {
    const auto r = text_.redo();
    if (!r) return false;
    replayed(*r);
    return true;
}

}  // namespace quarn::app::text
