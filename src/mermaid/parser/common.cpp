/*
 * Cuts diagram text into cleaned lines and reads words, ids, labels, shapes, styles and numbers
 * from it. The functions share no state: a caller passes text, sometimes with a byte position, and
 * readers that can fail return nullopt. Views cut from an argument point into the caller's text,
 * which must outlive them, while std::string and Lines results own their characters. Whitespace
 * and letter case are judged by ASCII rules, independent of the locale.
 */
#include "mermaid/parser/common.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace quarn::mermaid::parser::common {

using model::Lines;
using model::NodeShape;

// A fixed ASCII set instead of std::isspace, which depends on the locale and is undefined for
// negative char values such as UTF-8 bytes may have. A no-break space does not count as whitespace
// here.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

namespace {

bool is_ascii_alnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Bytes of a multi-byte character are all at or above 0x80, and so is every character they encode:
// for identifiers and word boundaries a byte test is a character test.
bool is_id_byte(unsigned char c) {
    return is_ascii_alnum(c) || c == '_' || c >= 0x80;
}

// `from` must not be empty, or find would hit the same spot forever. The search continues in the
// source text after each hit, so inserted text is not scanned again.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (true) {
        const std::size_t hit = text.find(from, at);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(at, hit - at));
        out.append(to);
        at = hit + from.size();
    }
    out.append(text.substr(at));
    return out;
}

std::string decode_entities(std::string_view piece) {
    static constexpr std::pair<std::string_view, std::string_view> entities[] = {
        {"&lt;", "<"},   {"&gt;", ">"},    {"&quot;", "\""}, {"&num;", "#"},
        {"&semi;", ";"}, {"&colon;", ":"}, {"&amp;", "&"},   {"&nbsp;", " "},
    };
    std::string text(piece);
    // One pass per entity in this order: what a later pass produces is not decoded again.
    for (const auto& [entity, plain] : entities)
        if (text.find(entity) != std::string::npos) text = replace_all(text, entity, plain);
    return text;
}

}  // namespace

// Changes letters in place and keeps the length, so an offset found in the result is valid in the
// input; find_kw relies on this.
std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::optional<float> parse_f32(std::string_view text) {
    text = trim(text);
    // std::from_chars accepts a leading '-' but not a '+'.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    float n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // The end check rejects trailing text as in "12px". from_chars itself accepts "inf" and "nan",
    // hence the finiteness test.
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(n)) return std::nullopt;
    return n;
}

// Removes whole runs of quotes, balanced or not, whereas split_label_lines removes one matching
// pair.
std::string_view strip_quotes(std::string_view text) {
    while (text.starts_with('"'))
        text.remove_prefix(1);
    while (text.ends_with('"'))
        text.remove_suffix(1);
    return text;
}

// Leading whitespace makes the word empty, so pass trimmed text; the lines from clean_lines
// already are.
std::pair<std::string_view, std::string_view> split_word(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && !is_space(text[i]))
        ++i;
    return {text.substr(0, i), text.substr(i)};
}

std::optional<std::string_view> keyword_value(std::string_view line, std::string_view keyword) {
    // The size test protects the index after it and also rejects a bare keyword. For "title",
    // `title Pets` gives "Pets", while `titles x` fails because byte 5 is an 's'.
    if (line.size() <= keyword.size() || !is_space(line[keyword.size()])) return std::nullopt;
    if (!iequals(line.substr(0, keyword.size()), keyword)) return std::nullopt;
    return trim(line.substr(keyword.size()));
}

std::vector<std::string_view> clean_lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        // The outer trim removes the blank left before a comment: `A --> B %% note` ends as `A -->
        // B`. A line holding just a comment becomes empty and is dropped. Quote tracking starts
        // afresh on each line.
        const std::string_view line = trim(strip_comment(trim(text.substr(0, nl))));
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (!line.empty()) out.push_back(line);
    }
    return out;
}

std::string no_decimals(float value) {
    // printf rounds the exact binary value in the current rounding mode: halfway cases go to even.
    char buf[64];
    // With the default rounding mode 2.5 gives "2" and 3.5 gives "4". The largest float has 39
    // digits, so the buffer holds any finite value.
    const int n = std::snprintf(buf, sizeof buf, "%.0f", static_cast<double>(value));
    return std::string(buf, n > 0 ? std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1) : 0);
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    return text;
}

// Folds A to Z alone; bytes of other characters must match exactly.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// A single '%' is ordinary text. After an unclosed quote the rest of the line counts as quoted, so
// a "%%" there is kept.
std::string_view strip_comment(std::string_view line) {
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '"') {
            quoted = !quoted;
        } else if (!quoted && line[i] == '%' && i + 1 < line.size() && line[i + 1] == '%') {
            return line.substr(0, i);
        }
    }
    return line;
}

