#pragma once
// One document's syntax tree with its language's compiled queries, answering which styles cover which
// bytes of a window of lines. Ranges written in another language (the injections query) are coloured
// with that language's grammar. A highlighter belongs to one thread at a time; the query cache is
// shared by all.
//
// Parsing and querying take time that grows with the text, and some texts (deep nesting) make it grow
// much faster than their size: every such call takes a deadline, past which it gives up.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/syntax/query_predicates.hpp"
#include "app/text/file_document.hpp"
#include "app/widgets/theme/highlight_style.hpp"

struct TSLanguage;
struct TSQuery;
struct TSTree;
struct TSInputEdit;

namespace quarn::app::syntax {

// Bytes from the start of its line; never crosses the line end nor covers the terminator.
struct StyledSpan {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    widgets::HighlightStyle style = widgets::HighlightStyle::Plain;
    friend bool operator==(const StyledSpan&, const StyledSpan&) = default;
};

// Lines first .. end (exclusive), one span list per line, sorted by start and without overlaps.
struct HighlightWindow {
    std::size_t first_line = 0;
    std::size_t end_line = 0;
    std::vector<std::vector<StyledSpan>> lines;
};

// A compiled query with its predicates and the style of each capture.
struct CompiledQuery {
    CompiledQuery(TSQuery* query, std::string_view what);
    ~CompiledQuery();
    CompiledQuery(const CompiledQuery&) = delete;
    CompiledQuery& operator=(const CompiledQuery&) = delete;

    TSQuery* query;
    QueryPredicates predicates;
    std::vector<widgets::HighlightStyle> styles;  // by capture index
    std::optional<std::uint32_t> language_capture;
    std::optional<std::uint32_t> content_capture;
};
using SharedQuery = std::shared_ptr<const CompiledQuery>;

// Through the process-wide cache ("<language>/highlights"); only queries that compiled are kept.
SharedQuery cached_highlights_query(const TSLanguage* grammar, std::string_view language);
SharedQuery cached_injections_query(const TSLanguage* grammar, std::string_view language);

// The grammar of a language name, from the grammar bundles (after the bundle alias).
const TSLanguage* grammar_for_language(std::string_view language);

// The language of an injection as a highlight grammar name ("text/javascript" is "javascript");
// nothing for names outside the list.
std::optional<std::string_view> normalize_injection_language(std::string_view name);

// detect_language_name_with_content for a document, which reads only its first line that is not blank.
std::optional<std::string_view> detect_language_for_document(std::string_view path,
                                                             const text::FileDocument& document);

// When a parse or a window of colours gives up; none: never.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;
inline Deadline deadline_in(std::chrono::steady_clock::duration budget) {
    return std::chrono::steady_clock::now() + budget;
}

// What the UI thread may spend on colours before the first paint (parse and first window together);
// past it the document goes to the worker.
inline constexpr std::chrono::milliseconds kUiThreadBudget{8};

// `text` parsed with `grammar` (against `old`, already edited, when given); null when the parse fails or
// passes `deadline`.
TSTree* parse_within(const TSLanguage* grammar, std::string_view text, const TSTree* old, Deadline deadline);

class SyntaxHighlighter {
public:
    // Nothing when no language is detected, the grammar or highlights query is missing, or the parse
    // fails or passes `deadline`.
    static std::optional<SyntaxHighlighter> create(std::string_view path, std::string_view text,
                                                   Deadline deadline = std::nullopt);
    // The same, read from the document's chunks without joining them.
    static std::optional<SyntaxHighlighter> create(std::string_view path, const text::FileDocument& document,
                                                   Deadline deadline = std::nullopt);

    SyntaxHighlighter(SyntaxHighlighter&&) noexcept;
    SyntaxHighlighter& operator=(SyntaxHighlighter&&) noexcept;
    ~SyntaxHighlighter();

    const std::string& language() const { return language_; }
    const TSTree* tree() const { return tree_; }
    const TSLanguage* grammar() const { return grammar_; }

    // `document` is the text the tree was parsed from.
    std::vector<std::vector<StyledSpan>> highlight_window(const text::FileDocument& document,
                                                          std::size_t first, std::size_t end) const;
    // The same, or nothing when it passes `deadline`.
    std::optional<std::vector<std::vector<StyledSpan>>> highlight_window_within(
        const text::FileDocument& document, std::size_t first, std::size_t end, Deadline deadline) const;

    // Incremental re-parse: the edits are applied to the tree in order, then `document` (the text after
    // the last of them) is parsed against it. False when the parse fails or passes `deadline` (the tree
    // is then the edited old one).
    bool reparse_after_edits(std::span<const TSInputEdit> edits, const text::FileDocument& document,
                             Deadline deadline = std::nullopt);

private:
    SyntaxHighlighter() = default;
    static std::optional<SyntaxHighlighter> create(std::string_view path, std::string_view text,
                                                   const text::FileDocument* document, Deadline deadline);

    std::string language_;
    const TSLanguage* grammar_ = nullptr;
    TSTree* tree_ = nullptr;
    SharedQuery highlights_;
    SharedQuery injections_;
};

// Adds the spans of one tree (parsed from the document's text at byte `offset`) inside the window
// [window_start, window_end) to `lines`, the span lists of lines first .. first + lines.size(). False
// when it stopped at `deadline`.
bool highlight_tree_into(const text::FileDocument& document, const TSTree* tree, const CompiledQuery& query,
                         std::size_t offset, std::size_t window_start, std::size_t window_end,
                         std::vector<std::vector<StyledSpan>>& lines, std::size_t first,
                         Deadline deadline = std::nullopt);

}  // namespace quarn::app::syntax
