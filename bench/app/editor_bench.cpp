// The code editor's hot paths with the FreeType measurer, each beside its anchor in the same run:
// - one character typed in the middle of a 1 MiB, 30,000-line file, with its repaint, against the
//   same in a 30-line file (target: at most 3x);
// - opening that file and painting it once, against reading it and wrapping every line with
//   calc_measured_wrap_breakpoints alone (target: at most 2x);
// - scrolling one page and painting, in each file, against reading and wrapping that file (target: at
//   most 1.5x). The 30-line file fits the view, so its page down goes nowhere and only repaints.

#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "app/ui/editor/code_editor/code_editor.hpp"
#include "app/widgets/text/text_wrap.hpp"
#include "ui/draw_context.hpp"
#include "ui/platform/fonts.hpp"

namespace {

using quarn::app::ui::editor::CodeEditor;
namespace fw = quarn::ui;

constexpr fw::Rect kFrame{0, 0, 900, 700};

std::string source(std::size_t lines) {
    static const char* const kWords[] = {"int", "value", "return",    "if", "(x)",
                                         "{",   "}",     "ptr->next", "0;", "//"};
    std::mt19937 rng(7);
    std::string s;
    for (std::size_t l = 0; l < lines; ++l) {
        const std::size_t n = 3 + rng() % 6;
        for (std::size_t i = 0; i < n; ++i) {
            s += kWords[rng() % std::size(kWords)];
            s += ' ';
        }
        s.back() = '\n';
    }
    return s;
}

const std::string& large() {
    static const std::string text = [] {
        std::string s = source(30000);
        // Pad to 1 MiB with longer lines spread evenly.
        std::string out;
        std::size_t line = 0;
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (s[i] == '\n' && out.size() < (1u << 20) && line++ % 2 == 0) out += " /* padding text */";
            out += s[i];
        }
        return out;
    }();
    return text;
}

const std::string& small() {
    static const std::string text = source(30);
    return text;
}

void ensure_fonts() {
    static const bool done = [] {
        fw::platform::install_text_measurer();
        return true;
    }();
    (void)done;
}

void paint(CodeEditor& editor) {
    auto ctx = fw::DrawContext::begin_recording(1.0f);
    editor.paint(*ctx);
    benchmark::DoNotOptimize(std::move(*ctx).finish_recording());
}

std::unique_ptr<CodeEditor> open(const std::string& text) {
    auto editor = std::make_unique<CodeEditor>();
    editor->arrange(kFrame);
    // The bytes as read, in one copy like the anchor's.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    editor->set_content("/w/bench.c", {bytes, bytes + text.size()}, {});
    paint(*editor);
    return editor;
}

void BM_TypeInTheMiddle(benchmark::State& state) {
    ensure_fonts();
    const std::string& text = state.range(0) ? large() : small();
    auto editor = open(text);
    editor->buffer().move_cursor_to_byte(text.size() / 2, false);
    editor->ensure_cursor_visible();
    const fw::KeyEvent key{"x", fw::KeyCode::character(U'x'), {}};
    for (auto _ : state) {
        editor->on_key_down(key);
        paint(*editor);
    }
    state.SetLabel(state.range(0) ? "1 MiB, 30,000 lines" : "30 lines");
}
BENCHMARK(BM_TypeInTheMiddle)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_OpenAndFirstPaint(benchmark::State& state) {
    ensure_fonts();
    for (auto _ : state)
        benchmark::DoNotOptimize(open(large()));
}
BENCHMARK(BM_OpenAndFirstPaint)->Unit(benchmark::kMillisecond);

// The anchor: a copy of the bytes and the measured wrap of every line at the editor's width, for the
// large file (against opening it) and for each file (against scrolling it one page).
void BM_ReadAndWrapAnchor(benchmark::State& state) {
    ensure_fonts();
    const std::string& text = state.range(0) ? large() : small();
    const auto width = static_cast<float>(open(text)->wrap_available_width());
    for (auto _ : state) {
        const std::string copy(text);
        auto ctx = fw::DrawContext::new_measuring();
        ctx.set_font(std::nullopt, 12.0f, false);
        quarn::app::widgets::CharWidthMap widths;
        std::size_t breaks = 0;
        for (std::size_t start = 0; start < copy.size();) {
            std::size_t end = copy.find('\n', start);
            if (end == std::string::npos) end = copy.size();
            breaks += quarn::app::widgets::calc_measured_wrap_breakpoints(
                          std::string_view(copy).substr(start, end - start), width, 4, ctx, widths)
                          .size();
            start = end + 1;
        }
        benchmark::DoNotOptimize(breaks);
    }
    state.SetLabel(state.range(0) ? "1 MiB, 30,000 lines" : "30 lines");
}
BENCHMARK(BM_ReadAndWrapAnchor)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_ScrollOnePage(benchmark::State& state) {
    ensure_fonts();
    auto editor = open(state.range(0) ? large() : small());
    for (auto _ : state) {
        const std::size_t next = editor->top_line() + editor->visible_line_capacity();
        editor->set_top_line(next > editor->max_top_line() ? 0 : next);
        paint(*editor);
    }
    state.SetLabel(state.range(0) ? "1 MiB, 30,000 lines" : "30 lines");
}
BENCHMARK(BM_ScrollOnePage)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
