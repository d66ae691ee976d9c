/*
 * Turns a fence's language word and its code into coloured ranges for each line. The word is
 * normalised to a grammar name, the grammar and its query come from a process-wide cache behind a
 * mutex, and the code is then parsed and its captures gathered under one shared deadline. The
 * captures, which may nest, are at last flattened into ordered ranges. A step that cannot deliver
 * ends the work with nullopt instead of partial colours.
 */
#include "app/ui/markdown/code_highlight.hpp"

#include <tree_sitter/api.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "app/syntax/grammar_bundles.hpp"
#include "app/syntax/syntax_highlighter.hpp"
#include "app/text/file_document.hpp"

namespace quarn::app::ui::markdown {

namespace {

// Copied out of the cache, so a caller works on its own copy after the lock is gone.
struct Grammar {
    const TSLanguage* language = nullptr;
    syntax::SharedQuery query;
};

// Grammar name → its loaded grammar and compiled query, or none when either is missing; kept for
// the process so that a missing grammar is not looked for at every layout.
std::mutex g_cache_mutex;
std::map<std::string, std::optional<Grammar>, std::less<>> g_cache;

// The lock is not held while a grammar loads, so two threads may load the same name at once. The
// emplace keeps whichever entry came first, and both threads return that one.
std::optional<Grammar> grammar_of(const std::string& name) {
    {
        std::lock_guard lock(g_cache_mutex);
        if (auto it = g_cache.find(name); it != g_cache.end()) return it->second;
    }
    std::optional<Grammar> found;
    // Only a grammar already in the cache folder loads here; nothing is downloaded.
    if (const TSLanguage* language = syntax::grammar_for_language(name)) {
        if (auto query = syntax::cached_highlights_query(language, name)) found = Grammar{language, query};
    }
    std::lock_guard lock(g_cache_mutex);
    return g_cache.emplace(name, found).first->second;
}

std::string_view trim_chars(std::string_view s, std::string_view chars) {
    const auto first = s.find_first_not_of(chars);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(chars) - first + 1);
}

}  // namespace

std::optional<std::string> fence_grammar(std::string_view lang) {
    // Blanks go first, then the punctuation: " {.Rust} " ends as "rust", while "{ rust }" keeps
    // its inner blanks and becomes " rust ".
    std::string name(trim_chars(trim_chars(lang, " \t\r\n\f\v"), "{}.,="));
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // The empty name is in the list, so a fence without a language word is plain too.
    for (std::string_view plain : {"", "text", "txt", "plain", "none", "output", "log"}) {
        if (name == plain) return std::nullopt;
    }
    static const std::map<std::string_view, std::string_view> aliases = {
        {"c++", "cpp"},         {"cc", "cpp"},          {"cxx", "cpp"},
        {"hh", "cpp"},          {"hpp", "cpp"},         {"c#", "csharp"},
        {"cs", "csharp"},       {"clj", "clojure"},     {"docker", "dockerfile"},
        {"erl", "erlang"},      {"ex", "elixir"},       {"exs", "elixir"},
        {"fish", "fish"},       {"golang", "go"},       {"gradle", "groovy"},
        {"htm", "html"},        {"hs", "haskell"},      {"jl", "julia"},
        {"js", "javascript"},   {"jsx", "javascript"},  {"jsonc", "json"},
        {"kt", "kotlin"},       {"kts", "kotlin"},      {"lua", "lua"},
        {"m", "objc"},          {"obj-c", "objc"},      {"objc", "objc"},
        {"objectivec", "objc"}, {"makefile", "make"},   {"md", "markdown"},
        {"nu", "nushell"},      {"perl", "perl"},       {"pl", "perl"},
        {"ps1", "powershell"},  {"pwsh", "powershell"}, {"py", "python"},
        {"python3", "python"},  {"racket", "racket"},   {"rb", "ruby"},
        {"rs", "rust"},         {"scm", "scheme"},      {"sh", "bash"},
        {"shell", "bash"},      {"tf", "terraform"},    {"ts", "typescript"},
        {"viml", "vim"},        {"yml", "yaml"},        {"zsh", "zsh"},
    };
    // A name without an alias passes through unchanged, known grammar or not; the grammar lookup
    // decides that later.
    if (auto it = aliases.find(name); it != aliases.end()) return std::string(it->second);
    return name;
}

std::optional<CodeRanges> highlight_code(std::string_view lang, std::string_view code) {
    const auto name = fence_grammar(lang);
    if (!name) return std::nullopt;
    const auto grammar = grammar_of(*name);
    if (!grammar) return std::nullopt;

    // A block whose colours take longer than the budget stays plain: layout runs on the UI thread.
    const syntax::Deadline deadline = syntax::deadline_in(syntax::kUiThreadBudget);
    std::unique_ptr<TSTree, decltype(&ts_tree_delete)> tree(
        syntax::parse_within(grammar->language, code, nullptr, deadline), &ts_tree_delete);
    if (!tree) return std::nullopt;

    const text::FileDocument document{std::string(code)};
    // At least one line is kept even for empty code.
    std::vector<std::vector<syntax::StyledSpan>> spans(std::max<std::size_t>(document.line_count(), 1));
    if (!syntax::highlight_tree_into(document, tree.get(), *grammar->query, 0, 0, code.size(), spans, 0,
                                     deadline))
        return std::nullopt;
    CodeRanges lines(spans.size());
    // Enclosing captures first; each range starts where the last accepted one ended.
    for (std::size_t i = 0; i < spans.size(); ++i) {
        auto& line = spans[i];
        // Of two captures with the same start the longer one sorts first and wins: [0,10) takes
        // the whole stretch and [0,4) is dropped. A partial overlap is cut instead: after [0,4), a
        // capture [2,8) becomes [4,8).
        std::stable_sort(line.begin(), line.end(), [](const auto& a, const auto& b) {
            return a.start != b.start ? a.start < b.start : a.end > b.end;
        });
        std::uint32_t cursor = 0;
        for (const auto& span : line) {
            const std::uint32_t start = std::max(span.start, cursor);
            if (start >= span.end) continue;
            cursor = span.end;
            lines[i].push_back(CodeRange{start, span.end, span.style});
        }
    }
    return lines;
}

}  // namespace quarn::app::ui::markdown
