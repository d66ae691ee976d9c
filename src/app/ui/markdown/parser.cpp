/*
 * Turns markdown text into blocks by matching it line by line, and cuts the text of those blocks
 * into styled spans. BlockParser tries the block forms in a fixed order, and a line that fits none
 * starts a paragraph; handlers then take further lines by moving the shared index. A quote has its
 * marks stripped and is parsed again as a document of its own, one level deeper. Inline parsing
 * recurses in the same way for bold, struck and italic text, handing the style down. The functions
 * at the end flatten blocks back to plain text.
 */
#include "app/ui/markdown/parser.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cstddef>

namespace quarn::app::ui::markdown {

namespace {

using Lines = std::vector<std::string_view>;

// A fixed ASCII set: unlike std::isspace it does not depend on the locale, and it accepts the
// bytes of multi-byte characters, which can be negative as char.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim_start(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && is_space(s[i]))
        ++i;
    return s.substr(i);
}
std::string_view trim_end(std::string_view s) {
    std::size_t n = s.size();
    while (n > 0 && is_space(s[n - 1]))
        --n;
    return s.substr(0, n);
}
std::string_view trim(std::string_view s) {
    return trim_start(trim_end(s));
}
bool is_blank(std::string_view s) {
    return trim_start(s).empty();
}

// The lines are views into text, which must outlive them. A final newline adds no empty line:
// "a\n" gives one line and "a\n\nb" gives three. One '\r' before a newline is dropped.
Lines split_lines(std::string_view text) {
    Lines lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::size_t end = nl == std::string_view::npos ? text.size() : nl;
        std::string_view line = text.substr(pos, end - pos);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return lines;
}

bool starts_fence(std::string_view line) {
    return trim_start(line).starts_with("```");
}
bool starts_quote(std::string_view line) {
    return trim_start(line).starts_with('>');
}

// Takes off a single mark and a single space, so deeper marks and indentation survive for the
// nested parse: "> > a" becomes "> a".
std::string_view strip_quote(std::string_view line) {
    line = trim_start(line);
    if (line.starts_with('>')) line.remove_prefix(1);
    if (line.starts_with(' ')) line.remove_prefix(1);
    return line;
}

bool is_table_row(std::string_view line) {
    line = trim(line);
    return line.find('|') != std::string_view::npos;
}

// Drops one outer bar on each side and splits at the others. Empty cells are kept, so "|a||b|"
// gives "a", "" and "b", and at least one cell comes back even for an empty line.
std::vector<std::string_view> split_table_cells(std::string_view line) {
    line = trim(line);
    if (line.starts_with('|')) line.remove_prefix(1);
    if (line.ends_with('|')) line.remove_suffix(1);
    std::vector<std::string_view> cells;
    std::size_t pos = 0;
    while (true) {
        std::size_t bar = line.find('|', pos);
        cells.push_back(trim(line.substr(pos, bar == std::string_view::npos ? line.npos : bar - pos)));
        if (bar == std::string_view::npos) break;
        pos = bar + 1;
    }
    return cells;
}

// Columns of leading blanks: a space counts 1, a tab 4. Returns the byte index after the blanks.
std::size_t indent_columns(std::string_view line, std::uint32_t& columns) {
    columns = 0;
    std::size_t i = 0;
    for (; i < line.size(); ++i) {
        if (line[i] == ' ') {
            columns += 1;
        } else if (line[i] == '\t') {
            columns += 4;
        } else {
            break;
        }
    }
    return i;
}

// Removes blanks until the wanted width is reached and keeps any that follow. A tab that crosses
// the limit goes whole: for 4 columns, two spaces and a tab count 6 and are all removed. Text or
// the line's end before the limit gives none.
std::optional<std::string_view> strip_indent_columns(std::string_view line, std::uint32_t columns) {
    std::uint32_t count = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == ' ') {
            count += 1;
        } else if (line[i] == '\t') {
            count += 4;
        } else {
            return std::nullopt;
        }
        if (count >= columns) return line.substr(i + 1);
    }
    return std::nullopt;
}

// Needs three or more of the same mark, with blanks allowed between them, as in "_ _ _". The first
// character that is not blank sets the mark, and it is checked against the three allowed ones only
// at the end.
bool is_hr(std::string_view line) {
    char mark = 0;
    std::size_t count = 0;
    for (char c : line) {
        if (is_space(c)) continue;
        if (mark == 0) mark = c;
        if (c != mark) return false;
        ++count;
    }
    return count >= 3 && (mark == '*' || mark == '-' || mark == '_');
}

