/*
 * Keeps a document in step with its colouring, part of which arrives later from the worker.
 * set_content replaces the text, then either colours it at once, sends an edit of an already
 * parsed text or requests a full parse; handle_result takes the answers, and
 * ensure_highlight_cache asks for the lines about to be shown. Two generations advance together
 * with each new text: one is matched against worker answers, the other against cached spans, so
 * spans of an older text are not handed out.
 */
#include "app/ui/git/diff_view/diff_pane.hpp"

#include <algorithm>
#include <limits>

#include "app/syntax/languages.hpp"
#include "app/syntax/source_indent.hpp"
#include "app/syntax/syntax_highlighter.hpp"

namespace quarn::app::ui::git::diff_view {

namespace {

std::uint64_t next_generation(std::uint64_t g) {
    return g == std::numeric_limits<std::uint64_t>::max() ? 1 : g + 1;
}

bool is_char_start(char c) {
    // UTF-8 continuation bytes have the form 10xxxxxx; any other byte begins a character.
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
}

// The change from `before` to `after` as one replaced range, cut at character boundaries.
text::EditRecord edit_between(const text::FileDocument& before, std::string_view after) {
    const std::string_view old_text = before.text();
    std::size_t prefix = 0;
    const std::size_t limit = std::min(old_text.size(), after.size());
    while (prefix < limit && old_text[prefix] == after[prefix])
        ++prefix;
    // Characters can share their first bytes: "é" (C3 A9) and "è" (C3 A8) agree on one byte, so
    // the prefix steps back from 1 to 0.
    while (prefix > 0 && ((prefix < old_text.size() && !is_char_start(old_text[prefix])) ||
                          (prefix < after.size() && !is_char_start(after[prefix]))))
        --prefix;
    std::size_t suffix = 0;
    // The suffix may only use bytes the prefix left over. From "aa" to "aaa" the prefix is 2 and
    // the suffix 0, an insertion at byte 2; without the bound the two would overlap and the range
    // would end before it starts.
    while (suffix < old_text.size() - prefix && suffix < after.size() - prefix &&
           old_text[old_text.size() - 1 - suffix] == after[after.size() - 1 - suffix])
        ++suffix;
    text::EditRecord edit;
    edit.start_byte = prefix;
    edit.old_end_byte = old_text.size() - suffix;
    edit.new_end_byte = after.size() - suffix;
    // Both points are positions in the old text. The new end point needs the new document, so
    // set_content fills it in once that exists.
    edit.start_point = before.byte_to_point(edit.start_byte);
    edit.old_end_point = before.byte_to_point(edit.old_end_byte);
    return edit;
}

}  // namespace

void DiffPane::bump() {
    parse_generation_ = next_generation(parse_generation_);
    content_generation_ = next_generation(content_generation_);
}

void DiffPane::clear() {
    document_ = text::FileDocument();
    bump();
    // Without a key handle_result refuses every result, so answers still on their way cannot
    // colour the empty pane.
    key_.reset();
    has_highlighter_ = false;
    failed_ = false;
    pending_window_.reset();
    span_cache_.reset();
}

void DiffPane::set_content(const syntax::HighlightKey& key, std::string text, std::string_view path) {
    const bool same_key = key_ && *key_ == key;
    if (same_key && document_.text() == text) return;
    std::optional<text::EditRecord> edit;
    // Must run before document_ is replaced, as it compares against the old text. An edit is of
    // use only when a parse of that text has been reported; otherwise the whole text is sent
    // again.
    if (same_key && has_highlighter_) edit = edit_between(document_, text);
    if (!same_key) {
        span_cache_.reset();
        failed_ = false;
    }
    document_ = text::FileDocument(std::move(text));
    bump();
    // Stays false until the new text is parsed, which holds back window requests from
    // ensure_highlight_cache in the meantime.
    has_highlighter_ = false;
    pending_window_.reset();
    const std::size_t lines = document_.line_count();
    const std::size_t window_end = std::min(lines, kFirstWindowLines);

    if (!same_key) {
        const std::optional<std::string_view> language =
            syntax::detect_language_name_with_content(path, document_.text());
        if (language && syntax::is_known_good_language(*language) &&
            document_.text().size() <= syntax::kSyncParseLimit) {
            // Coloured before the first paint when that fits the UI thread's budget; the worker takes the
            // tree for later edits.
            const syntax::Deadline deadline = syntax::deadline_in(syntax::kUiThreadBudget);
            // Parsing and colouring the first window share one deadline. If either yields nothing,
            // control falls through to the worker requests below.
            if (auto highlighter = syntax::SyntaxHighlighter::create(path, document_.text(), deadline)) {
                // A document of at most one line gets an empty but present value, so it passes the
                // check below without spans being cached.
                auto first = lines > 1
                                 ? highlighter->highlight_window_within(document_, 0, window_end, deadline)
                                 : std::optional<std::vector<std::vector<syntax::StyledSpan>>>(std::in_place);
                if (first) {
                    if (lines > 1)
                        span_cache_ = SpanCache{content_generation_, 0, window_end, std::move(*first)};
                    has_highlighter_ = true;
                    key_ = key;
                    // Comes last because the highlighter is moved away here, after its window has
                    // been taken.
                    syntax::adopt_parsed(key, std::move(*highlighter), document_);
                    return;
                }
            }
        }
    }
    key_ = key;
    if (edit) {
        edit->new_end_point = document_.byte_to_point(edit->new_end_byte);
        syntax::request_edit(key, std::string(path), document_, std::span(&*edit, 1));
        return;
    }
    if (lines > 1) {
        // Recorded before sending, so that ensure_highlight_cache does not ask again for lines
        // already on their way.
        pending_window_ = syntax::WindowRequest{parse_generation_, 0, window_end};
        syntax::request_parse_with_initial_window(key, std::string(path), document_, *pending_window_);
    } else {
        syntax::request_parse(key, std::string(path), document_);
    }
}

bool DiffPane::handle_result(syntax::HighlightResult& result) {
    // False tells the caller that the result belongs elsewhere. A result for this key returns true
    // even when its window is too old to be used.
    if (!key_ || result.key != *key_) return false;
    if (auto* window = std::get_if<syntax::HighlightWindow>(&result.data)) {
        if (result.version == parse_generation_) {
            pending_window_.reset();
            span_cache_ = SpanCache{content_generation_, window->first_line, window->end_line,
                                    std::move(window->lines)};
        }
    } else if (std::holds_alternative<syntax::Parsed>(result.data)) {
        has_highlighter_ = true;
        failed_ = false;
        pending_window_.reset();
    } else if (std::holds_alternative<syntax::Unavailable>(result.data)) {
        failed_ = true;
        pending_window_.reset();
        span_cache_.reset();
    }
    return true;
}

void DiffPane::ensure_highlight_cache(std::size_t first, std::size_t last) {
    const std::size_t lines = document_.line_count();
    if (!key_ || !has_highlighter_ || failed_ || lines <= 1) return;
    const std::size_t want_first = first > kWindowMargin ? first - kWindowMargin : 0;
    const std::size_t want_end = std::min(lines, last + kWindowMargin + 1);
    if (span_cache_ && span_cache_->content_generation == content_generation_ &&
        span_cache_->first <= want_first && span_cache_->end >= want_end)
        return;
    if (pending_window_ && pending_window_->version == parse_generation_ &&
        pending_window_->first <= want_first && pending_window_->end >= want_end)
        return;
    // Replaces an earlier request that covers too little; the version lets handle_result drop the
    // answer if the text changes first.
    pending_window_ = syntax::WindowRequest{parse_generation_, want_first, want_end};
    syntax::request_highlight_window(*key_, want_first, want_end, parse_generation_);
}

const std::vector<syntax::StyledSpan>* DiffPane::spans_for_line(std::size_t line) const {
    if (!span_cache_ || span_cache_->content_generation != content_generation_) return nullptr;
    if (line < span_cache_->first || line >= span_cache_->end) return nullptr;
    const std::size_t i = line - span_cache_->first;
    // The list is checked as well as the range, in case fewer lines were delivered than the window
    // names.
    return i < span_cache_->lines.size() ? &span_cache_->lines[i] : nullptr;
}

}  // namespace quarn::app::ui::git::diff_view
