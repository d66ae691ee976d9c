#pragma once
// One side of the diff as a document of its own, coloured by the shared highlight worker: the pane
// parses it (small files of a known language at once, the rest on the worker), sends edits of the new
// side incrementally and keeps the styled spans of the lines around the visible rows.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/syntax/highlight_worker.hpp"
#include "app/text/file_document.hpp"

namespace quarn::app::ui::git::diff_view {

class DiffPane {
public:
    // Lines highlighted with the first parse, and the margin around the visible lines.
    static constexpr std::size_t kFirstWindowLines = 201;
    static constexpr std::size_t kWindowMargin = 30;

    void clear();
    // Shows `text` under `key`; `path` selects the language.
    void set_content(const syntax::HighlightKey& key, std::string text, std::string_view path);
    // Takes a result addressed to this pane's key.
    bool handle_result(syntax::HighlightResult& result);
    // Asks for the spans of lines first .. last (exclusive) with a margin, unless a covering window is
    // cached or asked for.
    void ensure_highlight_cache(std::size_t first, std::size_t last);
    // The cached spans of a line of the current text, or null.
    const std::vector<syntax::StyledSpan>* spans_for_line(std::size_t line) const;

    const std::optional<syntax::HighlightKey>& highlight_key() const { return key_; }
    const text::FileDocument& document() const { return document_; }
    bool has_highlighter() const { return has_highlighter_; }
    bool failed() const { return failed_; }
    std::uint64_t parse_generation() const { return parse_generation_; }
    const std::optional<syntax::WindowRequest>& pending_window() const { return pending_window_; }

private:
    struct SpanCache {
        std::uint64_t content_generation = 0;
        std::size_t first = 0;
        std::size_t end = 0;
        std::vector<std::vector<syntax::StyledSpan>> lines;
    };
    void bump();

    std::optional<syntax::HighlightKey> key_;
    text::FileDocument document_;
    std::uint64_t parse_generation_ = 0;
    std::uint64_t content_generation_ = 0;
    std::optional<syntax::WindowRequest> pending_window_;  // version = parse generation, [first, end)
    std::optional<SpanCache> span_cache_;
    bool has_highlighter_ = false;
    bool failed_ = false;
};

}  // namespace quarn::app::ui::git::diff_view