std::optional<HeadingBlock> parse_heading(std::string_view line) {
    line = trim_start(line);
    std::size_t hashes = 0;
    while (hashes < line.size() && line[hashes] == '#')
        ++hashes;
    // The space after one to six hashes is required, so "#tag" and seven hashes are not headings.
    if (hashes < 1 || hashes > 6 || hashes >= line.size() || line[hashes] != ' ') return std::nullopt;
    return HeadingBlock{parse_inline(trim(line.substr(hashes + 1))), static_cast<std::uint8_t>(hashes)};
}

// Matches a dash, star or plus, or digits and a dot, each followed by a space. The text is trimmed
// first, so a marker with nothing after it is no item.
std::optional<ListItemBlock> parse_list_item(std::string_view raw) {
    std::uint32_t columns = 0;
    indent_columns(raw, columns);
    std::string_view t = trim(raw);
    ListItemBlock item;
    // Four columns make one level: 5 spaces or one tab give level 1, and 3 spaces give 0.
    item.level = columns / 4;
    std::string_view rest;
    if (t.size() >= 2 && (t[0] == '-' || t[0] == '*' || t[0] == '+') && t[1] == ' ') {
        rest = t.substr(2);
    } else {
        std::size_t digits = 0;
        while (digits < t.size() && t[digits] >= '0' && t[digits] <= '9')
            ++digits;
        // The size test comes before the two reads, so a line that ends at its digits or its dot
        // is not read past its end.
        if (digits == 0 || digits + 1 >= t.size() || t[digits] != '.' || t[digits + 1] != ' ')
            return std::nullopt;
        std::uint64_t n = 0;
        bool overflow = false;
        for (std::size_t i = 0; i < digits; ++i) {
            n = n * 10 + static_cast<std::uint64_t>(t[i] - '0');
            // Stopping at the first value above 32 bits also keeps n from overflowing, however
            // many digits follow. Such a number is replaced by 1.
            if (n > UINT32_MAX) {
                overflow = true;
                break;
            }
        }
        item.number = overflow ? 1 : static_cast<std::uint32_t>(n);
        item.ordered = true;
        rest = t.substr(digits + 2);
    }
    item.spans = parse_inline(trim(rest));
    return item;
}

// A delimiter row's alignments, or none when the line is no delimiter row.
std::optional<std::vector<TableAlign>> delimiter_row(std::string_view line) {
    std::vector<TableAlign> aligns;
    for (std::string_view cell : split_table_cells(line)) {
        std::string compact;
        for (char c : cell) {
            if (!is_space(c)) compact.push_back(c);
        }
        // Each cell needs at least one dash, which also makes sure compact is not empty before
        // front and back are read.
        if (compact.find('-') == std::string::npos) return std::nullopt;
        if (compact.find_first_not_of("-:") != std::string::npos) return std::nullopt;
        bool left = compact.front() == ':', right = compact.back() == ':';
        // ":-:" is centred and "--:" is right; ":--" and "---" are both left.
        aligns.push_back(left && right ? TableAlign::Center : right ? TableAlign::Right : TableAlign::Left);
    }
    if (aligns.empty()) return std::nullopt;
    return aligns;
}

std::vector<Cell> parse_cells(std::string_view line) {
    std::vector<Cell> cells;
    for (std::string_view cell : split_table_cells(line))
        cells.push_back(parse_inline(cell));
    return cells;
}

// The text of one paragraph line and whether it ends in a hard break.
std::pair<std::string_view, bool> paragraph_line(std::string_view trimmed, std::string_view raw) {
    if (raw.ends_with("  ")) {
        std::size_t n = raw.size();
        while (n > 0 && raw[n - 1] == ' ')
            --n;
        return {raw.substr(0, n), true};
    }
    if (trimmed.ends_with('\\')) return {trimmed.substr(0, trimmed.size() - 1), true};
    return {trimmed, false};
}

bool previous_is_item(const std::vector<Block>& blocks) {
    return !blocks.empty() && std::holds_alternative<ListItemBlock>(blocks.back());
}

// Declared early because BlockParser::quote parses its content through it.
std::vector<Block> parse_at(std::string_view text, int depth);

// Holds the lines by reference, so they must outlive it. i is the next unread line: run takes a
// line and passes it on, and the handlers read from the one after. depth counts the quotes around
// this text.
struct BlockParser {
    const Lines& lines;
    int depth;
    std::size_t i = 0;
    std::vector<Block> blocks;

    bool has_next() const { return i < lines.size(); }
    // Valid only while has_next is true.
    std::string_view peek() const { return lines[i]; }

