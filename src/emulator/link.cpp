/*
 * Finds the link under a terminal cell and returns its target with the cells it covers. link_at
 * first tries explicit_link, which follows the link id stored on the cell. Failing that, it
 * flattens the soft-wrapped rows around the line into one LinkChar array and has find_url_around
 * search that for a scheme. Positions in the array are indices, not columns, so each LinkChar
 * carries its own line and column for the way back.
 */
#include "emulator/link.hpp"

#include <array>
#include <string_view>

#include "emulator/terminal.hpp"

namespace quarn::emulator {

namespace {

// Entries must be lower case, since scheme_at folds only the text. None is a prefix of another, so
// at most one matches at a position and their order does not matter.
constexpr std::array<std::string_view, 15> kSchemes = {
    "https://", "http://",   "ftp://",    "file://", "ssh://", "git://",  "sftp://", "ipfs://",
    "ipns://",  "gemini://", "gopher://", "mailto:", "tel:",   "magnet:", "news:",
};

bool ascii_alnum(char32_t c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char32_t ascii_lower(char32_t c) {
    return c >= 'A' && c <= 'Z' ? c + 32 : c;
}

// These ranges end an address, so one followed by Chinese, Japanese or Korean text without a space
// does not swallow that text.
bool east_asian(char32_t c) {
    return (c >= 0x3000 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
           (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF00 && c <= 0xFFEF) ||
           (c >= 0x20000 && c <= 0x2FA1F);
}

bool unicode_space(char32_t c) {
    return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
           c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool allowed_in_url(char32_t c) {
    if (ascii_alnum(c)) return true;
    // Quotes, angle brackets, braces and the space are absent from the list and so end an address.
    if (c < 0x80)
        return std::string_view("-._~:/?#[]@!$&*+,;=%()").find(static_cast<char>(c)) !=
               std::string_view::npos;
    if (c <= 0x9F) return false;  // C1 controls
    return !unicode_space(c) && !east_asian(c);
}

bool scheme_at(std::span<const LinkChar> chars, std::size_t i, std::string_view scheme) {
    // Needs i <= chars.size(), or the unsigned subtraction wraps; the loop in find_url_around
    // ensures it.
    if (chars.size() - i < scheme.size()) return false;
    for (std::size_t k = 0; k < scheme.size(); ++k)
        if (ascii_lower(chars[i + k].ch) != static_cast<char32_t>(scheme[k])) return false;
    return true;
}

// Drops trailing punctuation and closing parentheses that open nowhere in the link.
std::size_t trim_end(std::span<const LinkChar> chars, std::size_t begin, std::size_t end) {
    while (end > begin) {
        const char32_t last = chars[end - 1].ch;
        if (last == '.' || last == ',' || last == ';' || last == ':' || last == '!' || last == '?') {
            --end;
            continue;
        }
        if (last == ')') {
            long open = 0;
            for (std::size_t k = begin; k + 1 < end; ++k) {
                if (chars[k].ch == '(')
                    ++open;
                else if (chars[k].ch == ')')
                    --open;
            }
            if (open <= 0) {
                --end;
                continue;
            }
        }
        break;
    }
    return end;
}

}  // namespace

std::optional<std::pair<std::size_t, std::size_t>> find_url_around(std::span<const LinkChar> chars,
                                                                   std::size_t pointer) {
    for (std::size_t i = 0; i < chars.size() && i <= pointer; ++i) {
        if (i > 0 && ascii_alnum(chars[i - 1].ch)) continue;
        for (auto scheme : kSchemes) {
            if (!scheme_at(chars, i, scheme)) continue;
            std::size_t end = i + scheme.size();
            while (end < chars.size() && allowed_in_url(chars[end].ch))
                ++end;
            end = trim_end(chars, i, end);
            if (end - i > scheme.size() && pointer >= i && pointer < end) return std::pair{i, end};
            break;
        }
    }
    return std::nullopt;
}

namespace {

// Gathers the unbroken run of cells sharing the id around col, extended over soft wraps in both
// directions. Cells with the same id beyond a gap are left out. The caller must ensure col <
// row.size().
std::optional<TerminalLink> explicit_link(const Terminal& t, std::size_t line, std::size_t col,
                                          const std::vector<Cell>& row) {
    const std::uint32_t id = row[col].link;
    if (id == 0) return std::nullopt;
    auto target = t.link_uri(id);
    if (!target) return std::nullopt;
    TerminalLink link{target, {}};
    auto add_run = [&](std::size_t l, const std::vector<Cell>& cells, std::size_t from, std::size_t to) {
        for (std::size_t c = from; c < to; ++c) {
            // The wide character before a continuation cell already covers it through its width.
            if (cells[c].is_continuation()) continue;
            link.cells.push_back(LinkChar{cells[c].ch, l, c, std::max(1, cells[c].display_width())});
        }
    };
    std::size_t start = col, end = col + 1;
    while (start > 0 && row[start - 1].link == id)
        --start;
    while (end < row.size() && row[end].link == id)
        ++end;
    std::vector<Cell> cells;
    // Preceding rows that wrap into this one add their trailing run, while the runs touch.
    std::vector<std::pair<std::size_t, std::vector<Cell>>> before;
    bool reaches_start = start == 0;
    for (std::size_t l = line; reaches_start && l > 0 && t.line_wrapped(l - 1); --l) {
        if (!t.read_line(l - 1, cells) || cells.empty() || cells.back().link != id) break;
        before.emplace_back(l - 1, cells);
        // Going further up makes sense only if the link fills this row from its first cell.
        reaches_start = cells.front().link == id;
    }
    // Rows were collected from the bottom up, so walking them backwards restores reading order.
    for (auto it = before.rbegin(); it != before.rend(); ++it) {
        std::size_t from = it->second.size();
        while (from > 0 && it->second[from - 1].link == id)
            --from;
        add_run(it->first, it->second, from, it->second.size());
    }
    add_run(line, row, start, end);
    // Following rows joined by soft wrap add their leading run.
    bool reaches_end = end == row.size();
    for (std::size_t l = line; reaches_end && t.line_wrapped(l) && l + 1 < t.line_count(); ++l) {
        if (!t.read_line(l + 1, cells) || cells.empty() || cells.front().link != id) break;
        std::size_t to = 0;
        while (to < cells.size() && cells[to].link == id)
            ++to;
        add_run(l + 1, cells, 0, to);
        reaches_end = to == cells.size();
    }
    return link;
}

}  // namespace

std::optional<TerminalLink> link_at(const Terminal& t, std::size_t line, std::size_t col) {
    std::vector<Cell> row;
    if (!t.read_line(line, row) || col >= row.size()) return std::nullopt;
    if (auto link = explicit_link(t, line, col, row)) return link;

    // The logical line around `line`.
    std::size_t first = line;
    while (first > 0 && t.line_wrapped(first - 1))
        --first;
    std::size_t last = line;
    while (t.line_wrapped(last) && last + 1 < t.line_count())
        ++last;
    std::vector<LinkChar> chars;
    std::optional<std::size_t> pointer;
    std::vector<Cell> cells;
    for (std::size_t l = first; l <= last; ++l) {
        if (!t.read_line(l, cells)) break;
        for (std::size_t c = 0; c < cells.size(); ++c) {
            if (cells[c].is_continuation()) continue;
            const int width = std::max(1, cells[c].display_width());
            // Pointing at either half of a wide character selects it: at c = 4 with width 2, col 4
            // and col 5 both match. The index is taken before the push, so it is that of the
            // character added next.
            if (l == line && col >= c && col < c + static_cast<std::size_t>(width)) pointer = chars.size();
            chars.push_back(LinkChar{cells[c].ch, l, c, width});
        }
    }
    if (!pointer) return std::nullopt;
    auto found = find_url_around(chars, *pointer);
    if (!found) return std::nullopt;
    TerminalLink link;
    std::string target;
    for (std::size_t i = found->first; i < found->second; ++i) {
        t.append_char(target, chars[i].ch);
        link.cells.push_back(chars[i]);
    }
    link.target = std::make_shared<const std::string>(std::move(target));
    return link;
}

}  // namespace quarn::emulator
