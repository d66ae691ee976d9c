#pragma once
// The editor's text model: the document with its line index and its one change type, one line with
// tabs expanded for drawing and hit-testing, and the measured x of every character boundary of a
// display line. The diff view draws its panes with the same types.
//
// Offsets are bytes into UTF-8 text; a column counts characters unless it is called a byte column.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/text/text_rope.hpp"

namespace quarn::ui {
class DrawContext;
}

namespace quarn::app::text {

// Row and byte column, the point form of incremental parsers.
struct TextPoint {
    std::size_t row = 0;
    std::size_t column = 0;
    friend bool operator==(const TextPoint&, const TextPoint&) = default;
};

// Whether byte i of s starts a character (or is the end).
inline bool is_char_boundary(std::string_view s, std::size_t i) {
    return i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}
// The largest character boundary at or below `byte` (capped at the length).
std::size_t floor_char_boundary(std::string_view s, std::size_t byte);
// The boundary before `byte` (0 at the start).
std::size_t prev_char_boundary(std::string_view s, std::size_t byte);
// The boundary after `byte` (the length at the end).
std::size_t next_char_boundary(std::string_view s, std::size_t byte);
// Characters in s.
std::size_t char_count(std::string_view s);

// The one change of a text: bytes start .. end replaced by `text`.
struct Edit {
    std::size_t start = 0;
    std::size_t end = 0;
    std::string text;
    friend bool operator==(const Edit&, const Edit&) = default;
};

// The same change on a plain string, for the fields that keep their text flat: the range is clamped
// to the text and moved down to character boundaries, as in FileDocument::apply. Returns what it
// removed.
std::string apply_edit(std::string& text, const Edit& edit);

// A change in the form an incremental parser needs; the start and old end points are taken before it.
struct EditRecord {
    std::size_t start_byte = 0;
    std::size_t old_end_byte = 0;
    std::size_t new_end_byte = 0;
    TextPoint start_point;
    TextPoint old_end_point;
    TextPoint new_end_point;
    friend bool operator==(const EditRecord&, const EditRecord&) = default;
};

// What apply did: the parser's record and the text it removed.
struct AppliedEdit {
    EditRecord record;
    std::string removed;
};

// The text and its line index, in a rope of line chunks: an edit costs what it touches, not the length
// of the text, and a copy shares the whole text (the highlight worker takes one per edit).
class FileDocument {
public:
    FileDocument() = default;
    explicit FileDocument(std::string_view text) : rope_(text) {}
    static FileDocument empty() { return FileDocument(); }

    // The only way to change the text. The range is clamped to the text and moved down to character
    // boundaries; the line index changes only for the chunks the edit touches.
    AppliedEdit apply(const Edit& edit);

    std::size_t size() const { return rope_.size(); }
    // The whole text in one string, made on first use after a change: for saving, comparing and small
    // texts, never on a keystroke's path in a large one.
    const std::string& text() const;
    std::string substr(std::size_t start, std::size_t end) const { return rope_.substr(start, end); }
    // Bytes start .. end without a copy when they lie in one chunk (a line always does), else in
    // `scratch`.
    std::string_view view(std::size_t start, std::size_t end, std::string& scratch) const;
    char byte_at(std::size_t byte) const { return rope_.at(byte); }
    const TextRope& rope() const { return rope_; }

    std::size_t line_count() const { return rope_.newline_count() + 1; }
    std::size_t line_start(std::size_t line) const {
        return line < line_count() ? rope_.line_start(line) : size();
    }

    // With its terminator.
    std::pair<std::size_t, std::size_t> line_byte_range(std::size_t line) const;
    // Without "\n" and a "\r" before it.
    std::pair<std::size_t, std::size_t> line_display_range(std::size_t line) const;
    // A view into the document, valid until its next change.
    std::string_view line_text(std::size_t line) const;
    std::size_t line_index_for_byte(std::size_t byte) const;
    TextPoint byte_to_point(std::size_t byte) const;
    // (line, character column); an offset inside the terminator gives the line end's column.
    std::pair<std::size_t, std::size_t> byte_to_line_col(std::size_t byte) const;
    std::size_t line_col_to_byte(std::size_t line, std::size_t col) const;

    // Character boundaries of the document's text.
    std::size_t floor_boundary(std::size_t byte) const;
    std::size_t prev_boundary(std::size_t byte) const;
    std::size_t next_boundary(std::size_t byte) const;

private:
    TextRope rope_;
    mutable std::shared_ptr<const std::string> flat_;
};

// One display line: tabs expanded to spaces, cut at a column limit.
struct RenderedLine {
    std::string display;
    // Per source byte (plus the end): where the character starting there begins in `display`;
    // entries of continuation bytes are 0.
    std::vector<std::size_t> display_byte_for_original_byte;

    RenderedLine(std::string_view text, std::size_t max_columns, std::size_t tab_width);

    std::size_t display_byte_for_original_char_col(std::string_view text, std::size_t col) const;
    std::pair<std::size_t, std::size_t> display_byte_range_for_original_range(std::size_t start,
                                                                              std::size_t end) const;

private:
    std::size_t lookup(std::size_t byte) const;
};

// Per-character widths of one font; its owner empties it when the font changes.
using CharWidthMap = std::unordered_map<char32_t, float>;

// The measured x of every character boundary of one display line.
struct LineGeometry {
    std::vector<std::size_t> byte_starts;
    std::vector<float> xs;
    std::string text;

    // `measure` already carries the editor font.
    static LineGeometry build(const quarn::ui::DrawContext& measure, std::string_view text,
                              CharWidthMap& widths);
    std::int32_t x_at_byte(std::size_t byte) const;
};
using SharedLineGeometry = std::shared_ptr<const LineGeometry>;

}  // namespace quarn::app::text