// `pos` must be below text.size(). `len` starts at 1 and becomes n once the continuation bytes
// have been checked, so a caller stepping by `len` still advances past a malformed byte.
char32_t decode_at(std::string_view text, std::size_t pos, std::size_t& len) {
    const auto b0 = static_cast<unsigned char>(text[pos]);
    len = 1;
    if (b0 < 0x80) return b0;
    std::size_t n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
    if (n == 0 || pos + n > text.size()) return 0xFFFD;
    // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four. For C3 A9 that gives 3, then (3 << 6) | 0x29 = 0xE9.
    char32_t cp = b0 & (0x7F >> n);
    for (std::size_t i = 1; i < n; ++i) {
        const auto b = static_cast<unsigned char>(text[pos + i]);
        if ((b & 0xC0) != 0x80) return 0xFFFD;
        cp = (cp << 6) | (b & 0x3F);
    }
    len = n;
    return cp;
}

// The code point counterpart of is_id_byte. Change both together, or callers using this test will
// disagree with read_id about where an id ends.
bool is_id_char(char32_t ch) {
    return ch >= 0x80 || ch == '_' || (ch < 0x80 && is_ascii_alnum(static_cast<unsigned char>(ch)));
}

// Moves `pos` past the id on success and leaves it untouched on failure, so a caller can try
// another reading from the same place.
std::optional<std::string> read_id(std::string_view text, std::size_t& pos) {
    if (pos >= text.size() || !is_id_byte(static_cast<unsigned char>(text[pos]))) return std::nullopt;
    const std::size_t start = pos;
    std::size_t i = pos + 1;
    // A hyphen belongs to the id when an id byte follows it: "a-b" is one id, but in "a-->b" the
    // first hyphen is followed by another, so the id is "a" and the arrow stays unread.
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (is_id_byte(c)) {
            ++i;
        } else if (c == '-' && i + 1 < text.size() && is_id_byte(static_cast<unsigned char>(text[i + 1]))) {
            i += 2;
        } else {
            break;
        }
    }
    pos = i;
    return std::string(text.substr(start, i - start));
}

void skip_ws(std::string_view text, std::size_t& pos) {
    while (pos < text.size() && is_space(text[pos]))
        ++pos;
}

// Finds "as" as a separate word in any letter case and returns its offset in `text`. In "class as
// C" the hit at 2 is refused because an 'l' precedes it, and the one at 6 is returned.
std::optional<std::size_t> find_kw(std::string_view text) {
    const std::string lower = lower_ascii(text);
    std::size_t from = 0;
    while (true) {
        const std::size_t at = lower.find("as", from);
        if (at == std::string::npos) return std::nullopt;
        const bool word_start =
            at == 0 || !is_id_byte(static_cast<unsigned char>(lower[at - 1])) || lower[at - 1] == '_';
        const std::size_t after = at + 2;
        // The keyword must be followed by whitespace or the end of the text, so "assets" does not
        // match.
        if (word_start && (after == lower.size() || is_space(lower[after]))) return at;
        // Moves by one byte rather than past the refused hit, so no later candidate is missed.
        from = at + 1;
    }
}

