/*
 * Chooses the indentation for Enter from a fresh syntax tree of the document. It collects the
 * string and comment ranges that touch the caret's line, cuts them out of the text on both sides
 * of the caret, and gives the remaining code to enter_indent_from_parts. When the document is too
 * large, no grammar is at hand or the parse yields no tree, the plain-text heuristic answers
 * instead.
 */
#include "app/syntax/source_indent.hpp"

#include <tree_sitter/api.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/syntax/grammar_bundles.hpp"
#include "app/syntax/languages.hpp"
#include "app/syntax/syntax_highlighter.hpp"
#include "common/unicode_trim.hpp"

namespace quarn::app::syntax {

namespace {

using Range = std::pair<std::size_t, std::size_t>;

// Judged by part of the grammar's node name, so that string_literal and line_comment both count.
bool is_string_like(TSNode node) {
    const std::string_view kind = ts_node_type(node);
    return kind.find("string") != std::string_view::npos || kind.find("comment") != std::string_view::npos ||
           kind.find("heredoc") != std::string_view::npos;
}

// String-like nodes overlapping the line, each taken whole.
void collect(TSNode node, std::size_t line_start, std::size_t line_end, std::vector<Range>& out) {
    // An explicit stack: a deeply nested document must not exhaust the UI thread's stack.
    std::vector<TSNode> stack{node};
    while (!stack.empty()) {
        const TSNode n = stack.back();
        stack.pop_back();
        const std::size_t s = ts_node_start_byte(n);
        const std::size_t e = ts_node_end_byte(n);
        if (e <= line_start || s >= line_end) continue;
        // Its children are not visited: code nested inside a string is excluded with it.
        if (is_string_like(n)) {
            out.emplace_back(s, e);
            continue;
        }
        const std::uint32_t count = ts_node_child_count(n);
        for (std::uint32_t i = count; i > 0; --i)
            stack.push_back(ts_node_child(n, i - 1));
    }
}

// `s` without the characters that overlap an excluded range; `base` is the document offset of s[0].
std::string code_slice(std::string_view s, const std::vector<Range>& ranges, std::size_t base) {
    // With base 100 and the range 102..105, the text a "{" { loses its quoted part, so only the
    // last brace is left to count.
    if (ranges.empty()) return std::string(s);
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const std::size_t at = base + i;
        const bool excluded = std::any_of(ranges.begin(), ranges.end(),
                                          [at](const Range& r) { return at >= r.first && at < r.second; });
        if (!excluded) out.push_back(s[i]);
    }
    return out;
}

std::string_view leading_whitespace(std::string_view s) {
    std::size_t n = 0;
    while (n < s.size() && (s[n] == ' ' || s[n] == '\t'))
        ++n;
    return s.substr(0, n);
}

bool starts_with_closer(std::string_view s) {
    s = common::trim_ascii_whitespace(s);
    return !s.empty() && (s.front() == '}' || s.front() == ')' || s.front() == ']');
}

struct TreeDeleter {
    void operator()(TSTree* t) const { ts_tree_delete(t); }
};

}  // namespace

text::EnterIndent enter_indent_for_source(std::string_view path, std::string_view document_text,
                                          std::size_t caret_byte, std::size_t line_start,
                                          std::size_t line_end, std::string_view line_text,
                                          std::size_t caret_col_byte, std::size_t tab_width) {
    const auto fallback = [&] { return text::enter_indent_heuristic(line_text, caret_col_byte, tab_width); };
    if (document_text.size() > kSyncParseLimit) return fallback();
    const auto language = detect_language_name_with_content(path, document_text);
    if (!language || !GrammarBundles::instance().is_downloaded(bundle_name(*language))) return fallback();
    const TSLanguage* grammar = grammar_for_language(*language);
    if (!grammar) return fallback();
    // Enter is answered on the UI thread: a parse past the budget answers with the heuristic.
    std::unique_ptr<TSTree, TreeDeleter> tree(
        parse_within(grammar, document_text, nullptr, deadline_in(kUiThreadBudget)));
    if (!tree) return fallback();

    const TSNode root = ts_tree_root_node(tree.get());
    std::vector<Range> ranges;
    collect(root, line_start, line_end, ranges);

    const std::size_t col = std::min(caret_col_byte, line_text.size());
    bool in_code = true;
    // The byte before the caret decides. With the caret at the end of a comment at 0..4, byte 3
    // lies in the comment, although the range test below, which leaves out both ends, would call
    // offset 4 code.
    if (caret_byte > 0) {
        const auto before = static_cast<std::uint32_t>(caret_byte - 1);
        const TSNode smallest = ts_node_descendant_for_byte_range(root, before, before + 1);
        if (!ts_node_is_null(smallest) && is_string_like(smallest)) in_code = false;
    }
    // Catches a caret inside a string whose smallest node has some other kind, such as an
    // expression nested in it.
    if (in_code) {
        in_code = std::none_of(ranges.begin(), ranges.end(), [caret_byte](const Range& r) {
            return caret_byte > r.first && caret_byte < r.second;
        });
    }
    const std::string before = code_slice(line_text.substr(0, col), ranges, line_start);
    const std::string after = code_slice(line_text.substr(col), ranges, line_start + col);
    const std::string_view raw_before = line_text.substr(0, col);
    // Only the indentation left of the caret is copied: with four leading spaces and the caret at
    // column 2, two. At column 0 all four are taken.
    const std::string_view ws =
        raw_before.empty() ? leading_whitespace(line_text) : leading_whitespace(raw_before);
    // No code stands before the caret, so the indentation is repeated unless a closing bracket
    // follows; that case needs enter_indent_from_parts.
    if (common::trim_ascii_whitespace(before).empty()) {
        if (!(col > 0 && in_code && starts_with_closer(after)))
            return text::EnterIndent{std::string(ws), std::nullopt};
    } else if (!in_code) {
        // Within a string or comment the brackets to its left do not change the indentation.
        return text::EnterIndent{std::string(ws), std::nullopt};
    }
    return text::enter_indent_from_parts(before, after, ws, tab_width);
}

}  // namespace quarn::app::syntax