    void run() {
        while (has_next()) {
            // The line is consumed before it is matched, so each turn moves forward whichever form
            // it takes.
            std::string_view raw = lines[i++];
            std::string_view trimmed = trim_end(raw);
            if (is_blank(raw)) continue;
            if (starts_fence(trimmed)) {
                fenced_code(trimmed);
                continue;
            }
            if (auto item = parse_list_item(raw)) {
                // An indented marker is an item only when the last block is an item too; elsewhere
                // it goes on to the test for indented code. Blank lines add no block, so they do
                // not break up a list.
                if (item->level == 0 || previous_is_item(blocks)) {
                    blocks.emplace_back(std::move(*item));
                    continue;
                }
            }
            // After a list item, code needs 8 columns instead of 4, so a line indented by 4 to 7
            // there is not taken for code.
            const std::uint32_t required = previous_is_item(blocks) ? 8 : 4;
            if (auto rest = strip_indent_columns(trimmed, required)) {
                indented_code(*rest, required);
                continue;
            }
            if (auto heading = parse_heading(trimmed)) {
                blocks.emplace_back(std::move(*heading));
                continue;
            }
            if (is_hr(trimmed)) {
                blocks.emplace_back(RuleBlock{});
                continue;
            }
            // The depth limit bounds the recursion. Past it, a line with a quote mark goes on to
            // the forms below and keeps the mark as text.
            if (depth < kMaxQuoteDepth && starts_quote(trimmed)) {
                quote(raw);
                continue;
            }
            // A line with bars is a table header only if a delimiter row follows; otherwise it
            // becomes a paragraph. The delimiter is consumed here, before table reads the rows.
            if (is_table_row(trimmed) && has_next()) {
                if (auto aligns = delimiter_row(peek())) {
                    ++i;
                    table(trimmed, std::move(*aligns));
                    continue;
                }
            }
            paragraph(trimmed, raw);
        }
    }

    // The language is the first word after the three backticks, so "cpp title" gives "cpp". Lines
    // are kept untrimmed up to the next one that starts a fence, or to the end of the text when
    // none does.
    void fenced_code(std::string_view trimmed) {
        std::string_view info = trim(trim_start(trimmed).substr(3));
        CodeBlock code;
        if (!info.empty()) {
            std::size_t end = 0;
            while (end < info.size() && !is_space(info[end]))
                ++end;
            code.lang = std::string(info.substr(0, end));
        }
        while (has_next()) {
            std::string_view line = lines[i++];
            if (starts_fence(line)) break;
            code.lines.emplace_back(line);
        }
        blocks.emplace_back(std::move(code));
    }

    // Ends at the first line without the needed indentation. A blank line is trimmed to nothing
    // and so ends the block as well.
    void indented_code(std::string_view first, std::uint32_t required) {
        CodeBlock code;
        code.lines.emplace_back(first);
        while (has_next()) {
            auto rest = strip_indent_columns(trim_end(peek()), required);
            if (!rest) break;
            code.lines.emplace_back(*rest);
            ++i;
        }
        blocks.emplace_back(std::move(code));
    }

    // Lines without a mark still belong to the quote until a blank line comes: "> a", "b", "", "c"
    // collects "a" and "b". The recursive call sees only the stripped text, so any block form may
    // appear inside.
    void quote(std::string_view raw) {
        std::string collected(strip_quote(raw));
        while (has_next()) {
            std::string_view next = peek();
            if (starts_quote(next)) {
                collected.push_back('\n');
                collected.append(strip_quote(next));
            } else if (!is_blank(next)) {
                collected.push_back('\n');
                collected.append(next);
            } else {
                break;
            }
            ++i;
        }
        blocks.emplace_back(QuoteBlock{parse_at(collected, depth + 1)});
    }

    // Neither the alignments nor the rows are checked against the number of header cells, so code
    // that uses the block must bound each of them separately.
    void table(std::string_view header, std::vector<TableAlign> aligns) {
        TableBlock table;
        table.header = parse_cells(header);
        table.aligns = std::move(aligns);
        while (has_next() && !is_blank(peek()) && is_table_row(trim_end(peek()))) {
            table.rows.push_back(parse_cells(trim_end(peek())));
            ++i;
        }
        blocks.emplace_back(std::move(table));
    }

    // Tells whether a line starts something else and so must be left for run. A line with bars
    // ends the paragraph only if a bar comes first; "a | b" in the middle of one stays text.
    bool ends_paragraph(std::string_view next) const {
        if (is_blank(next)) return true;
        std::string_view lead = trim_start(next);
        if (lead.starts_with("```") || lead.starts_with('>') || lead.starts_with('|')) return true;
        std::string_view trimmed = trim_end(next);
        return parse_heading(trimmed) || is_hr(trimmed) || parse_list_item(next);
    }

