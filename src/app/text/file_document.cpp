/*
 * Holds the document's text in a rope, applies edits to it and converts between bytes, lines and
 * columns, then prepares single lines for drawing. Offsets given to apply() are moved to UTF-8
 * character starts first, so an edit does not cut a character in two. A flat copy of the text is
 * built on demand and dropped by the next edit. RenderedLine expands tabs and maps original bytes
 * to display bytes, and LineGeometry records the x position of each character for caret placement.
 */
#include "app/text/file_document.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ui/draw_context.hpp"
#include "ui/utf8.hpp"

namespace quarn::app::text {

std::size_t floor_char_boundary(std::string_view s, std::size_t byte) {
    byte = std::min(byte, s.size());
    while (byte > 0 && !is_char_boundary(s, byte))
        --byte;
    return byte;
}

// Steps back at least one byte before looking for a character start, so a position already on a
// boundary still moves to the character before.
std::size_t prev_char_boundary(std::string_view s, std::size_t byte) {
    byte = std::min(byte, s.size());
    if (byte == 0) return 0;
    --byte;
    while (byte > 0 && !is_char_boundary(s, byte))
        --byte;
    return byte;
}

std::size_t next_char_boundary(std::string_view s, std::size_t byte) {
    if (byte >= s.size()) return s.size();
    ++byte;
    while (byte < s.size() && !is_char_boundary(s, byte))
        ++byte;
    return byte;
}

std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): "é" is C3 A9 and adds
    // one, not two.
    for (const char c : s)
        n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

// ---- FileDocument ------------------------------------------------------------------------------------

namespace {

// Where `from` moves to after `text`.
TextPoint point_after(TextPoint from, std::string_view text) {
    const std::size_t nl = text.rfind('\n');
    if (nl == std::string_view::npos) return {from.row, from.column + text.size()};
    std::size_t rows = 0;
    for (const char c : text)
        rows += c == '\n';
    return {from.row + rows, text.size() - nl - 1};
}

}  // namespace

// The plain-string counterpart of FileDocument::apply, with the same rounding of offsets. An end
// before the start gives a pure insertion. The removed text is returned, so the caller can build
// the reverse edit.
std::string apply_edit(std::string& text, const Edit& edit) {
    const std::size_t start = floor_char_boundary(text, edit.start);
    const std::size_t end = std::max(floor_char_boundary(text, edit.end), start);
    std::string removed = text.substr(start, end - start);
    text.replace(start, end - start, edit.text);
    return removed;
}

AppliedEdit FileDocument::apply(const Edit& edit) {
    const std::size_t start = floor_boundary(edit.start);
    const std::size_t end = std::max(floor_boundary(edit.end), start);
    AppliedEdit out;
    out.record.start_byte = start;
    out.record.old_end_byte = end;
    out.record.new_end_byte = start + edit.text.size();
    out.record.start_point = byte_to_point(start);
    // Both old points must be taken while the rope still holds the old text. The new end point
    // needs no lookup, as it follows from the start and the inserted text.
    out.record.old_end_point = byte_to_point(end);
    out.record.new_end_point = point_after(out.record.start_point, edit.text);
    out.removed = rope_.substr(start, end);
    rope_.replace(start, end, edit.text);
    // Drops this document's hold on the flat copy, so a reference obtained from text() must not be
    // kept across an edit.
    flat_.reset();
    return out;
}

const std::string& FileDocument::text() const {
    if (!flat_) flat_ = std::make_shared<const std::string>(rope_.flatten());
    return *flat_;
}

// Copies only when it must: the range comes from the flat text if there is one, else from a single
// rope chunk that covers it, and only a range that crosses chunks is gathered in `scratch`. The
// result may therefore point into any of the three, and is good only until the document or
// `scratch` changes.
std::string_view FileDocument::view(std::size_t start, std::size_t end, std::string& scratch) const {
    end = std::min(end, size());
    if (start >= end) return {};
    if (flat_) return std::string_view(*flat_).substr(start, end - start);
    const TextRope::Chunk c = rope_.chunk_at(start);
    if (end <= c.start + c.text.size()) return c.text.substr(start - c.start, end - start);
    scratch.clear();
    rope_.append_to(scratch, start, end);
    return scratch;
}

