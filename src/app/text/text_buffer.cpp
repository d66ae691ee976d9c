/*
 * Turns edits into document changes and into steps that can be replayed both ways. The apply for
 * several edits sends them to the document one by one, keeps what each removed and inserted, and
 * either grows the newest step through merge_into_run or pushes a new one. undo and redo move a
 * step between the two lists and send its changes through the document again. A step can grow only
 * while run_open_ is set.
 */
#include "app/text/text_buffer.hpp"

namespace quarn::app::text {

// next_id_ keeps counting, so the id of a dropped step is not given out again.
void TextBuffer::reset(std::string_view text) {
    document_ = FileDocument(text);
    undo_.clear();
    redo_.clear();
    run_open_ = false;
}

bool TextBuffer::merge_into_run(EditKind kind, const UndoChange& change, CaretState before,
                                CaretState after) {
    if (!run_open_ || undo_.empty() || kind == EditKind::Whole) return false;
    UndoStep& step = undo_.back();
    if (step.kind != kind || step.after != before || step.changes.size() != 1) return false;
    UndoChange& last = step.changes.back();
    if (kind == EditKind::Typing) {
        if (!change.removed.empty() || change.inserted.find('\n') != std::string::npos) return false;
        // A run that starts at 10 and holds "ab" goes on only at 12.
        if (last.start + last.inserted.size() != change.start) return false;
        last.inserted += change.inserted;
    } else {
        if (!change.inserted.empty() || !last.inserted.empty()) return false;
        // With "c" removed at 5, a Backspace that removes "b" at 4 fits because 4 + 1 == 5; the
        // run becomes "bc" at 4.
        if (change.start + change.removed.size() == last.start) {  // Backspace
            last.start = change.start;
            last.removed.insert(0, change.removed);
        } else if (change.start == last.start) {  // Delete
            last.removed += change.removed;
        } else {
            return false;
        }
    }
    step.after = after;
    return true;
}

std::vector<EditRecord> TextBuffer::apply(std::span<const Edit> edits, EditKind kind, CaretState before,
                                          CaretState after) {
    std::vector<EditRecord> records;
    std::vector<UndoChange> changes;
    for (const Edit& edit : edits) {
        AppliedEdit applied = document_.apply(edit);
        if (applied.removed == edit.text) continue;
        // The start comes from the record, since the document may have clamped or moved
        // edit.start.
        changes.push_back(UndoChange{applied.record.start_byte, std::move(applied.removed), edit.text});
        records.push_back(applied.record);
    }
    // An edit without effect leaves the redo list and the open run as they were.
    if (changes.empty()) return records;
    redo_.clear();
    // A typed line break ends its run too, so that the next word is a step of its own.
    const bool breaks_run = kind == EditKind::Whole || changes.size() != 1 ||
                            changes.front().inserted.find('\n') != std::string::npos;
    if (changes.size() != 1 || !merge_into_run(kind, changes.front(), before, after))
        undo_.push_back(UndoStep{std::move(changes), before, after, kind, next_id_++});
    run_open_ = !breaks_run;
    return records;
}

std::optional<EditRecord> TextBuffer::apply(const Edit& edit, EditKind kind, CaretState before,
                                            CaretState after) {
    auto records = apply(std::span<const Edit>(&edit, 1), kind, before, after);
    if (records.empty()) return std::nullopt;
    return records.front();
}

std::optional<TextBuffer::Replayed> TextBuffer::undo() {
    if (undo_.empty()) return std::nullopt;
    UndoStep step = std::move(undo_.back());
    undo_.pop_back();
    Replayed out;
    // Last change first, because each offset counts in the text the change before it left.
    for (auto it = step.changes.rbegin(); it != step.changes.rend(); ++it)
        out.records.push_back(
            document_.apply(Edit{it->start, it->start + it->inserted.size(), it->removed}).record);
    out.caret = step.before;
    redo_.push_back(std::move(step));
    // Otherwise typing could grow the older step that is now at the back.
    run_open_ = false;
    return out;
}

std::optional<TextBuffer::Replayed> TextBuffer::redo() {
    if (redo_.empty()) return std::nullopt;
    UndoStep step = std::move(redo_.back());
    redo_.pop_back();
    Replayed out;
    for (const UndoChange& c : step.changes)
        out.records.push_back(document_.apply(Edit{c.start, c.start + c.removed.size(), c.inserted}).record);
    out.caret = step.after;
    undo_.push_back(std::move(step));
    run_open_ = false;
    return out;
}

}  // namespace quarn::app::text
