// The widgets first: inside quarn::app they say `ui::` for the framework.
// clang-format off
#include "app/widgets/text_input/text_input.hpp"
#include "app/ui/chat_area/helpers.hpp"
// clang-format on

#include <algorithm>

#include "ui/utf8.hpp"

namespace quarn::app::ui::chat_area {

using widgets::floor_char_boundary;
using widgets::next_char_boundary;
using widgets::prev_char_boundary;
using widgets::word_char_kind;

namespace {

char32_t char_at(std::string_view s, std::size_t at) {
    return ::quarn::ui::next_code_point(s, at);
}

bool is_space(char32_t c) {
    return word_char_kind(c) == 1;
}

// Visual lines of the logical line [start, end), appended to `out`.
void wrap_logical_line(std::string_view text, std::size_t start, std::size_t end, float width, bool char_wrap,
                       const CharWidth& char_width, std::vector<WrappedLine>& out) {
    if (start == end) {
        out.push_back({start, start});
        return;
    }
    std::size_t line_start = start, last_break = start;
    float line_width = 0;  // of [line_start, p)
    for (std::size_t p = start; p < end;) {
        std::size_t n = p;
        const char32_t c = ::quarn::ui::next_code_point(text, n);
        n = std::min(n, end);
        const float w = char_width(c);
        while (line_width + w > width && line_start < p) {
            const std::size_t b = char_wrap || line_start >= last_break ? p : last_break;
            out.push_back({line_start, b});
            line_start = b;
            last_break = line_start;
            line_width = 0;
            for (std::size_t q = line_start; q < p;) {
                const char32_t d = ::quarn::ui::next_code_point(text, q);
                line_width += char_width(d);
                if (is_space(d)) last_break = std::min(q, p);
            }
        }
        line_width += w;
        if (is_space(c)) last_break = n;
        p = n;
    }
    out.push_back({line_start, end});
}

}  // namespace

std::int32_t chat_area_height(std::size_t visual_lines, const ChatAreaOptions& options) {
    const std::int64_t lines = std::max<std::size_t>(visual_lines, 1);
    std::int64_t h = std::min<std::int64_t>(lines * kLineHeight + 8, INT32_MAX);
    if (options.tall_with_two_lines && visual_lines >= 2) h = std::max<std::int64_t>(h, 56);
    return static_cast<std::int32_t>(
        std::clamp<std::int64_t>(h, options.min_height, std::max(options.min_height, options.max_height)));
}

std::vector<WrappedLine> wrap_text(std::string_view text, float width, bool char_wrap, const CharWidth& char_width) {
    std::vector<WrappedLine> out;
    if (width > 0 && !text.empty()) {
        std::size_t c = 0;
        for (std::size_t d = text.find('\n'); d != std::string_view::npos; d = text.find('\n', c)) {
            wrap_logical_line(text, c, d, width, char_wrap, char_width, out);
            c = d + 1;
        }
        wrap_logical_line(text, c, text.size(), width, char_wrap, char_width, out);
    }
    if (out.empty()) out.push_back({0, 0});
    return out;
}

std::size_t find_visual_line_index(const std::vector<WrappedLine>& lines, std::size_t offset) {
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].start <= offset && offset <= lines[i].end) return i;
    return lines.empty() ? 0 : lines.size() - 1;
}

std::size_t word_left(std::string_view text, std::size_t at) {
    std::size_t p = floor_char_boundary(text, std::min(at, text.size()));
    if (p == 0) return 0;
    p = prev_char_boundary(text, p);
    const int kind = word_char_kind(char_at(text, p));
    while (p > 0) {
        const std::size_t q = prev_char_boundary(text, p);
        if (word_char_kind(char_at(text, q)) != kind) break;
        p = q;
    }
    return p;
}

std::size_t word_right(std::string_view text, std::size_t at) {
    std::size_t p = floor_char_boundary(text, std::min(at, text.size()));
    if (p >= text.size()) return text.size();
    const int kind = word_char_kind(char_at(text, p));
    while (p < text.size() && word_char_kind(char_at(text, p)) == kind)
        p = next_char_boundary(text, p);
    return p;
}

