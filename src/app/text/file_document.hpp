#pragma once
// The editor's text model: the document with its line index, one line with tabs expanded for drawing
// and hit-testing, and the measured x of every character boundary of a display line. The diff view
// draws its panes with the same three types.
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

// A document's text as handed between threads: never changed while shared.
using SharedText = std::shared_ptr<const std::string>;

class FileDocument {
public:
    FileDocument() : FileDocument(std::string()) {}
    explicit FileDocument(std::string text);
    // Shares `text`; the first edit works on a copy.
    explicit FileDocument(SharedText text);
    static FileDocument empty() { return FileDocument(); }

    const std::string& text() const { return text_ ? *text_ : empty_text(); }
    // The text without a copy, for readers on other threads; later edits leave it as it is.
    const SharedText& shared_text() const { return text_; }
    std::size_t line_count() const { return line_starts_.size() - 1; }
    std::size_t line_start(std::size_t line) const {
        return line < line_starts_.size() ? line_starts_[line] : text().size();
    }

    // With its terminator.
    std::pair<std::size_t, std::size_t> line_byte_range(std::size_t line) const;
    // Without "\n" and a "\r" before it.
    std::pair<std::size_t, std::size_t> line_display_range(std::size_t line) const;
    std::string_view line_text(std::size_t line) const;
    std::size_t line_index_for_byte(std::size_t byte) const;
    TextPoint byte_to_point(std::size_t byte) const;
    // (line, character column); an offset inside the terminator gives the line end's column.
    std::pair<std::size_t, std::size_t> byte_to_line_col(std::size_t byte) const;
    std::size_t line_col_to_byte(std::size_t line, std::size_t col) const;

    // start <= end on character boundaries inside the text; returns the removed text.
    std::string replace_range(std::size_t start, std::size_t end, std::string_view new_text);
    std::string delete_range(std::size_t start, std::size_t end) { return replace_range(start, end, {}); }

private:
    static const std::string& empty_text();
    void rebuild_line_starts();
    // The text, copied first when it is shared or was adopted.
    std::string& writable_text();

    SharedText text_;
    std::string* own_ = nullptr;  // text_ when this document made it
    std::vector<std::size_t> line_starts_;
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
