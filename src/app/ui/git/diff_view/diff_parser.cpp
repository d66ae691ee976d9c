/*
 * Reads a unified diff line by line into side-by-side rows and, alongside, into the joined text of
 * each side. Removed and added lines are held back until a context line, a hunk header or the end
 * of input, then written out with the removed rows first. The counts from the hunk header decide
 * how a line is read, since the same characters can be content inside a hunk and a header outside
 * it. The functions after the parser work on finished rows or convert between character columns
 * and bytes.
 */
#include "app/ui/git/diff_view/diff_parser.hpp"

#include <array>
#include <charconv>
#include <tuple>

namespace quarn::app::ui::git::diff_view {

namespace {

// Lines of a file section's header. Tested only outside hunks: inside one, a removed line that read
// "-- x" arrives as "--- x" and must stay a row.
constexpr std::array<std::string_view, 14> kHeaderPrefixes = {
    "--- ",         "+++ ",      "diff --git", "index ",           "new file",
    "deleted file", "old mode",  "new mode",   "similarity index", "rename from",
    "rename to",    "copy from", "copy to",    "\\ No newline"};

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.starts_with(prefix);
}

bool is_header_line(std::string_view line) {
    for (std::string_view prefix : kHeaderPrefixes)
        if (starts_with(line, prefix)) return true;
    return false;
}

std::optional<std::uint32_t> read_u32(std::string_view text) {
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole token must be a number that fits: empty text, a sign, trailing characters and
    // overflow all give no value.
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// "12,5" gives (12, 5) and "12" gives (12, 1), as a left-out count means one line. An unreadable
// start becomes 0 and an unreadable count 1.
std::pair<std::uint32_t, std::uint32_t> read_range(std::string_view range) {
    std::size_t comma = range.find(',');
    std::string_view start = range.substr(0, comma);
    std::uint32_t count = 1;
    if (comma != std::string_view::npos) {
        std::string_view rest = range.substr(comma + 1);
        rest = rest.substr(0, rest.find(','));
        count = read_u32(rest).value_or(1);
    }
    return {read_u32(start).value_or(0), count};
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// A removed or added line without its sign, waiting for flush to give it a row, an index and a
// line number.
struct Pending {
    std::string text;
    bool cr = false;
};

class Parser {
public:
    explicit Parser(ParsedSideBySideDiff& out) : out_(out) {}

    void line(std::string_view text, bool cr) {
        // A hunk lasts until both counts are used up, not until the next "@@", so header lines of
        // a following file section are recognised straight after it.
        const bool in_hunk = old_left_ > 0 || new_left_ > 0;
        const bool after_content = last_content_ != Side::None;
        Side last = last_content_;
        // Cleared for each line and set again by content, so a marker is credited to a side only
        // when it directly follows that side's line.
        last_content_ = Side::None;
        // Tested before content so that the marker neither becomes a row nor uses up a count. The
        // after_content case covers a marker behind the hunk's last line, when both counts are
        // already 0.
        if (starts_with(text, "\\") && (after_content || in_hunk)) {
            // git's marker after a line that ends the file without a line break; no diff line of a
            // hunk begins with a backslash otherwise.
            if (last == Side::Old || last == Side::Both) out_.left_missing_final_newline = true;
            if (last == Side::New || last == Side::Both) out_.right_missing_final_newline = true;
            return;
        }
        if (in_hunk) {
            content(text, cr, true);
            return;
        }
        if (is_header_line(text)) {
            if (starts_with(text, "diff --git")) ++sections_;
            if (starts_with(text, "deleted file")) deleted_ = true;
            return;
        }
        if (starts_with(text, "@@")) {
            // Waiting lines take their numbers when flushed, so this must happen before the line
            // counters jump to the new hunk.
            flush();
            HunkNumbers numbers = parse_hunk_numbers_full(text);
            old_line_ = numbers.old_start;
            new_line_ = numbers.new_start;
            old_left_ = numbers.old_count;
            new_left_ = numbers.new_count;
            // The first hunk is enough for finish, which calls the new side complete only when
            // there is exactly one.
            if (++hunks_ == 1) first_hunk_ = numbers;
            return;
        }
        content(text, cr, false);
    }

    void finish() {
        flush();
        const HunkNumbers& h = first_hunk_;
        out_.new_side_complete = sections_ <= 1 && !deleted_ && hunks_ == 1 && !rows_outside_hunk_ &&
                                 h.new_start == 1 && h.new_count == new_index_ && old_left_ == 0 &&
                                 new_left_ == 0;
    }

private:
    enum class Side { None, Old, New, Both };

    void content(std::string_view text, bool cr, bool in_hunk) {
        if (!in_hunk) {
            if (!text.empty() && (text[0] == '-' || text[0] == '+')) rows_outside_hunk_ = true;
        }
        if (!text.empty() && text[0] == '-') {
            removed_.push_back({std::string(text.substr(1)), cr});
            // The counters are unsigned, so a line beyond the announced count must not take them
            // below 0.
            if (old_left_ > 0) --old_left_;
            last_content_ = Side::Old;
            return;
        }
        if (!text.empty() && text[0] == '+') {
            added_.push_back({std::string(text.substr(1)), cr});
            if (new_left_ > 0) --new_left_;
            last_content_ = Side::New;
            return;
        }
        // Changes collected so far stand before this context line and must take their rows and
        // numbers first.
        flush();
        if (!in_hunk) rows_outside_hunk_ = true;
        // A line without the leading space, such as an empty one whose space was stripped, is kept
        // as it is.
        std::string_view body = starts_with(text, " ") ? text.substr(1) : text;
        SideBySideLine row;
        // The indexes advance before append_old and append_new run, which rely on that to
        // recognise the first line.
        row.left_index = old_index_++;
        row.right_index = new_index_++;
        row.left_text = std::string(body);
        row.right_text = row.left_text;
        row.old_line = old_line_++;
        row.new_line = new_line_++;
        row.kind = RowKind::Context;
        row.cr = cr;
        append_old(row.left_text);
        append_new(row.right_text);
        out_.rows.push_back(std::move(row));
        if (old_left_ > 0) --old_left_;
        if (new_left_ > 0) --new_left_;
        last_content_ = Side::Both;
    }

    void flush() {
        for (Pending& p : removed_) {
            SideBySideLine row;
            row.left_index = old_index_++;
            row.old_line = old_line_++;
            row.kind = RowKind::Removed;
            row.cr = p.cr;
            // Must precede the move on the next line, after which p.text no longer holds the line.
            append_old(p.text);
            row.left_text = std::move(p.text);
            out_.rows.push_back(std::move(row));
        }
        for (Pending& p : added_) {
            SideBySideLine row;
            row.right_index = new_index_++;
            row.new_line = new_line_++;
            row.kind = RowKind::Added;
            row.cr = p.cr;
            append_new(p.text);
            row.right_text = std::move(p.text);
            out_.rows.push_back(std::move(row));
        }
        removed_.clear();
        added_.clear();
    }

    void append_old(std::string_view text) {
        // The index has already advanced, so 1 means the first line, which gets no separator.
        // Breaks thus stand between lines, and none is written after the last.
        if (old_index_ > 1) out_.left_text += '\n';
        out_.left_text += text;
    }
    void append_new(std::string_view text) {
        if (new_index_ > 1) out_.right_text += '\n';
        out_.right_text += text;
    }

    ParsedSideBySideDiff& out_;
    std::vector<Pending> removed_;
    std::vector<Pending> added_;
    std::size_t old_index_ = 0;
    std::size_t new_index_ = 0;
    std::uint32_t old_line_ = 0;
    std::uint32_t new_line_ = 0;
    std::uint32_t old_left_ = 0;  // lines the current hunk's header still promises per side
    std::uint32_t new_left_ = 0;
    std::size_t hunks_ = 0;
    std::size_t sections_ = 0;
    HunkNumbers first_hunk_;
    Side last_content_ = Side::None;
    bool deleted_ = false;
    bool rows_outside_hunk_ = false;
};

}  // namespace

ParsedSideBySideDiff parse_side_by_side_diff(std::string_view diff_text, std::string_view path) {
    ParsedSideBySideDiff out;
    out.path = std::string(path);
    Parser parser(out);
    std::size_t pos = 0;
    // Input ending in a line break stops here and yields no extra empty line.
    while (pos < diff_text.size()) {
        std::size_t nl = diff_text.find('\n', pos);
        std::string_view line;
        bool cr = false;
        if (nl == std::string_view::npos) {
            line = diff_text.substr(pos);
            pos = diff_text.size();
        } else {
            line = diff_text.substr(pos, nl - pos);
            pos = nl + 1;
            // A carriage return is taken off only in front of a line break and remembered per row,
            // so new_side_file_text can restore it. On a last line without a break it stays part
            // of the text.
            if (line.ends_with('\r')) {
                line.remove_suffix(1);
                cr = true;
            }
        }
        parser.line(line, cr);
    }
    parser.finish();
    return out;
}

HunkNumbers parse_hunk_numbers_full(std::string_view line) {
    HunkNumbers numbers;
    std::size_t open = line.find("@@");
    std::string_view body = open == std::string_view::npos ? std::string_view{} : line.substr(open + 2);
    // Cuts off whatever follows the closing "@@", so that text there cannot be taken for a range.
    body = body.substr(0, body.find("@@"));
    std::array<std::string_view, 2> tokens{};
    std::size_t found = 0;
    for (std::size_t i = 0; i < body.size() && found < tokens.size();) {
        while (i < body.size() && is_space(body[i]))
            ++i;
        std::size_t start = i;
        while (i < body.size() && !is_space(body[i]))
            ++i;
        if (i > start) tokens[found++] = body.substr(start, i - start);
    }
    auto range_of = [](std::string_view token, char sign) {
        // A missing token or a wrong sign reads as "0", giving start 0 and count 1. "@@ -3,2 +5
        // @@" gives old (3, 2) and new (5, 1).
        return token.starts_with(sign) ? token.substr(1) : std::string_view("0");
    };
    std::tie(numbers.old_start, numbers.old_count) = read_range(range_of(tokens[0], '-'));
    std::tie(numbers.new_start, numbers.new_count) = read_range(range_of(tokens[1], '+'));
    return numbers;
}

std::optional<std::string_view> row_content(const std::vector<SideBySideLine>& rows, std::size_t index,
                                            bool editable) {
    if (index >= rows.size()) return std::nullopt;
    const SideBySideLine& row = rows[index];
    // Added rows have text only on the right. A context row holds both, and an editable view shows
    // the right one so that changes to it appear; removed rows have no new line and fall to the
    // left text.
    if (row.kind == RowKind::Added || (editable && row.new_line)) return std::string_view(row.right_text);
    return std::string_view(row.left_text);
}

bool is_editable_row(const std::vector<SideBySideLine>& rows, std::size_t index, bool editable) {
    return editable && index < rows.size() && rows[index].new_line.has_value();
}

std::vector<std::size_t> change_starts(const std::vector<SideBySideLine>& rows) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].kind == RowKind::Context) continue;
        // Only the first row of a run of changes counts, so context, removed, added, context,
        // added gives 1 and 4.
        if (i == 0 || rows[i - 1].kind == RowKind::Context) starts.push_back(i);
    }
    return starts;
}

