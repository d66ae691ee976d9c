#include "app/text/file_document.hpp"

#include <algorithm>
#include <atomic>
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

std::size_t prev_char_boundary(std::string_view s, std::size_t byte) {
    if (byte == 0) return 0;
    byte = std::min(byte, s.size()) - 1;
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
    for (const char c : s)
        n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

// ---- FileDocument ------------------------------------------------------------------------------------

FileDocument::FileDocument(std::string text) {
    auto own = std::make_shared<std::string>(std::move(text));
    own_ = own.get();
    text_ = std::move(own);
    rebuild_line_starts();
}

FileDocument::FileDocument(SharedText text) : text_(std::move(text)) {
    rebuild_line_starts();
}

const std::string& FileDocument::empty_text() {
    static const std::string empty;
    return empty;
}

std::string& FileDocument::writable_text() {
    if (own_ && text_.use_count() == 1) {
        // Pairs with the release of the last other owner, whose reads come before our writes.
        std::atomic_thread_fence(std::memory_order_acquire);
        return *own_;
    }
    // Room for typing, so that the edit that made the copy does not grow it into a second one.
    auto own = std::make_shared<std::string>();
    own->reserve(text().size() + text().size() / 16 + 64);
    own->append(text());
    own_ = own.get();
    text_ = std::move(own);
    return *own_;
}

void FileDocument::rebuild_line_starts() {
    const std::string& txt = text();
    line_starts_.clear();
    line_starts_.push_back(0);
    const char* base = txt.data();
    const char* end = base + txt.size();
    for (const char* p = base; p < end;) {
        const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
        if (!nl) break;
        p = static_cast<const char*>(nl) + 1;
        line_starts_.push_back(static_cast<std::size_t>(p - base));
    }
    line_starts_.push_back(txt.size());
}

std::pair<std::size_t, std::size_t> FileDocument::line_byte_range(std::size_t line) const {
    const std::string& txt = text();
    if (line + 1 >= line_starts_.size()) return {txt.size(), txt.size()};
    return {line_starts_[line], std::min(line_starts_[line + 1], txt.size())};
}

std::pair<std::size_t, std::size_t> FileDocument::line_display_range(std::size_t line) const {
    const std::string& txt = text();
    if (line >= line_count()) return {txt.size(), txt.size()};
    const std::size_t start = line_starts_[line];
    std::size_t end = line_starts_[line + 1];
    if (end > start && txt[end - 1] == '\n') {
        --end;
        if (end > start && txt[end - 1] == '\r') --end;
    }
    return {start, end};
}

std::string_view FileDocument::line_text(std::size_t line) const {
    const std::string& txt = text();
    const auto [start, end] = line_display_range(line);
    return std::string_view(txt).substr(start, end - start);
}

std::size_t FileDocument::line_index_for_byte(std::size_t byte) const {
    const auto it = std::upper_bound(line_starts_.begin(), line_starts_.end(), byte);
    const std::size_t i = static_cast<std::size_t>(it - line_starts_.begin()) - 1;
    return std::min(i, line_count() - 1);
}

TextPoint FileDocument::byte_to_point(std::size_t byte) const {
    const std::string& txt = text();
    byte = floor_char_boundary(txt, byte);
    const std::size_t row = line_index_for_byte(byte);
    return {row, byte - std::min(byte, line_starts_[row])};
}

std::pair<std::size_t, std::size_t> FileDocument::byte_to_line_col(std::size_t byte) const {
    const std::string& txt = text();
    byte = floor_char_boundary(txt, byte);
    const std::size_t line = line_index_for_byte(byte);
    const auto [start, end] = line_display_range(line);
    const std::size_t capped = std::clamp(byte, start, end);
    return {line, char_count(std::string_view(txt).substr(start, capped - start))};
}

std::size_t FileDocument::line_col_to_byte(std::size_t line, std::size_t col) const {
    const std::string& txt = text();
    if (line >= line_count()) return txt.size();
    const auto [start, end] = line_display_range(line);
    std::size_t b = start;
    for (std::size_t i = 0; i < col && b < end; ++i)
        b = next_char_boundary(txt, b);
    return std::min(b, end);
}

std::string FileDocument::replace_range(std::size_t start, std::size_t end, std::string_view new_text) {
    std::string removed = text().substr(start, end - start);
    writable_text().replace(start, end - start, new_text);
    rebuild_line_starts();
    return removed;
}

// ---- RenderedLine ------------------------------------------------------------------------------------

RenderedLine::RenderedLine(std::string_view text, std::size_t max_columns, std::size_t tab_width) {
    const std::size_t stop = std::clamp<std::size_t>(tab_width, 1, 8);
    display_byte_for_original_byte.assign(text.size() + 1, 0);
    display.reserve(std::min(text.size(), max_columns) + 8);
    std::size_t column = 0;
    bool cut = false;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t next = next_char_boundary(text, i);
        display_byte_for_original_byte[i] = display.size();
        if (!cut) {
            if (text[i] == '\t') {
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
    display_byte_for_original_byte[text.size()] = display.size();
    for (auto& entry : display_byte_for_original_byte)
        entry = std::min(entry, display.size());
}

std::size_t RenderedLine::lookup(std::size_t byte) const {
    if (byte >= display_byte_for_original_byte.size()) return display.size();
    return std::min(display_byte_for_original_byte[byte], display.size());
}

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
            if (!(w >= 0.0f)) w = 0.0f;
            it = widths.emplace(c, w).first;
        }
        x += it->second;
        g.byte_starts.push_back(pos);
        g.xs.push_back(x);
    }
    if (!text.empty()) {
        const float whole = measure.measure_text(text).width;
        g.xs.back() = whole >= 0.0f ? whole : 0.0f;
    }
    g.text = std::string(text);
    return g;
}

std::int32_t LineGeometry::x_at_byte(std::size_t byte) const {
    const auto it = std::upper_bound(byte_starts.begin(), byte_starts.end(), byte);
    if (it == byte_starts.begin() || xs.empty()) return 0;
    const std::size_t index = std::min(static_cast<std::size_t>(it - byte_starts.begin()) - 1, xs.size() - 1);
    return static_cast<std::int32_t>(std::lround(xs[index]));
}

}  // namespace quarn::app::text