Lines split_label_lines(std::string_view text) {
    // The size test keeps a lone quote from counting as both the opening and the closing one.
    if (text.size() > 1 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
    std::string broken(text);
    // Breaks are replaced before entities are decoded, so `&lt;br&gt;` stays visible as the text
    // <br> instead of splitting the line. Spellings outside this list are not breaks.
    for (std::string_view br : {"<br/>", "<br />", "<br>", "<BR/>", "<BR>"})
        if (broken.find(br) != std::string::npos) broken = replace_all(broken, br, "\n");
    Lines lines;
    std::string_view rest = broken;
    while (true) {
        const std::size_t nl = rest.find('\n');
        const std::string piece = decode_entities(rest.substr(0, nl));
        // A view into `piece`, valid for this iteration; emplace_back copies it. Blank lines are
        // dropped, so a blank label yields an empty list.
        const std::string_view trimmed = trim(piece);
        if (!trimmed.empty()) lines.emplace_back(trimmed);
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    return lines;
}

// The slanted openers have two closers because the closing slash decides between a leaning shape
// and a trapezoid. An unknown opener gives an empty list.
std::vector<std::string_view> close_candidates(std::string_view opener) {
    if (opener == "[[") return {"]]"};
    if (opener == "[(") return {")]"};
    if (opener == "([") return {"])"};
    if (opener == "((") return {"))"};
    if (opener == "{{") return {"}}"};
    if (opener == "[/") return {"/]", "\\]"};
    if (opener == "[\\") return {"\\]", "/]"};
    if (opener == "[") return {"]"};
    if (opener == "(") return {")"};
    if (opener == "{") return {"}"};
    if (opener == ">") return {"]"};
    return {};
}

// Reads a bare quoted text or a bracketed label after optional whitespace. `pos` is a copy, so the
// caller must advance by `consumed`, which counts from the position it passed in.
std::optional<ShapedLabel> parse_shaped_label(std::string_view text, std::size_t pos) {
    const std::size_t origin = pos;
    skip_ws(text, pos);
    // substr throws when the start lies beyond the end; the cap turns such a position into an
    // empty rest.
    const std::string_view rest = text.substr(std::min(pos, text.size()));
    if (rest.empty()) return std::nullopt;
    if (rest.front() == '"') {
        const std::size_t close = rest.find('"', 1);
        if (close == std::string_view::npos) return std::nullopt;
        return ShapedLabel{split_label_lines(rest.substr(1, close - 1)), NodeShape::Rectangle,
                           pos - origin + close + 1};
    }
    // Two-character openers must come before the single ones they begin with, otherwise "[[" would
    // be taken as "[" and read as a rectangle.
    static constexpr std::pair<std::string_view, NodeShape> openers[] = {
        {"[[", NodeShape::Subroutine}, {"[(", NodeShape::Cylinder}, {"([", NodeShape::Stadium},
        {"((", NodeShape::Circle},     {"{{", NodeShape::Hexagon},  {"[/", NodeShape::LeanRight},
        {"[\\", NodeShape::LeanLeft},  {"[", NodeShape::Rectangle}, {"(", NodeShape::Rounded},
        {"{", NodeShape::Rhombus},     {">", NodeShape::Flag},
    };
    for (const auto& [opener, shape] : openers) {
        if (!rest.starts_with(opener)) continue;
        const auto closers = close_candidates(opener);
        bool quoted = false;
        for (std::size_t i = opener.size(); i < rest.size(); ++i) {
            if (rest[i] == '"') {
                quoted = !quoted;
                continue;
            }
            // Closers inside quotes are label text: `["a]b"]` ends at the last bracket and yields
            // the label a]b.
            if (quoted) continue;
            for (std::string_view closer : closers) {
                if (!rest.substr(i).starts_with(closer)) continue;
                NodeShape result = shape;
                if (opener == "[/" && closer == "\\]") result = NodeShape::Trapezoid;
                if (opener == "[\\" && closer == "/]") result = NodeShape::InvTrapezoid;
                // For `[/Top\]` at position 0 the closer is found at i = 5, so the label is "Top",
                // the shape Trapezoid and `consumed` 5 + 2 = 7.
                return ShapedLabel{split_label_lines(rest.substr(opener.size(), i - opener.size())), result,
                                   pos - origin + i + closer.size()};
            }
        }
        // Once an opener has matched, a missing closer fails the whole label; shorter openers are
        // not tried.
        return std::nullopt;
    }
    return std::nullopt;
}

// Reads comma-separated `key:value` pieces: "fill:#f9f,stroke:#333" sets fill and stroke and
// leaves color unset. Unknown keys and pieces without a colon or a value are skipped, and a
// repeated key keeps its last value.
model::NodeStyle parse_style_props(std::string_view text) {
    model::NodeStyle style;
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t comma = text.find(',', at);
        if (comma == std::string_view::npos) comma = text.size();
        const std::string_view piece = text.substr(at, comma - at);
        // After the last piece this becomes text.size() + 1, which ends the loop. A position equal
        // to the size, left by a trailing comma, is still valid for find and substr.
        at = comma + 1;
        const std::size_t colon = piece.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string key = lower_ascii(trim(piece.substr(0, colon)));
        const std::string_view value = trim(piece.substr(colon + 1));
        if (value.empty()) continue;
        if (key == "fill" || key == "background")
            style.fill = std::string(value);
        else if (key == "stroke" || key == "border")
            style.stroke = std::string(value);
        else if (key == "color")
            style.color = std::string(value);
    }
    return style;
}

// Converts a number with a one-letter unit to days: "36h" is 1.5 and "2w" is 14. The unit is
// required, so a plain "3" fails, as do units other than d, h and w.
std::optional<float> duration_days(std::string_view text) {
    text = trim(text);
    if (text.empty()) return std::nullopt;
    const char unit = text.back();
    if (!((unit >= 'a' && unit <= 'z') || (unit >= 'A' && unit <= 'Z'))) return std::nullopt;
    std::string_view number = trim(text.substr(0, text.size() - 1));
    if (number.starts_with('+')) number.remove_prefix(1);
    if (number.empty()) return std::nullopt;
    float n = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
    if (ec != std::errc() || end != number.data() + number.size() || !std::isfinite(n)) return std::nullopt;
    // `unit` is known to be an ASCII letter here, and setting bit 0x20 makes such a letter lower
    // case.
    switch (unit | 0x20) {
        case 'd':
            return n;
        case 'h':
            return n / 24.0f;
        case 'w':
            // Weeks near the top of the float range overflow when turned into days.
            if (!std::isfinite(n * 7.0f)) return std::nullopt;
            return n * 7.0f;
        default:
            return std::nullopt;
    }
}

std::string debug_quote(std::string_view text) {
    std::string out = "\"";
    for (const char ch : text) {
        // Without the unsigned conversion, bytes of multi-byte characters could be negative and
        // fall under the control range below. As it is they pass through unchanged.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace quarn::mermaid::parser::common