std::string new_side_file_text(const std::vector<SideBySideLine>& rows, bool missing_final_newline) {
    std::string text;
    std::size_t last = rows.size();
    // The last row with a new side is looked up first, because removed rows may follow it and the
    // missing line break concerns this row.
    for (std::size_t i = rows.size(); i-- > 0;) {
        if (rows[i].new_line) {
            last = i;
            break;
        }
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const SideBySideLine& row = rows[i];
        if (!row.new_line) continue;
        text += row.right_text;
        if (row.cr) text += '\r';
        if (i != last || !missing_final_newline) text += '\n';
    }
    return text;
}

namespace {
bool is_char_start(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
}
}  // namespace

// In "aéb" column 2 is byte 3, as "é" takes two bytes. A column at or past the end gives the
// text's size.
std::size_t char_to_byte_idx(std::string_view text, std::size_t column) {
    std::size_t col = 0;
    for (std::size_t b = 0; b < text.size(); ++b) {
        if (!is_char_start(text[b])) continue;
        if (col == column) return b;
        ++col;
    }
    return text.size();
}

std::pair<std::size_t, std::size_t> char_cols_to_byte_range(std::string_view text, std::size_t start_column,
                                                            std::size_t end_column) {
    // Both ends come from one pass: columns 1 to 2 of "aéb" give bytes 1 to 3. A start past the
    // end becomes the text's size, leaving an empty range that find_matches discards.
    std::optional<std::size_t> start;
    std::size_t col = 0;
    for (std::size_t b = 0; b < text.size(); ++b) {
        if (!is_char_start(text[b])) continue;
        if (col == start_column) start = b;
        if (col == end_column) return {start.value_or(text.size()), b};
        ++col;
    }
    return {start.value_or(text.size()), text.size()};
}

std::size_t leading_space_tab_count(std::string_view text) {
    // Spaces and tabs are single bytes, so the result serves as a byte offset and a character
    // count alike.
    std::size_t n = 0;
    while (n < text.size() && (text[n] == ' ' || text[n] == '\t'))
        ++n;
    return n;
}

std::size_t trimmed_line_char_count(std::string_view text) {
    // Only trailing blanks are left out; leading ones count. "  é " gives 3, which is characters,
    // not bytes.
    std::size_t end = text.size();
    while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t'))
        --end;
    std::size_t count = 0;
    for (std::size_t b = 0; b < end; ++b)
        if (is_char_start(text[b])) ++count;
    return count;
}

}  // namespace quarn::app::ui::git::diff_view
