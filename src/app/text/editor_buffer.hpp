#pragma once
// The editable text behind the code editor: the document with its undo and redo history, the caret,
// the selection, the records of the edits not yet handed to the highlight worker and the modified flag.
// It knows nothing of pixels, wrapping or keys. Every change goes through TextBuffer::apply.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/text/file_document.hpp"
#include "app/text/text_buffer.hpp"

namespace quarn::app::text {

enum class CharClass { Word, Space, Other };

class EditorBuffer {
public:
    using Selection = std::pair<std::size_t, std::size_t>;  // (anchor, head)

    const FileDocument& document() const { return text_.document(); }
    const std::optional<Selection>& selection() const { return selection_; }
    std::size_t cursor_line() const { return cursor_line_; }
    std::size_t cursor_col() const { return cursor_col_; }
    std::size_t cursor_byte() const { return document().line_col_to_byte(cursor_line_, cursor_col_); }
    bool has_selection() const { return selection_ && selection_->first != selection_->second; }
    // The non-empty selection, ascending.
    std::optional<Selection> selection_range() const;
    std::string selected_text() const;
    const TextBuffer& history() const { return text_; }

    std::optional<std::size_t> preferred_col;
    bool modified = false;
    // The records of every change since the last call, in order: taken by the view after each edit
    // (also after undo and redo) for the highlight worker.
    std::vector<EditRecord> take_edits() { return std::exchange(edits_, {}); }
    const std::vector<EditRecord>& pending_edits() const { return edits_; }

    void set_content(std::string_view text);

    void start_selection(std::size_t byte) { selection_ = Selection{byte, byte}; }
    void extend_selection_to(std::size_t byte) {
        if (selection_) selection_->second = byte;
    }
    void clear_selection() { selection_.reset(); }
    void select_all();

    void move_cursor_to(std::size_t line, std::size_t col, bool extend);
    void move_cursor_to_byte(std::size_t byte, bool extend);
    void move_to_doc_start(bool extend);
    void move_to_doc_end(bool extend);
    void move_word_forward(bool extend);
    void move_word_backward(bool extend);

    // Typed text joins the run before it; a paste or a drop is a step of its own.
    void insert_text(std::string_view text, EditKind kind = EditKind::Whole);
    void replace_range(std::size_t start, std::size_t end, std::string_view text);
    void delete_selection();
    void delete_backward();
    void delete_forward();
    // Lines l0..l1, character columns c0 up to c1: returns the removed pieces padded to c1 - c0.
    std::string delete_block(std::size_t first_line, std::size_t last_line, std::size_t first_col,
                             std::size_t last_col);
    // Both put the caret where it was (before the undone step, after the redone one), without a
    // selection; false when there was nothing to do.
    bool undo();
    bool redo();
    // The next edit starts an undo step of its own (the caret moves call it themselves).
    void close_undo_run() { text_.close_run(); }

    CharClass char_class_at(std::size_t byte) const;

private:
    void set_caret_byte(std::size_t byte);
    void apply_extend(std::size_t old_byte, bool extend);
    CaretState caret_state() const;
    // One step through the text buffer; the caret goes to `caret` afterwards, the selection is cleared.
    void change(std::span<const Edit> edits, EditKind kind, std::size_t caret);
    void replayed(const TextBuffer::Replayed& r);

    TextBuffer text_;
    std::optional<Selection> selection_;
    std::size_t cursor_line_ = 0;
    std::size_t cursor_col_ = 0;
    std::vector<EditRecord> edits_;
};

// Word (alphanumeric or "_"), space (Unicode White_Space) or other.
CharClass char_class_of(char32_t c);

}  // namespace quarn::app::text
