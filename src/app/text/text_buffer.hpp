#pragma once
// A document with its undo and redo history, shared by every editor of the application (the code
// editor, the text field, the chat input and the diff view). `apply` is the one way its text changes:
// it changes the document, records the change for undo in steps (a typing run, a paste, one command
// over many places) and returns the records the highlight worker re-parses from.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/text/file_document.hpp"

namespace quarn::app::text {

// How an edit joins the history.
enum class EditKind {
    Typing,    // typed text: a run at one place, without a line break, is one step
    Deleting,  // Backspace and Delete: a run at one place is one step
    Whole,     // a step of its own (a paste, a line break, a replace-all, a command over lines)
};

// The caret and the selection as byte offsets; anchor == head is a plain caret.
struct CaretState {
    std::size_t anchor = 0;
    std::size_t head = 0;
    friend bool operator==(const CaretState&, const CaretState&) = default;
};

struct UndoChange {
    std::size_t start = 0;
    std::string removed;
    std::string inserted;
    friend bool operator==(const UndoChange&, const UndoChange&) = default;
};

// Changes in the order they were applied, each against the text the one before it left.
struct UndoStep {
    std::vector<UndoChange> changes;
    CaretState before;
    CaretState after;
    EditKind kind = EditKind::Whole;
    // Unique within its buffer, kept while a run grows and across undo and redo, so that a view can
    // keep what it needs to take the step back beside it.
    std::uint64_t id = 0;
};

class TextBuffer {
public:
    TextBuffer() = default;
    explicit TextBuffer(std::string_view text) : document_(text) {}

    const FileDocument& document() const { return document_; }
    // New text and an empty history.
    void reset(std::string_view text);

    // Applies the edits in order as one step of `kind` (merged into the open run when it continues it);
    // edits that change nothing are left out, and a step without changes records nothing.
    std::vector<EditRecord> apply(std::span<const Edit> edits, EditKind kind, CaretState before,
                                  CaretState after);
    std::optional<EditRecord> apply(const Edit& edit, EditKind kind, CaretState before, CaretState after);
    // The caret moved or the text was saved: the next edit starts a step of its own.
    void close_run() { run_open_ = false; }

    struct Replayed {
        std::vector<EditRecord> records;
        CaretState caret;  // the caret before the undone step, after the redone one
    };
    // Both go through `apply` of the document and move the step to the other list; nothing when empty.
    std::optional<Replayed> undo();
    std::optional<Replayed> redo();

    const std::vector<UndoStep>& undo_steps() const { return undo_; }
    const std::vector<UndoStep>& redo_steps() const { return redo_; }

private:
    bool merge_into_run(EditKind kind, const UndoChange& change, CaretState before, CaretState after);

    FileDocument document_;
    std::vector<UndoStep> undo_;
    std::vector<UndoStep> redo_;
    bool run_open_ = false;
    std::uint64_t next_id_ = 1;
};

}  // namespace quarn::app::text
