#pragma once
// The editable text behind the code editor: the document, the caret, the selection, the undo list,
// the record of the last edit for incremental re-parsing and the modified flag. It knows nothing of
// pixels, wrapping or keys.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/text/file_document.hpp"

namespace quarn::app::text {

// Undoing replaces start .. end of the current text by `removed` and puts the caret back.
struct UndoEntry {
    std::string removed;
    std::size_t start = 0;
    std::size_t end = 0;
    std::size_t cursor_line = 0;
    std::size_t cursor_col = 0;
    friend bool operator==(const UndoEntry&, const UndoEntry&) = default;
};

// The most recent change in the form an incremental parser needs; points taken before the change.
struct EditRecord {
    std::size_t start_byte = 0;
    std::size_t old_end_byte = 0;
    std::size_t new_end_byte = 0;
    TextPoint start_point;
    TextPoint old_end_point;
    friend bool operator==(const EditRecord&, const EditRecord&) = default;
};

enum class CharClass { Word, Space, Other };

class EditorBuffer {
public:
    using Selection = std::pair<std::size_t, std::size_t>;  // (anchor, head)

    const FileDocument& document() const { return document_; }
    const std::optional<Selection>& selection() const { return selection_; }
    std::size_t cursor_line() const { return cursor_line_; }
    std::size_t cursor_col() const { return cursor_col_; }
    std::size_t cursor_byte() const { return document_.line_col_to_byte(cursor_line_, cursor_col_); }
    bool has_selection() const { return selection_ && selection_->first != selection_->second; }
    // The non-empty selection, ascending.
    std::optional<Selection> selection_range() const;
    std::string selected_text() const;
    const std::vector<UndoEntry>& undo_entries() const { return undo_; }

    std::optional<std::size_t> preferred_col;
    bool modified = false;
    // Taken (and so cleared) by the view after every edit.
    std::optional<EditRecord> take_last_edit() { return std::exchange(last_edit_, std::nullopt); }
    const std::optional<EditRecord>& last_edit() const { return last_edit_; }

    void set_content(std::string text);
    void set_content(SharedText text);  // shared until the first edit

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

    void insert_text(std::string_view text);
    void replace_range(std::size_t start, std::size_t end, std::string_view text);
    void delete_selection();
    void delete_backward();
    void delete_forward();
    // Lines l0..l1, character columns c0 up to c1: returns the removed pieces padded to c1 - c0.
    std::string delete_block(std::size_t first_line, std::size_t last_line, std::size_t first_col,
                             std::size_t last_col);
    void undo();

    CharClass char_class_at(std::size_t byte) const;

private:
    void set_document(FileDocument document);
    void set_caret_byte(std::size_t byte);
    void apply_extend(std::size_t old_byte, bool extend);
    void record(std::string removed, std::size_t start, std::size_t end, std::size_t line, std::size_t col,
                EditRecord edit);

    FileDocument document_;
    std::optional<Selection> selection_;
    std::size_t cursor_line_ = 0;
    std::size_t cursor_col_ = 0;
    std::vector<UndoEntry> undo_;
    std::optional<EditRecord> last_edit_;
};

// Word (alphanumeric or "_"), space (Unicode White_Space) or other.
CharClass char_class_of(char32_t c);

}  // namespace quarn::app::text
