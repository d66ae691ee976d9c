/*
 * Works out the whitespace for the line that Enter opens, from the text on either side of the
 * caret. The heuristic entry cuts the line at the caret, picks the indentation to start from and
 * passes both halves to the bracket rules. Those decide on one level more, one level less or none,
 * and shift_whitespace turns that into tabs or spaces. No state is kept between calls.
 */
#include "app/text/auto_indent.hpp"

#include <algorithm>

namespace quarn::app::text {

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim_end(std::string_view s) {
    while (!s.empty() && is_blank(s.back()))
        s.remove_suffix(1);
    return s;
}

std::string_view trim_start(std::string_view s) {
    while (!s.empty() && is_blank(s.front()))
        s.remove_prefix(1);
    return s;
}

std::string_view leading_whitespace(std::string_view s) {
    std::size_t n = 0;
    while (n < s.size() && (s[n] == ' ' || s[n] == '\t'))
        ++n;
    return s.substr(0, n);
}

int net_brackets(std::string_view s) {
    int n = 0;
    for (const char c : s) {
        if (c == '(' || c == '[' || c == '{') ++n;
        if (c == ')' || c == ']' || c == '}') --n;
    }
    return n;
}

bool ends_with_opener(std::string_view s) {
    s = trim_end(s);
    if (s.empty()) return false;
    const char last = s.back();
    if (last == '{' || last == '(' || last == '[' || last == ':') return true;
    if (last == '>') return !s.ends_with("/>") && !s.ends_with("-->");
    return false;
}

bool starts_with_closer(std::string_view s) {
    s = trim_start(s);
    return !s.empty() && (s.front() == '}' || s.front() == ')' || s.front() == ']');
}

// Only the sign of `delta` counts: the result moves by one level at most. Indentation made purely
// of tabs gains or loses one tab; otherwise the result is spaces, stopping at zero, so 2 spaces
// less a width of 4 give none.
std::string shift_whitespace(std::string_view ws, int delta, std::size_t tab_width) {
    if (delta == 0) return std::string(ws);
    const std::size_t unit = std::max<std::size_t>(tab_width, 1);
    if (!ws.empty() && std::all_of(ws.begin(), ws.end(), [](char c) { return c == '\t'; })) {
        const std::size_t n = delta > 0 ? ws.size() + 1 : ws.size() - 1;
        return std::string(n, '\t');
    }
    const std::size_t spaces = static_cast<std::size_t>(std::count(ws.begin(), ws.end(), ' '));
    const std::size_t n = delta > 0 ? spaces + unit : (spaces > unit ? spaces - unit : 0);
    return std::string(n, ' ');
}

}  // namespace

EnterIndent enter_indent_heuristic(std::string_view line, std::size_t split, std::size_t tab_width) {
    split = std::min(split, line.size());
    const std::string_view before = line.substr(0, split);
    const std::string_view after = line.substr(split);
    const std::string_view ws = before.empty() ? leading_whitespace(line) : leading_whitespace(before);
    // With only blanks before the caret the indentation is copied, unless a closer follows: Enter
    // in front of an indented `}` moves it one level out.
    if (!trim_start(before).empty() || (split > 0 && starts_with_closer(after))) {
        return enter_indent_from_parts(before, after, ws, tab_width);
    }
    return EnterIndent{std::string(ws), std::nullopt};
}

EnterIndent enter_indent_from_parts(std::string_view before, std::string_view after, std::string_view ws,
                                    std::size_t tab_width) {
    // The count catches an opener left open earlier, as in `f(a,`; the ending catches `} else {`,
    // whose brackets cancel out.
    const bool opener = net_brackets(before) >= 1 || ends_with_opener(before);
    const bool closer = starts_with_closer(after);
    EnterIndent out{shift_whitespace(ws, opener ? 1 : (closer ? -1 : 0), tab_width), std::nullopt};
    if (opener && closer) out.closing = std::string(ws);
    return out;
}

}  // namespace quarn::app::text
