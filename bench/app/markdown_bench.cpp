// Markdown rendering with the real font engine: layout of a 1 MiB document against a 10 KiB one of the
// same blocks (linear: at most 120x), painting the 1 MiB one scrolled to its middle against painting the
// 10 KiB one (only visible nodes: at most 1.5x), parsing both, and the hostile documents (a 1 MiB
// single-line paragraph, a table row of 10,000 "|", 50,000 list items, a link target holding a newline
// and a NUL) laid out and painted, to be read against the 1 MiB document of the same run (at most 2x).
// Parsing is reported against Debian's `cmark` program on the same text, in CPU time: its time includes
// writing the HTML and starting the process, which the run on an empty text shows on its own.
//
// Through the preview itself, on a 1 MiB document in an 800x900 view: the first frame (parsing, the
// layout it needs and its paint; at most 3x cmark's whole parse), and the frames of wheel scrolling
// down from the top, 40 points a frame (each laying out what it brings into view; at most 1x the
// recording of a plain terminal frame: 56 rows of 110 cells in four coloured runs over a background).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>

#include "app/ui/markdown/layout.hpp"
#include "app/ui/markdown/markdown_preview.hpp"
#include "app/ui/markdown/paint.hpp"
#include "app/ui/markdown/parser.hpp"
#include "ui/draw_context.hpp"
#include "ui/platform/fonts.hpp"

namespace md = quarn::app::ui::markdown;
using quarn::ui::DrawContext;