    void paragraph(std::string_view trimmed, std::string_view raw) {
        auto [first, hard] = paragraph_line(trimmed, raw);
        std::string text(trim(first));
        while (has_next() && !ends_paragraph(peek())) {
            std::string_view next = peek();
            ++i;
            auto [line, next_hard] = paragraph_line(trim_end(next), next);
            // The ending of the previous line chooses the joint: "a" with two trailing spaces,
            // then "b", gives a newline between them, otherwise a space. A hard break on the last
            // line therefore adds nothing.
            text.push_back(hard ? '\n' : ' ');
            text.append(trim(line));
            hard = next_hard;
        }
        // Inline parsing runs on the joined text, so a marker opened on one line can close on the
        // next.
        blocks.emplace_back(ParagraphBlock{parse_inline(text)});
    }
};

std::vector<Block> parse_at(std::string_view text, int depth) {
    const Lines lines = split_lines(text);
    BlockParser parser{lines, depth};
    parser.run();
    // A member is not moved from by a plain return, so the move avoids copying the blocks.
    return std::move(parser.blocks);
}

// Finds a marker at or after a position. Positions only grow within one inline pass, so the last
// answer is reused until the walk passes it: unclosed markers cost one scan, not one per position.
class Finder {
public:
    Finder(std::string_view text, std::string_view marker) : text_(text), marker_(marker) {}
    std::size_t find(std::size_t from) {
        // No marker starts between from_ and found_, so any position in that range has the same
        // answer. A failed search stores npos, the largest value, and so holds for all later
        // positions too.
        if (!(cached_ && from >= from_ && from <= found_)) {
            from_ = from;
            found_ = text_.find(marker_, from);
            cached_ = true;
        }
        return found_;
    }

private:
    std::string_view text_, marker_;
    bool cached_ = false;
    std::size_t from_ = 0, found_ = std::string_view::npos;
};

// Steps back over UTF-8 continuation bytes to the start of the character that ends at pos, then
// checks for a letter or number. pos must be at least 1. Bytes that do not decode count as no.
bool is_alnum_before(std::string_view text, std::size_t pos) {
    std::size_t start = pos - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
        --start;
    utf8proc_int32_t cp = -1;
    utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + start),
                     static_cast<utf8proc_ssize_t>(pos - start), &cp);
    if (cp < 0) return false;
    switch (utf8proc_category(cp)) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_NO:
            return true;
        default:
            return false;
    }
}

// Length from the first byte alone. A stray continuation byte counts as 1, so the walk still
// advances; the caller limits the length to what is left of the text.
std::size_t utf8_len(unsigned char c) {
    if (c < 0x80) return 1;
    if (c >= 0xF0) return 4;
    if (c >= 0xE0) return 3;
    if (c >= 0xC0) return 2;
    return 1;
}

// Emits the plain text gathered so far, so that it comes before the styled span about to follow.
// The clear puts buf back into a known state after the move, ready for reuse.
void push_buf(std::string& buf, Spans& spans, const Span& style) {
    if (buf.empty()) return;
    Span span;
    span.text = std::move(buf);
    span.link = style.link;
    span.bold = style.bold;
    span.italic = style.italic;
    span.strike = style.strike;
    span.code = style.code;
    spans.push_back(std::move(span));
    buf.clear();
}