std::pair<std::size_t, std::size_t> word_at(std::string_view text, std::size_t at) {
    if (text.empty()) return {0, 0};
    std::size_t v = floor_char_boundary(text, std::min(at, text.size()));
    if (v >= text.size()) v = prev_char_boundary(text, text.size());
    const char32_t c = char_at(text, v);
    if (c == U'\n') return {v, v + 1};
    const int kind = word_char_kind(c);
    std::size_t start = v;
    while (start > 0) {
        const std::size_t q = prev_char_boundary(text, start);
        const char32_t d = char_at(text, q);
        if (d == U'\n' || word_char_kind(d) != kind) break;
        start = q;
    }
    std::size_t end = next_char_boundary(text, v);
    while (end < text.size()) {
        const char32_t d = char_at(text, end);
        if (d == U'\n' || word_char_kind(d) != kind) break;
        end = next_char_boundary(text, end);
    }
    return {start, end};
}

std::size_t trimmed_start(std::string_view text) {
    for (std::size_t p = 0; p < text.size(); p = next_char_boundary(text, p))
        if (!is_space(char_at(text, p))) return p;
    return text.size();
}

std::size_t trimmed_end(std::string_view text) {
    for (std::size_t p = text.size(); p > 0;) {
        const std::size_t q = prev_char_boundary(text, p);
        if (!is_space(char_at(text, q))) return p;
        p = q;
    }
    return 0;
}

std::optional<std::string> completion_tail(std::string_view text, std::size_t cursor, bool has_selection,
                                           const std::vector<std::string>& candidates) {
    if (has_selection) return std::nullopt;
    cursor = floor_char_boundary(text, std::min(cursor, text.size()));
    if (cursor < text.size() && text[cursor] != '\n') return std::nullopt;
    const std::size_t line_start = cursor == 0 ? 0 : text.rfind('\n', cursor - 1) + 1;
    const std::string_view prefix = text.substr(line_start, cursor - line_start);
    if (prefix.empty()) return std::nullopt;
    std::optional<std::string_view> common;
    for (const std::string& c : candidates) {
        if (c.size() <= prefix.size() || std::string_view(c).substr(0, prefix.size()) != prefix) continue;
        if (!common) {
            common = c;
            continue;
        }
        // Cut the common part down to the characters it shares with this candidate.
        std::size_t same = 0;
        const std::string_view other = c;
        while (same < common->size() && same < other.size()) {
            const std::size_t next = next_char_boundary(*common, same);
            if (next > other.size() || common->substr(same, next - same) != other.substr(same, next - same))
                break;
            same = next;
        }
        common = common->substr(0, same);
        if (common->empty()) break;
    }
    if (!common || common->size() <= prefix.size()) return std::nullopt;
    return std::string(common->substr(prefix.size()));
}

std::string quoted_paths(const std::vector<std::string>& paths) {
    std::string out;
    for (const std::string& path : paths) {
        if (path.empty()) continue;
        if (!out.empty()) out += ' ';
        out += '"';
        for (const char c : path) {
            if (c == '"') out += '\\';
            out += c;
        }
        out += '"';
    }
    return out;
}

bool insertable_text(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t c = ::quarn::ui::next_code_point(text, pos);
        if (c == U'\n') continue;
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    }
    return true;
}

void TypingAnimation::start(std::string text, Clock::time_point now) {
    pending_ = std::move(text);
    typed_ = 0;
    last_step_ = now;
}

void TypingAnimation::clear() {
    pending_.clear();
    typed_ = 0;
    last_step_.reset();
}

std::optional<std::string> TypingAnimation::step(Clock::time_point now) {
    if (pending_.empty() || typed_ >= pending_.size()) return std::nullopt;
    if (last_step_ && std::chrono::duration_cast<std::chrono::milliseconds>(now - *last_step_).count() <= 15)
        return std::nullopt;
    // Up to three characters: a UTF-8 character is never cut.
    for (int n = 0; n < 3 && typed_ < pending_.size(); ++n) {
        ++typed_;
        while (typed_ < pending_.size() && (static_cast<unsigned char>(pending_[typed_]) & 0xC0) == 0x80)
            ++typed_;
    }
    last_step_ = now;
    return pending_.substr(0, typed_);
}

}  // namespace quarn::app::ui::chat_area