std::size_t FileDocument::floor_boundary(std::size_t byte) const {
    byte = std::min(byte, size());
    // The end of the document counts as a boundary, and the size test keeps at() from reading
    // there.
    while (byte > 0 && byte < size() && (static_cast<unsigned char>(rope_.at(byte)) & 0xC0) == 0x80)
        --byte;
    return byte;
}

std::size_t FileDocument::prev_boundary(std::size_t byte) const {
    if (byte == 0) return 0;
    byte = std::min(byte, size()) - 1;
    while (byte > 0 && (static_cast<unsigned char>(rope_.at(byte)) & 0xC0) == 0x80)
        --byte;
    return byte;
}

// In "aé" (61 C3 A9), byte 1 leads to 3, and prev_boundary leads from 3 back to 1.
std::size_t FileDocument::next_boundary(std::size_t byte) const {
    const std::size_t len = size();
    if (byte >= len) return len;
    ++byte;
    while (byte < len && (static_cast<unsigned char>(rope_.at(byte)) & 0xC0) == 0x80)
        ++byte;
    return byte;
}

std::pair<std::size_t, std::size_t> FileDocument::line_byte_range(std::size_t line) const {
    const std::size_t len = size();
    if (line >= line_count()) return {len, len};
    // The range includes the line ending; for the last line it stops at the document size.
    return {rope_.line_start(line), std::min(line_start(line + 1), len)};
}

std::pair<std::size_t, std::size_t> FileDocument::line_display_range(std::size_t line) const {
    const std::size_t len = size();
    if (line >= line_count()) return {len, len};
    const std::size_t start = rope_.line_start(line);
    const std::string_view whole = rope_.line_view(line);
    std::size_t n = whole.size();
    if (n > 0 && whole[n - 1] == '\n') {
        --n;
        // A "\r" is dropped only in front of "\n"; one that ends the last line is kept as text. A
        // line "ab\r\n" starting at byte 10 gives {10, 12}.
        if (n > 0 && whole[n - 1] == '\r') --n;
    }
    return {start, start + n};
}

std::string_view FileDocument::line_text(std::size_t line) const {
    if (line >= line_count()) return {};
    std::string_view whole = rope_.line_view(line);
    if (!whole.empty() && whole.back() == '\n') {
        whole.remove_suffix(1);
        if (!whole.empty() && whole.back() == '\r') whole.remove_suffix(1);
    }
    return whole;
}

std::size_t FileDocument::line_index_for_byte(std::size_t byte) const {
    // The cap makes any offset yield a valid line index. It needs line_count() to be at least 1,
    // or the subtraction would wrap.
    return std::min(rope_.line_of(byte), line_count() - 1);
}

// The column is in bytes and may lie within the line ending, unlike byte_to_line_col, which counts
// characters and stops before it. For "é\r\n", byte 3 gives column 3 here and column 1 there.
TextPoint FileDocument::byte_to_point(std::size_t byte) const {
    byte = floor_boundary(byte);
    const std::size_t row = line_index_for_byte(byte);
    return {row, byte - std::min(byte, rope_.line_start(row))};
}

std::pair<std::size_t, std::size_t> FileDocument::byte_to_line_col(std::size_t byte) const {
    byte = floor_boundary(byte);
    const std::size_t line = line_index_for_byte(byte);
    const std::size_t start = rope_.line_start(line);
    const std::string_view text = line_text(line);
    const std::size_t capped = std::clamp(byte, start, start + text.size());
    return {line, char_count(text.substr(0, capped - start))};
}

// A column past the end of the line lands before its line ending, and a line past the last gives
// the document size.
std::size_t FileDocument::line_col_to_byte(std::size_t line, std::size_t col) const {
    if (line >= line_count()) return size();
    const std::string_view text = line_text(line);
    std::size_t b = 0;
    for (std::size_t i = 0; i < col && b < text.size(); ++i)
        b = next_char_boundary(text, b);
    return rope_.line_start(line) + std::min(b, text.size());
}

// ---- RenderedLine ------------------------------------------------------------------------------------