namespace {

constexpr std::uint32_t kWidth = 800;
constexpr float kSize = 12.0f;

std::string document(std::size_t bytes) {
    const std::string unit =
        "## Section heading\n\nA paragraph with *italic*, **bold**, `code` and a "
        "[link](https://example.test) "
        "that runs long enough to wrap over more than one line at the preview's width, as prose does.\n\n"
        "- first item\n- second item with more words\n    - nested item\n1. ordered\n\n"
        "> a quoted line\n> and another\n\n| name | value |\n|:--|--:|\n| alpha | 1 |\n| beta | 22 |\n\n"
        "```\nplain code line one\nplain code line two\n```\n\n---\n\n";
    std::string out;
    while (out.size() < bytes)
        out += unit;
    return out;
}

std::string hostile(int which) {
    switch (which) {
        case 0:
            return std::string(1 << 20, 'x');
        case 1: {
            const std::string bars(10000, '|');
            return bars + "\n|-|\n" + bars + "\n";
        }
        case 2: {
            std::string items;
            for (int i = 0; i < 50000; ++i)
                items += "- item " + std::to_string(i) + "\n";
            return items;
        }
        default:
            return std::string("[a](b  \nc\0d) ", 13) + std::string(1 << 16, 'y');
    }
}

void setup_fonts() {
    static bool done = false;
    if (!done) {
        quarn::ui::platform::install_text_measurer();
        done = true;
    }
}

md::Layout layout_of(const std::vector<md::Block>& blocks) {
    auto ctx = DrawContext::new_measuring();
    return md::build_layout(ctx, blocks, kWidth, "DejaVu Sans Mono", md::preview_style(), kSize);
}

void paint_at(const md::Layout& layout, const std::vector<md::Block>& blocks, std::int32_t scroll) {
    auto ctx = DrawContext::begin_recording(1.0f);
    std::vector<md::Frag> frags;
    std::vector<md::CodeRegion> codes;
    std::vector<md::LinkRegion> links;
    std::vector<md::DiagramRegion> diagrams;
    std::map<md::DiagramKey, md::DiagramViewport> viewports;
    md::MarkdownPaint p;
    p.frags = &frags;
    p.code_regions = &codes;
    p.link_regions = &links;
    p.diagram_regions = &diagrams;
    p.viewports = &viewports;
    p.font = "DejaVu Sans Mono";
    p.style = md::preview_style();
    p.size = kSize;
    p.clip_top = 0;
    p.clip_bottom = 900;
    p.origin_x = 16;
    p.origin_y = 16 - scroll;
    md::draw_layout(*ctx, layout.nodes, blocks, quarn::app::widgets::ThemeColors{}, p);
    benchmark::DoNotOptimize(std::move(*ctx).finish_recording());
}

void BM_Parse(benchmark::State& state) {
    const std::string text = document(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(md::parse(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_Layout(benchmark::State& state) {
    setup_fonts();
    const auto blocks = md::parse(document(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state)
        benchmark::DoNotOptimize(layout_of(blocks));
}

void BM_PaintMiddle(benchmark::State& state) {
    setup_fonts();
    const auto blocks = md::parse(document(static_cast<std::size_t>(state.range(0))));
    const auto layout = layout_of(blocks);
    const std::int32_t middle = std::max(layout.height / 2 - 450, 0);
    for (auto _ : state)
        paint_at(layout, blocks, state.range(0) > 100000 ? middle : 0);
}

void BM_Hostile(benchmark::State& state) {
    setup_fonts();
    const auto blocks = md::parse(hostile(static_cast<int>(state.range(0))));
    for (auto _ : state) {
        const auto layout = layout_of(blocks);
        paint_at(layout, blocks, layout.height);
    }
}

void BM_PreviewFirstFrame(benchmark::State& state) {
    setup_fonts();
    const std::string text = document(1 << 20);
    for (auto _ : state) {
        quarn::app::ui::markdown::MarkdownPreview preview;
        preview.set_font("DejaVu Sans Mono");
        preview.arrange({0, 0, 832, 900});
        preview.set_content(text);
        auto ctx = DrawContext::begin_recording(1.0f);
        preview.paint(*ctx);
        benchmark::DoNotOptimize(std::move(*ctx).finish_recording());
    }
}

void BM_PreviewScrollFrame(benchmark::State& state) {
    setup_fonts();
    quarn::app::ui::markdown::MarkdownPreview preview;
    preview.set_font("DejaVu Sans Mono");
    preview.arrange({0, 0, 832, 900});
    preview.set_content(document(1 << 20));
    for (auto _ : state) {
        preview.scroll_by(40);
        auto ctx = DrawContext::begin_recording(1.0f);
        preview.paint(*ctx);
        benchmark::DoNotOptimize(std::move(*ctx).finish_recording());
    }
}

// What a terminal records for a full frame of an 800x900 view: a background per row and four runs of
// coloured text.
void BM_TerminalFrame(benchmark::State& state) {
    setup_fonts();
    std::vector<std::string> rows;
    for (int r = 0; r < 56; ++r) {
        std::string row;
        while (row.size() < 110)
            row += "drwxr-xr-x 2 user user 4096 Dec 30 02:15 folder_" + std::to_string(r) + " ";
        rows.push_back(row.substr(0, 110));
    }
    const auto family = quarn::ui::intern_font_family("DejaVu Sans Mono");
    using quarn::ui::Color;
    const Color colours[4] = {Color::rgba(200, 200, 200), Color::rgba(90, 160, 250),
                              Color::rgba(120, 220, 120), Color::rgba(250, 200, 80)};
    for (auto _ : state) {
        auto ctx = DrawContext::begin_recording(1.0f);
        ctx->set_font(family, kSize, false);
        for (int r = 0; r < 56; ++r) {
            ctx->fill_rect({0, r * 16, 800, 16}, Color::rgba(20, 20, 20));
            for (int run = 0; run < 4; ++run) {
                ctx->set_text_color(colours[run]);
                ctx->draw_text(std::string_view(rows[static_cast<std::size_t>(r)]).substr(run * 27, 27),
                               run * 27 * 7, r * 16 + 12);
            }
        }
        benchmark::DoNotOptimize(std::move(*ctx).finish_recording());
    }
}

// cmark reads the text from an in-memory file on its standard input; its HTML goes to /dev/null. The
// time of an iteration is the process's own CPU time (user and system), comparable with the CPU
// column of BM_Parse on a machine that other work keeps busy.
void BM_CmarkParse(benchmark::State& state) {
    const std::string text =
        state.range(0) == 0 ? std::string() : document(static_cast<std::size_t>(state.range(0)));
    const int input = ::memfd_create("markdown-bench", MFD_CLOEXEC);
    if (input < 0 || ::write(input, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        state.SkipWithError("no in-memory file for cmark's input");
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    char program[] = "cmark";
    char* argv[] = {program, nullptr};
    for (auto _ : state) {
        ::lseek(input, 0, SEEK_SET);
        pid_t pid = 0;
        int status = 0;
        rusage usage{};
        if (posix_spawnp(&pid, program, &actions, nullptr, argv, environ) != 0 ||
            ::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("cmark did not run (Debian's cmark package)");
            break;
        }
        const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
        state.SetIterationTime(std::max(seconds(usage.ru_utime) + seconds(usage.ru_stime), 1e-6));
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(input);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK(BM_Parse)->Arg(10 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CmarkParse)->Arg(0)->Arg(10 << 10)->Arg(1 << 20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Layout)->Arg(10 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PaintMiddle)->Arg(10 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PreviewFirstFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PreviewScrollFrame)->Unit(benchmark::kMicrosecond)->Iterations(2000);
BENCHMARK(BM_TerminalFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Hostile)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