// Walks the text once, gathering plain characters in buf until a marker with a matching end
// appears. A marker without one falls through all the tests and is copied as text. Each recursive
// call gets a strictly shorter piece, and has finders of its own because its positions start from
// 0.
void parse_inline_styled(std::string_view text, const Span& style, Spans& out) {
    Finder tick(text, "`"), stars(text, "**"), tildes(text, "~~"), link_mid(text, "]("),
        close_paren(text, ")"), star(text, "*"), under(text, "_");
    std::string buf;
    std::size_t pos = 0;
    const auto npos = std::string_view::npos;
    while (pos < text.size()) {
        const char c = text[pos];
        if (c == '`') {
            std::size_t end = tick.find(pos + 1);
            if (end != npos) {
                push_buf(buf, out, style);
                Span span;
                // The content is taken literally, so markers inside code do nothing, while the
                // surrounding bold, italic, strike and link still apply.
                span.text = std::string(text.substr(pos + 1, end - pos - 1));
                span.link = style.link;
                span.bold = style.bold;
                span.italic = style.italic;
                span.strike = style.strike;
                span.code = true;
                out.push_back(std::move(span));
                pos = end + 1;
                continue;
            }
        }
        // Double markers are tried before the single star, which would otherwise take the first of
        // the two. For "**a**" the end is found at 3, the inner text is "a" and the walk goes on
        // at 5.
        if ((c == '*' || c == '~') && pos + 1 < text.size() && text[pos + 1] == c) {
            std::size_t end = (c == '*' ? stars : tildes).find(pos + 2);
            if (end != npos) {
                push_buf(buf, out, style);
                Span inner = style;
                inner.text.clear();
                (c == '*' ? inner.bold : inner.strike) = true;
                parse_inline_styled(text.substr(pos + 2, end - pos - 2), inner, out);
                pos = end + 2;
                continue;
            }
        }
        if (c == '[') {
            std::size_t mid = link_mid.find(pos + 1);
            // The address runs to the first closing bracket after the middle. In "[a](b)" the
            // middle is at 2 and the end at 5, giving "a" and "b". The label is not parsed for
            // further markers.
            std::size_t end = mid == npos ? npos : close_paren.find(mid + 2);
            if (end != npos) {
                push_buf(buf, out, style);
                Span span = style;
                span.text = std::string(text.substr(pos + 1, mid - pos - 1));
                span.link = std::string(text.substr(mid + 2, end - mid - 2));
                out.push_back(std::move(span));
                pos = end + 1;
                continue;
            }
        }
        // An underscore straight after a letter or number is plain text, so names like snake_case
        // stay whole. A star has no such condition.
        if ((c == '*' || c == '_') && !(c == '_' && pos > 0 && is_alnum_before(text, pos))) {
            std::size_t end = (c == '*' ? star : under).find(pos + 1);
            // Empty content is refused, so the two stars of an unclosed "**" stay text instead of
            // becoming an empty italic.
            if (end != npos && end > pos + 1) {
                push_buf(buf, out, style);
                Span inner = style;
                inner.text.clear();
                inner.italic = true;
                parse_inline_styled(text.substr(pos + 1, end - pos - 1), inner, out);
                pos = end + 1;
                continue;
            }
        }
        // Copies a whole character at a time, so a multi-byte one is not split between steps.
        std::size_t len = std::min(utf8_len(static_cast<unsigned char>(c)), text.size() - pos);
        buf.append(text.substr(pos, len));
        pos += len;
    }
    push_buf(buf, out, style);
}

}  // namespace

std::vector<Block> parse(std::string_view text) {
    return parse_at(text, 0);
}

std::vector<Span> parse_inline(std::string_view text) {
    Spans spans;
    parse_inline_styled(text, Span{}, spans);
    return spans;
}

std::string spans_text(const Spans& spans) {
    std::string out;
    for (const Span& s : spans)
        out += s.text;
    return out;
}

std::string block_plain_text(const Block& block) {
    return std::visit(
        [](const auto& b) -> std::string {
            using T = std::decay_t<decltype(b)>;
            if constexpr (std::is_same_v<T, CodeBlock>) {
                std::string out;
                for (std::size_t i = 0; i < b.lines.size(); ++i) {
                    if (i) out.push_back('\n');
                    out += b.lines[i];
                }
                return out;
            } else if constexpr (std::is_same_v<T, QuoteBlock>) {
                return doc_text(b.blocks);
            } else if constexpr (std::is_same_v<T, TableBlock>) {
                // Cells are joined by tabs and rows by newlines: a header of a and b over a row of
                // 1 and 2 gives "a\tb\n1\t2".
                const auto row_text = [](const std::vector<Cell>& row) {
                    std::string out;
                    for (std::size_t i = 0; i < row.size(); ++i) {
                        if (i) out.push_back('\t');
                        out += spans_text(row[i]);
                    }
                    return out;
                };
                std::string out = row_text(b.header);
                for (const auto& row : b.rows) {
                    out.push_back('\n');
                    out += row_text(row);
                }
                return out;
            } else if constexpr (std::is_same_v<T, RuleBlock>) {
                return {};
            } else {
                // Takes the kinds that keep their text in spans. A new block kind without that
                // member fails to compile here until it gets its own branch. List numbers and
                // bullets are not part of the text.
                return spans_text(b.spans);
            }
        },
        static_cast<const Block::variant&>(block));
}

std::string doc_text(const std::vector<Block>& blocks) {
    std::string out;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        // The newline is added for empty blocks too, so a rule between "a" and "b" gives "a\n\nb".
        if (i) out.push_back('\n');
        out += block_plain_text(blocks[i]);
    }
    return out;
}

}  // namespace quarn::app::ui::markdown