RenderedLine::RenderedLine(std::string_view text, std::size_t max_columns, std::size_t tab_width) {
    // A stop of at least 1 keeps the modulo below from dividing by zero.
    const std::size_t stop = std::clamp<std::size_t>(tab_width, 1, 8);
    display_byte_for_original_byte.assign(text.size() + 1, 0);
    display.reserve(std::min(text.size(), max_columns) + 8);
    std::size_t column = 0;
    bool cut = false;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t next = next_char_boundary(text, i);
        // Recorded before the character is appended, so it is where the character begins on
        // display. Once the line is cut the display stops growing, and the remaining characters
        // map to its end.
        display_byte_for_original_byte[i] = display.size();
        if (!cut) {
            if (text[i] == '\t') {
                // Fills up to the next tab stop: with a stop of 4, "ab\tc" has column 2 at the
                // tab, gets two spaces, and "c" begins at display byte 4. The limit can fall
                // inside a tab, which then is shown only in part.
                for (std::size_t n = stop - column % stop; n > 0; --n) {
                    if (column >= max_columns) {
                        cut = true;
                        break;
                    }
                    display.push_back(' ');
                    ++column;
                }
            } else if (column >= max_columns) {
                cut = true;
            } else {
                display.append(text.substr(i, next - i));
                ++column;
            }
        }
        i = next;
    }
    // The extra entry lets the position just past the last character be looked up like the others.
    display_byte_for_original_byte[text.size()] = display.size();
    for (auto& entry : display_byte_for_original_byte)
        entry = std::min(entry, display.size());
}

std::size_t RenderedLine::lookup(std::size_t byte) const {
    if (byte >= display_byte_for_original_byte.size()) return display.size();
    return std::min(display_byte_for_original_byte[byte], display.size());
}

// `text` must be the line this object was built from, because the column is walked in it to find
// the original byte.
std::size_t RenderedLine::display_byte_for_original_char_col(std::string_view text, std::size_t col) const {
    std::size_t b = 0;
    for (std::size_t i = 0; i < col; ++i) {
        if (b >= text.size()) return display.size();
        b = next_char_boundary(text, b);
    }
    if (b >= text.size()) return display.size();
    return lookup(b);
}

std::pair<std::size_t, std::size_t> RenderedLine::display_byte_range_for_original_range(
    std::size_t start, std::size_t end) const {
    // Ends past the line, or in the part cut off, fall on the display's end, so a range wholly
    // beyond it comes out empty.
    const std::size_t a = lookup(start);
    const std::size_t b = lookup(end);
    return {std::min(a, b), std::max(a, b)};
}

// ---- LineGeometry ------------------------------------------------------------------------------------

LineGeometry LineGeometry::build(const ui::DrawContext& measure, std::string_view text,
                                 CharWidthMap& widths) {
    LineGeometry g;
    g.byte_starts.reserve(text.size() + 1);
    g.xs.reserve(text.size() + 1);
    g.byte_starts.push_back(0);
    g.xs.push_back(0.0f);
    float x = 0.0f;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t start = pos;
        const char32_t c = ui::next_code_point(text, pos);
        auto it = widths.find(c);
        if (it == widths.end()) {
            float w = measure.measure_text(text.substr(start, pos - start)).width;
            // Written as a negation so that NaN, for which the comparison is false, also becomes
            // 0.
            if (!(w >= 0.0f)) w = 0.0f;
            it = widths.emplace(c, w).first;
        }
        x += it->second;
        g.byte_starts.push_back(pos);
        g.xs.push_back(x);
    }
    if (!text.empty()) {
        const float whole = measure.measure_text(text).width;
        // The running sum adds up characters measured one by one, which can differ from the width
        // of the line measured as a whole (kerning, for one). The line's end takes the measured
        // value.
        g.xs.back() = whole >= 0.0f ? whole : 0.0f;
    }
    g.text = std::string(text);
    return g;
}

std::int32_t LineGeometry::x_at_byte(std::size_t byte) const {
    // Finds the last character start at or before `byte`: with starts 0, 1 and 3, byte 2 gives the
    // x of the character at 1. A byte past the end gives the x of the line's end.
    const auto it = std::upper_bound(byte_starts.begin(), byte_starts.end(), byte);
    if (it == byte_starts.begin() || xs.empty()) return 0;
    const std::size_t index = std::min(static_cast<std::size_t>(it - byte_starts.begin()) - 1, xs.size() - 1);
    return static_cast<std::int32_t>(std::lround(xs[index]));
}

}  // namespace quarn::app::text
