// Syntax colours on the C grammar's own generated parser.c (3.8 MB) and a 10 KiB C file, each beside
// its anchor in the same run:
// - a 120-line window in the middle of the large file against the same window in the small one
//   (target: at most 2x);
// - an incremental re-parse after one keystroke against a full parse of the large file (target: at
//   most 0.2x);
// - the full parse against `gcc -fsyntax-only` of the same file (reported).

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <tree_sitter/api.h>

#include <fstream>
#include <sstream>
#include <string>

#include "app/syntax/grammar_bundles.hpp"
#include "app/syntax/syntax_highlighter.hpp"
#include "support/work_dir.hpp"

extern char** environ;

namespace {

namespace syntax = quarn::app::syntax;
namespace text = quarn::app::text;

std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void use_grammars() {
    static const bool ready = [] {
        auto& bundles = syntax::GrammarBundles::instance();
        bundles.set_source(std::string("file://") + QUARN_GRAMMAR_BUILD_DIR);
        return bundles.set_cache_dir(quarn::bench::work_dir("highlight-bench") / "syntax") &&
               bundles.download({"c"}).has_value();
    }();
    if (!ready) throw std::runtime_error("the C grammar bundle is missing");
}

const std::string& large() {
    static const std::string text = read(QUARN_C_PARSER_SOURCE);
    return text;
}

// The first 10 KiB of the runtime's own parser, cut at a line end.
const std::string& small() {
    static const std::string text = [] {
        std::string s = read(QUARN_TS_RUNTIME_SOURCE).substr(0, 10240);
        return s.substr(0, s.rfind('\n') + 1);
    }();
    return text;
}

void BM_Window120(benchmark::State& state) {
    use_grammars();
    const std::string& source = state.range(0) ? large() : small();
    auto h = syntax::SyntaxHighlighter::create("bench.c", source);
    if (!h) return state.SkipWithError("no highlighter");
    const text::FileDocument doc(source);
    const std::size_t first = doc.line_count() / 2 > 60 ? doc.line_count() / 2 - 60 : 0;
    std::size_t spans = 0;
    for (auto _ : state) {
        const auto lines = h->highlight_window(doc, first, first + 120);
        for (const auto& l : lines)
            spans += l.size();
        benchmark::DoNotOptimize(spans);
    }
    state.SetLabel(state.range(0) ? "3.8 MB parser.c" : "10 KiB C file");
}
BENCHMARK(BM_Window120)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_FullParseLarge(benchmark::State& state) {
    use_grammars();
    for (auto _ : state) {
        auto h = syntax::SyntaxHighlighter::create("bench.c", large());
        benchmark::DoNotOptimize(h);
    }
}
BENCHMARK(BM_FullParseLarge)->Unit(benchmark::kMillisecond);

// One character typed in the middle, and taken away again in the next iteration.
void BM_KeystrokeReparseLarge(benchmark::State& state) {
    use_grammars();
    std::string source = large();
    auto h = syntax::SyntaxHighlighter::create("bench.c", source);
    if (!h) return state.SkipWithError("no highlighter");
    const std::size_t at = source.find('\n', source.size() / 2) + 1;
    // The editor's own document, changed as a keystroke changes it and read by the parser in chunks.
    text::FileDocument doc(source);
    const auto point = doc.byte_to_point(at);
    const TSPoint p{static_cast<std::uint32_t>(point.row), static_cast<std::uint32_t>(point.column)};
    const TSPoint p1{p.row, p.column + 1};
    const auto a = static_cast<std::uint32_t>(at);
    bool inserted = false;
    for (auto _ : state) {
        TSInputEdit edit = inserted ? TSInputEdit{a, a + 1, a, p, p1, p} : TSInputEdit{a, a, a + 1, p, p, p1};
        doc.apply(inserted ? text::Edit{at, at + 1, ""} : text::Edit{at, at, " "});
        inserted = !inserted;
        if (!h->reparse_after_edits({&edit, 1}, doc)) return state.SkipWithError("re-parse failed");
    }
}
BENCHMARK(BM_KeystrokeReparseLarge)->Unit(benchmark::kMillisecond);

// Anchor: the compiler's own front end over the same file.
void BM_GccSyntaxOnlyAnchor(benchmark::State& state) {
    const std::string include = std::string("-I") + QUARN_C_PARSER_DIR;
    const char* argv[] = {"gcc", "-fsyntax-only", "-w", include.c_str(), QUARN_C_PARSER_SOURCE, nullptr};
    for (auto _ : state) {
        pid_t pid = 0;
        if (posix_spawnp(&pid, "gcc", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
            return state.SkipWithError("gcc did not start");
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return state.SkipWithError("gcc failed");
    }
}
BENCHMARK(BM_GccSyntaxOnlyAnchor)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
