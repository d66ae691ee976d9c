// A file's text as the editor colours it: the first byte picks the language (C, HTML with its scripts,
// Python, JavaScript, Markdown with its inline text), the rest is the document. Every window gives one span
// list per line, sorted, without overlaps and inside its line's text; the "#!" detection of the same bytes
// never fails.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/syntax/grammar_bundles.hpp"
#include "app/syntax/languages.hpp"
#include "app/syntax/syntax_highlighter.hpp"

namespace syntax = quarn::app::syntax;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    auto& bundles = syntax::GrammarBundles::instance();
    bundles.set_source(std::string("file://") + QUARN_GRAMMAR_BUILD_DIR);
    if (!bundles.set_cache_dir(QUARN_FUZZ_GRAMMAR_CACHE) ||
        !bundles.download({"c", "html", "python", "javascript", "markdown", "markdown_inline"}))
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static constexpr const char* kPaths[] = {"f.c", "f.html", "f.py", "f.js", "f.md"};
    const std::string path = kPaths[data[0] % 5];
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (const auto language = syntax::detect_language_name_with_content("noext", text)) {
        if (language->empty()) std::abort();
    }
    auto highlighter = syntax::SyntaxHighlighter::create(path, text);
    if (!highlighter) return 0;
    const quarn::app::text::FileDocument doc(text);
    const std::size_t lines = doc.line_count();
    for (const auto& [first, end] : {std::pair<std::size_t, std::size_t>{0, lines + 2}, {lines / 2, lines}}) {
        const auto spans = highlighter->highlight_window(doc, first, end);
        if (spans.size() != (end > first ? end - first : 0)) std::abort();
        for (std::size_t i = 0; i < spans.size(); ++i) {
            const auto [s, e] = doc.line_display_range(first + i);
            std::uint32_t mark = 0;
            for (const auto& span : spans[i]) {
                if (span.start >= span.end || span.start < mark || span.end > e - s) std::abort();
                mark = span.end;
            }
        }
    }
    return 0;
}
