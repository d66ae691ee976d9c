#pragma once
// The highlight worker: one background thread ("quarn-highlight") that parses documents, re-parses them
// after edits and highlights windows of lines, fetching missing grammars first. The UI thread sends
// requests and drains the results of its own keys at paint time.
//
// Jobs that have not started coalesce per key, so a stalled worker holds at most one text per key: a
// newer Parse (or Adopt) replaces what is queued for the key, Edits merge (tree edits kept in order,
// the newest text kept), and only the latest window request of a key is queued.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/syntax/syntax_highlighter.hpp"
#include "app/text/file_document.hpp"
#include "core/records/session_id.hpp"

namespace quarn::app::syntax {

struct HighlightKey {
    core::SessionId session_id;
    std::string file_name;  // the document's path, or a name of the caller's (the diff panes)
    friend auto operator<=>(const HighlightKey&, const HighlightKey&) = default;
    friend bool operator==(const HighlightKey&, const HighlightKey&) = default;
};

struct WindowRequest {
    std::uint64_t version = 0;
    std::size_t first = 0;
    std::size_t end = 0;
    friend bool operator==(const WindowRequest&, const WindowRequest&) = default;
};

struct Parsed {};
struct ParserPending {};
struct Unavailable {};
using HighlightResultData = std::variant<Parsed, HighlightWindow, ParserPending, Unavailable>;

struct HighlightResult {
    HighlightKey key;
    HighlightResultData data;
    std::uint64_t version = 0;  // of the window request answered; 0 for other results
};

// A document is handed over as a copy, which shares its text: the worker reads it as it was when sent
// while the editor goes on changing its own.
void request_parse(const HighlightKey& key, std::string path, std::string_view text);
void request_parse(const HighlightKey& key, std::string path, text::FileDocument text);
// The Parsed result is followed by the window's spans without a further request.
void request_parse_with_initial_window(const HighlightKey& key, std::string path, std::string_view text,
                                       WindowRequest window);
void request_parse_with_initial_window(const HighlightKey& key, std::string path, text::FileDocument text,
                                       WindowRequest window);
// `text` is the document after the edits, which are applied to the key's tree in order.
void request_edit(const HighlightKey& key, std::string path, text::FileDocument text,
                  std::span<const text::EditRecord> edits);
// Hands a highlighter parsed on the UI thread to the worker, so that later edits re-parse incrementally.
void adopt_parsed(const HighlightKey& key, SyntaxHighlighter highlighter, text::FileDocument document);
void request_highlight_window(const HighlightKey& key, std::size_t first, std::size_t end,
                              std::uint64_t version);

// Every result available now for one of `keys`: new ones first, then those waiting in the unmatched
// buffer. Results of other keys wait in the buffer (the newest 64).
std::vector<HighlightResult> drain_highlight_results_for(std::span<const HighlightKey> keys);
// Returns drained results the caller does not consume to the unmatched buffer.
void buffer_highlight_results(std::vector<HighlightResult> results);

// Counts every result the worker has sent: a view that waits for one compares it at each loop turn and
// repaints (draining) when it moved.
std::uint64_t highlight_results_sent();

// Languages whose grammar and highlights query have made a highlighter on the worker.
bool is_known_good_language(std::string_view language);
void record_known_good_language(std::string_view language);

// Stops the worker and waits for it (jobs not started are dropped). At application shutdown.
void shutdown_highlight_worker();

// Test hooks: hold the worker before its next job, and count jobs waiting.
void pause_highlight_worker(bool paused);
std::size_t queued_highlight_jobs();

}  // namespace quarn::app::syntax
