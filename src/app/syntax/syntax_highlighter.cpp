/*
 * Parses documents with tree-sitter and turns query captures into styled spans per line. create()
 * detects the language, fetches the grammar and its compiled queries, and parses;
 * reparse_after_edits() then keeps the tree in step with the text. highlight_window_within() runs
 * the highlights query over the asked lines, parses the embedded regions found by the injections
 * query and highlights them the same way, and finally removes overlaps. Compiled queries are
 * shared between highlighters through a mutex-guarded cache. A passed deadline ends the work with
 * a null, false or empty optional result.
 */
#include "app/syntax/syntax_highlighter.hpp"

#include <spdlog/spdlog.h>
#include <tree_sitter/api.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "app/syntax/grammar_bundles.hpp"
#include "app/syntax/languages.hpp"
#include "app/syntax/queries.hpp"

namespace quarn::app::syntax {

namespace {

struct ParserDeleter {
    void operator()(TSParser* p) const { ts_parser_delete(p); }
};
struct CursorDeleter {
    void operator()(TSQueryCursor* c) const { ts_query_cursor_delete(c); }
};
struct TreeDeleter {
    void operator()(TSTree* t) const { ts_tree_delete(t); }
};
using ParserPtr = std::unique_ptr<TSParser, ParserDeleter>;
using CursorPtr = std::unique_ptr<TSQueryCursor, CursorDeleter>;
using TreePtr = std::unique_ptr<TSTree, TreeDeleter>;

std::mutex& cache_mutex() {
    static std::mutex m;
    return m;
}
std::map<std::string, SharedQuery, std::less<>>& cache() {
    static std::map<std::string, SharedQuery, std::less<>> c;
    return c;
}

// Only a compiled query is stored. A missing query text, a missing grammar or a compile error
// returns null without an entry, so the next call tries again.
SharedQuery cached_query(const TSLanguage* grammar, std::string_view language, bool highlights) {
    const std::string key = std::string(language) + (highlights ? "/highlights" : "/injections");
    {
        std::lock_guard lock(cache_mutex());
        if (const auto it = cache().find(key); it != cache().end()) return it->second;
    }
    // Compiled outside the lock: two threads missing at once both compile; the later insert wins.
    const auto text = highlights ? load_highlights_query(language) : load_injections_query(language);
    if (!text || !grammar) return nullptr;
    std::uint32_t error_offset = 0;
    TSQueryError error = TSQueryErrorNone;
    TSQuery* query =
        ts_query_new(grammar, text->data(), static_cast<std::uint32_t>(text->size()), &error_offset, &error);
    if (!query) {
        spdlog::warn("[syntax] query {} does not compile (error {} at byte {})", key, static_cast<int>(error),
                     error_offset);
        return nullptr;
    }
    // Takes over the raw query; it is freed with the last SharedQuery that refers to it, in the
    // cache or in a highlighter.
    auto compiled = std::make_shared<const CompiledQuery>(query, key);
    std::lock_guard lock(cache_mutex());
    cache()[key] = compiled;
    return compiled;
}

struct StringInput {
    std::string_view text;
};

const char* read_string(void* payload, std::uint32_t byte, TSPoint, std::uint32_t* read) {
    const std::string_view text = static_cast<StringInput*>(payload)->text;
    if (byte >= text.size()) {
        *read = 0;
        return "";
    }
    *read = static_cast<std::uint32_t>(text.size() - byte);
    return text.data() + byte;
}

// A document read chunk by chunk: the parser never needs the text in one piece.
const char* read_document(void* payload, std::uint32_t byte, TSPoint, std::uint32_t* read) {
    const auto* doc = static_cast<const text::FileDocument*>(payload);
    if (byte >= doc->size()) {
        *read = 0;
        return "";
    }
    // The chunk may begin before the byte asked for. With a chunk of 50 bytes at 100 and byte at
    // 120, 30 bytes are reported and the pointer starts 20 into the chunk.
    const text::TextRope::Chunk c = doc->rope().chunk_at(byte);
    *read = static_cast<std::uint32_t>(c.start + c.text.size() - byte);
    return c.text.data() + (byte - c.start);
}

// The parser and the query cursor ask now and then whether to stop.
struct Watch {
    std::chrono::steady_clock::time_point deadline;
    // Stays true once set, so that the caller can tell a cancelled run from a finished one after
    // the loop ends.
    bool passed = false;
};

bool parse_progress(TSParseState* state) {
    auto* watch = static_cast<Watch*>(state->payload);
    watch->passed = watch->passed || std::chrono::steady_clock::now() >= watch->deadline;
    return watch->passed;
}

bool query_progress(TSQueryCursorState* state) {
    auto* watch = static_cast<Watch*>(state->payload);
    watch->passed = watch->passed || std::chrono::steady_clock::now() >= watch->deadline;
    return watch->passed;
}

TreePtr parse(const TSLanguage* grammar, std::string_view text, const TSTree* old, Deadline deadline = {}) {
    return TreePtr(parse_within(grammar, text, old, deadline));
}

TreePtr parse(const TSLanguage* grammar, const text::FileDocument& doc, const TSTree* old,
              Deadline deadline) {
    ParserPtr parser(ts_parser_new());
    if (!parser || !ts_parser_set_language(parser.get(), grammar)) return nullptr;
    const TSInput input{const_cast<text::FileDocument*>(&doc), read_document, TSInputEncodingUTF8, nullptr};
    if (!deadline) return TreePtr(ts_parser_parse(parser.get(), old, input));
    if (std::chrono::steady_clock::now() >= *deadline) return nullptr;
    Watch watch{*deadline};
    TSParseOptions options{&watch, parse_progress};
    return TreePtr(ts_parser_parse_with_options(parser.get(), old, input, options));
}

// What language detection reads of a document: its first line that is not blank.
std::string first_content_line(const text::FileDocument& doc) {
    // Stops at the first line with content; a document of blank lines gives an empty string, which
    // leaves detection with the path alone.
    for (std::size_t l = 0; l < doc.line_count(); ++l) {
        const std::string_view t = doc.line_text(l);
        if (t.find_first_not_of(" \t\r\v\f") != std::string_view::npos) return std::string(t);
    }
    return {};
}

// The text of nodes for the predicates: a view into the document, or a copy when a node spans chunks
// (kept until the match is judged; a deque, so that a new copy leaves the views of the others valid).
struct NodeTexts {
    const text::FileDocument& doc;
    // Where the tree's byte 0 lies in the document. For an injected tree at 500, a node at 3..8 is
    // read from 503..508.
    std::size_t offset;
    std::deque<std::string> scratch;
    // Strings handed out for the current match. Setting it to 0 reuses them for the next, which
    // ends the views given out before.
    std::size_t used = 0;
    std::string_view operator()(std::size_t start, std::size_t end) {
        if (used == scratch.size()) scratch.emplace_back();
        return doc.view(offset + start, offset + end, scratch[used++]);
    }
};

std::string_view capture_name(const TSQuery* query, std::uint32_t id) {
    std::uint32_t len = 0;
    const char* s = ts_query_capture_name_for_id(query, id, &len);
    return {s, len};
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Outermost capture wins: sorted by start, longer first, then each span keeps only what lies past the
// spans before it. Of captures of one range the last one added wins: the grammars' queries list the
// general patterns ("(identifier) @variable") before the specific ones that refine them.
void sweep(std::vector<StyledSpan>& spans) {
    // Indexes are sorted, not spans, because the index records the order of adding and breaks
    // ties: the later of two equal ranges comes first. With 0..10 A, 2..5 B and 0..10 C added in
    // that order, the sorted order is C, A, B and only C remains.
    std::vector<std::size_t> order(spans.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(), [&spans](std::size_t x, std::size_t y) {
        const StyledSpan& a = spans[x];
        const StyledSpan& b = spans[y];
        if (a.start != b.start) return a.start < b.start;
        if (a.end != b.end) return a.end > b.end;
        return x > y;
    });
    std::vector<StyledSpan> out;
    out.reserve(spans.size());
    // End of the last span kept; nothing before it is given out again. 0..4 followed by 2..8
    // leaves 0..4 and 4..8.
    std::uint32_t mark = 0;
    for (const std::size_t i : order) {
        StyledSpan s = spans[i];
        if (s.end <= mark) continue;
        s.start = std::max(s.start, mark);
        if (s.start >= s.end) continue;
        mark = s.end;
        out.push_back(s);
    }
    spans = std::move(out);
}

}  // namespace

// The caller owns the returned tree. Null stands for a grammar that could not be set as well as
// for a passed deadline, so a caller that must tell them apart looks at the clock itself.
TSTree* parse_within(const TSLanguage* grammar, std::string_view text, const TSTree* old, Deadline deadline) {
    ParserPtr parser(ts_parser_new());
    if (!parser || !ts_parser_set_language(parser.get(), grammar)) return nullptr;
    if (!deadline)
        return ts_parser_parse_string(parser.get(), old, text.data(),
                                      static_cast<std::uint32_t>(text.size()));
    if (std::chrono::steady_clock::now() >= *deadline) return nullptr;
    StringInput input{text};
    Watch watch{*deadline};
    TSParseOptions options{&watch, parse_progress};
    return ts_parser_parse_with_options(parser.get(), old,
                                        TSInput{&input, read_string, TSInputEncodingUTF8, nullptr}, options);
}

// Owns q from here on. Capture names are resolved once, into styles indexed by capture id; the two
// injection captures stay unset in a query that does not name them.
CompiledQuery::CompiledQuery(TSQuery* q, std::string_view what) : query(q), predicates(q, what) {
    const std::uint32_t count = ts_query_capture_count(q);
    styles.resize(count, widgets::HighlightStyle::Plain);
    for (std::uint32_t i = 0; i < count; ++i) {
        const auto name = capture_name(q, i);
        styles[i] = widgets::highlight_style_from_capture_name(name);
        if (name == "injection.language") language_capture = i;
        if (name == "injection.content") content_capture = i;
    }
}

CompiledQuery::~CompiledQuery() {
    ts_query_delete(query);
}

SharedQuery cached_highlights_query(const TSLanguage* grammar, std::string_view language) {
    return cached_query(grammar, language, true);
}

SharedQuery cached_injections_query(const TSLanguage* grammar, std::string_view language) {
    return cached_query(grammar, language, false);
}

const TSLanguage* grammar_for_language(std::string_view language) {
    auto grammar = GrammarBundles::instance().grammar(bundle_name(language));
    return grammar ? *grammar : nullptr;
}

// The results are string literals and outlive raw. JS becomes js and then javascript; a name not
// listed gives nullopt, and the embedded region then keeps the host language's highlighting.
std::optional<std::string_view> normalize_injection_language(std::string_view raw) {
    const std::string n = ascii_lower(raw);
    const auto any = [&n](std::initializer_list<std::string_view> names) {
        return std::find(names.begin(), names.end(), n) != names.end();
    };
    if (any({"application/javascript", "application/x-javascript", "ecmascript", "js", "javascript", "module",
             "text/javascript"}))
        return "javascript";
    if (any({"application/typescript", "text/typescript", "ts", "typescript"})) return "typescript";
    if (n == "tsx") return "tsx";
    if (any({"css", "text/css"})) return "css";
    if (any({"scss", "text/scss"})) return "scss";
    if (any({"html", "text/html"})) return "html";
    if (any({"json", "application/json"})) return "json";
    if (n == "markdown_inline") return "markdown_inline";
    return std::nullopt;
}

std::optional<std::string_view> detect_language_for_document(std::string_view path,
                                                             const text::FileDocument& document) {
    return detect_language_name_with_content(path, first_content_line(document));
}

std::optional<SyntaxHighlighter> SyntaxHighlighter::create(std::string_view path, std::string_view text,
                                                           Deadline deadline) {
    return create(path, text, nullptr, deadline);
}

std::optional<SyntaxHighlighter> SyntaxHighlighter::create(std::string_view path,
                                                           const text::FileDocument& doc, Deadline deadline) {
    return create(path, first_content_line(doc), &doc, deadline);
}

// With doc null, text is the whole document; otherwise text is just its first line with content,
// enough for detection only, and the parse reads doc.
std::optional<SyntaxHighlighter> SyntaxHighlighter::create(std::string_view path, std::string_view text,
                                                           const text::FileDocument* doc, Deadline deadline) {
    const auto language = detect_language_name_with_content(path, text);
    if (!language) return std::nullopt;
    const TSLanguage* grammar = grammar_for_language(*language);
    if (!grammar) return std::nullopt;
    auto highlights = cached_highlights_query(grammar, *language);
    if (!highlights) return std::nullopt;
    // May be null: without an injections query the document is still highlighted, just with no
    // embedded languages.
    auto injections = cached_injections_query(grammar, *language);
    TreePtr tree = doc ? parse(grammar, *doc, nullptr, deadline) : parse(grammar, text, nullptr, deadline);
    if (!tree) return std::nullopt;
    SyntaxHighlighter h;
    h.language_ = std::string(*language);
    h.grammar_ = grammar;
    h.tree_ = tree.release();
    h.highlights_ = std::move(highlights);
    h.injections_ = std::move(injections);
    return h;
}

// The source's tree_ becomes null, or both destructors would delete the same tree.
SyntaxHighlighter::SyntaxHighlighter(SyntaxHighlighter&& o) noexcept
    : language_(std::move(o.language_)),
      grammar_(o.grammar_),
      tree_(std::exchange(o.tree_, nullptr)),
      highlights_(std::move(o.highlights_)),
      injections_(std::move(o.injections_)) {}

SyntaxHighlighter& SyntaxHighlighter::operator=(SyntaxHighlighter&& o) noexcept {
    // Assigning an object to itself would otherwise delete the tree it is about to keep.
    if (this != &o) {
        if (tree_) ts_tree_delete(tree_);
        language_ = std::move(o.language_);
        grammar_ = o.grammar_;
        tree_ = std::exchange(o.tree_, nullptr);
        highlights_ = std::move(o.highlights_);
        injections_ = std::move(o.injections_);
    }
    return *this;
}

SyntaxHighlighter::~SyntaxHighlighter() {
    if (tree_) ts_tree_delete(tree_);
}

bool SyntaxHighlighter::reparse_after_edits(std::span<const TSInputEdit> edits, const text::FileDocument& doc,
                                            Deadline deadline) {
    // Each edit shifts the old tree's positions, so they must be applied in order before the
    // parse, which reuses the parts that did not change. On false tree_ stays in that shifted
    // state: the same edits must not be passed a second time.
    for (const TSInputEdit& edit : edits)
        ts_tree_edit(tree_, &edit);
    TreePtr tree = parse(grammar_, doc, tree_, deadline);
    if (!tree) return false;
    ts_tree_delete(tree_);
    tree_ = tree.release();
    return true;
}

// Window and document offsets are bytes of the document, tree offsets count from offset, and
// lines[k] is line first + k. Spans are appended, possibly overlapping, for sweep to settle later.
// On false lines may be filled in part.
bool highlight_tree_into(const text::FileDocument& document, const TSTree* tree, const CompiledQuery& query,
                         std::size_t offset, std::size_t window_start, std::size_t window_end,
                         std::vector<std::vector<StyledSpan>>& lines, std::size_t first, Deadline deadline) {
    const std::size_t size = document.size();
    if (lines.empty() || offset > size) return true;
    const TSNode root = ts_tree_root_node(tree);
    NodeTexts source{document, offset, {}, 0};
    CursorPtr cursor(ts_query_cursor_new());
    // Document byte to tree byte, cut off at 0: at offset 500 the window 450..620 becomes 0..120.
    const auto rel = [offset](std::size_t b) {
        return static_cast<std::uint32_t>(b > offset ? b - offset : 0);
    };
    ts_query_cursor_set_byte_range(cursor.get(), rel(window_start), rel(window_end));
    Watch watch{deadline.value_or(std::chrono::steady_clock::time_point::max())};
    const TSQueryCursorOptions options{&watch, query_progress};
    ts_query_cursor_exec_with_options(cursor.get(), query.query, root, deadline ? &options : nullptr);
    TSQueryMatch match;
    std::uint32_t capture_index = 0;
    const std::size_t last = first + lines.size() - 1;
    // A match comes up once for each of its captures, and capture_index names the one meant this
    // time.
    while (ts_query_cursor_next_capture(cursor.get(), &match, &capture_index)) {
        if (watch.passed) return false;
        source.used = 0;
        // std::ref matters: std::function would otherwise copy NodeTexts, and its scratch strings
        // with it.
        if (!query.predicates.satisfied(match, std::ref(source))) {
            // Drops the match's remaining captures too, which would otherwise come up and be
            // judged again.
            ts_query_cursor_remove_match(cursor.get(), match.id);
            continue;
        }
        const TSQueryCapture& capture = match.captures[capture_index];
        const std::size_t node_start = ts_node_start_byte(capture.node);
        const std::size_t node_end = ts_node_end_byte(capture.node);
        const std::size_t start = offset + node_start;
        const std::size_t end = std::min(offset + node_end, size);
        // The cursor picks matches by range, but a single capture of a match can lie outside the
        // window.
        if (start >= window_end || node_start >= node_end || end <= window_start) continue;
        const auto style = capture.index < query.styles.size() ? query.styles[capture.index]
                                                               : widgets::HighlightStyle::Plain;
        // A Plain span is left out, since as the outer one it would hide the styled captures
        // within it.
        if (style == widgets::HighlightStyle::Plain) continue;
        const std::size_t from = std::max(document.line_index_for_byte(start), first);
        const std::size_t to = std::min(document.line_index_for_byte(end - 1), last);
        for (std::size_t line = from; line <= to; ++line) {
            // A node over several lines gives one span on each, with columns counted from the
            // line's start. For a node at 110..150 and display ranges 100..120 and 121..160, the
            // spans are 10..20 and 0..29.
            const auto [ls, le] = document.line_display_range(line);
            const std::size_t s = std::max(start, ls);
            const std::size_t e = std::min(end, le);
            if (s >= e) continue;
            lines[line - first].push_back(
                StyledSpan{static_cast<std::uint32_t>(s - ls), static_cast<std::uint32_t>(e - ls), style});
        }
    }
    // The cursor also stops returning captures when it is cancelled, so the end of the loop alone
    // does not mean completion.
    return !watch.passed;
}

std::vector<std::vector<StyledSpan>> SyntaxHighlighter::highlight_window(const text::FileDocument& document,
                                                                         std::size_t first,
                                                                         std::size_t end) const {
    // Dereferenced unchecked because nullopt is returned only for a passed deadline, and none is
    // given here.
    return *highlight_window_within(document, first, end, std::nullopt);
}

std::optional<std::vector<std::vector<StyledSpan>>> SyntaxHighlighter::highlight_window_within(
    const text::FileDocument& document, std::size_t first, std::size_t end, Deadline deadline) const {
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return std::nullopt;
    const std::size_t n = end > first ? end - first : 0;
    std::vector<std::vector<StyledSpan>> lines(n);
    if (n == 0) return lines;
    const std::size_t size = document.size();
    const std::size_t window_start =
        std::min(first < document.line_count() ? document.line_start(first) : size, size);
    const std::size_t window_end =
        std::min(end < document.line_count() ? document.line_start(end) : size, size);
    // The host language goes first. An injected span of the same range is added later and wins in
    // sweep, while a wider host span hides it.
    if (!highlight_tree_into(document, tree_, *highlights_, 0, window_start, window_end, lines, first,
                             deadline))
        return std::nullopt;

    if (injections_ && injections_->content_capture) {
        const CompiledQuery& inj = *injections_;
        CursorPtr cursor(ts_query_cursor_new());
        ts_query_cursor_set_byte_range(cursor.get(), static_cast<std::uint32_t>(window_start),
                                       static_cast<std::uint32_t>(window_end));
        Watch watch{deadline.value_or(std::chrono::steady_clock::time_point::max())};
        const TSQueryCursorOptions options{&watch, query_progress};
        ts_query_cursor_exec_with_options(cursor.get(), inj.query, ts_tree_root_node(tree_),
                                          deadline ? &options : nullptr);
        TSQueryMatch match;
        NodeTexts source{document, 0, {}, 0};
        // Whole matches here, not single captures: the language and the content belong together.
        while (ts_query_cursor_next_match(cursor.get(), &match)) {
            if (watch.passed) return std::nullopt;
            source.used = 0;
            if (!inj.predicates.satisfied(match, std::ref(source))) continue;
            std::string name;
            if (const auto set = inj.predicates.property(match.pattern_index, "injection.language")) {
                name = std::string(*set);
            } else if (inj.language_capture) {
                for (std::uint16_t i = 0; i < match.capture_count; ++i) {
                    if (match.captures[i].index != *inj.language_capture) continue;
                    const TSNode node = match.captures[i].node;
                    const std::size_t s = std::min<std::size_t>(ts_node_start_byte(node), size);
                    const std::size_t e = std::clamp<std::size_t>(ts_node_end_byte(node), s, size);
                    std::string_view v = source(s, e);
                    const auto strip = [](char c) {
                        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'' ||
                               c == '`';
                    };
                    // Takes off quotes and blanks around the name: a captured "TS" with its quotes
                    // ends up as ts.
                    while (!v.empty() && strip(v.front()))
                        v.remove_prefix(1);
                    while (!v.empty() && strip(v.back()))
                        v.remove_suffix(1);
                    name = ascii_lower(v);
                    break;
                }
            }
            if (name.empty()) continue;
            const auto injected = normalize_injection_language(name);
            // A region in the host's own language keeps the host's spans. Injected trees get only
            // their highlights query, so embedding goes one level deep.
            if (!injected || *injected == language_) continue;
            for (std::uint16_t i = 0; i < match.capture_count; ++i) {
                if (match.captures[i].index != *inj.content_capture) continue;
                const std::size_t s = ts_node_start_byte(match.captures[i].node);
                const std::size_t e = std::min<std::size_t>(ts_node_end_byte(match.captures[i].node), size);
                // Regions off the window are not parsed, but one that reaches into it is parsed
                // whole, since its syntax depends on its start.
                if (!(s < window_end && s < e && e > window_start)) continue;
                const TSLanguage* grammar = grammar_for_language(*injected);
                if (!grammar) continue;
                const auto query = cached_highlights_query(grammar, *injected);
                if (!query) continue;
                // This tree counts bytes from s, hence s as the offset below.
                TreePtr tree = parse(grammar, document.substr(s, e), nullptr, deadline);
                if (!tree) {
                    // No tree has two causes: with the deadline passed the entire window is given
                    // up, otherwise only this region is skipped.
                    if (deadline && std::chrono::steady_clock::now() >= *deadline) return std::nullopt;
                    continue;
                }
                if (!highlight_tree_into(document, tree.get(), *query, s, window_start, window_end, lines,
                                         first, deadline))
                    return std::nullopt;
            }
        }
        if (watch.passed) return std::nullopt;
    }
    // Runs once over host and injected spans together; sweeping earlier would settle overlaps
    // before all spans are in.
    for (auto& spans : lines)
        sweep(spans);
    return lines;
}

}  // namespace quarn::app::syntax
