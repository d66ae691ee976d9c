// The first appearance of a 2,000-node flowchart in a markdown preview, with the real font engine,
// measured in one run that alternates its parts round by round:
// - first frame: the preview's layout of the document and its paint while the diagram is still on the
//   worker (the block shows its source under a note), on the calling thread as the UI thread does it;
// - cached frame (the anchor): one paint of the laid-out diagram's primitives at scale 1;
// - worker: from the first lookup to the picture in the cache, laid out by the diagram worker;
// - one thread: parse, layout and conversion of the same diagram on the calling thread.
// It prints the medians, "frames" (first frame / cached frame) and "worker" (worker / one thread),
// and the load. `bridge_bench [rounds]`; with QUARN_DIAGRAM_PHASES set it also prints the layout's
// phases of one more run.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/ui/markdown/diagram_bridge.hpp"
#include "app/ui/markdown/layout.hpp"
#include "app/ui/markdown/paint.hpp"
#include "app/ui/markdown/parser.hpp"
#include "mermaid/chart_gen.hpp"
#include "mermaid/layout/layout.hpp"
#include "mermaid/parser/parse.hpp"
#include "ui/draw_context.hpp"
#include "ui/platform/fonts.hpp"

namespace {

namespace md = quarn::app::ui::markdown;
using quarn::ui::DrawContext;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kWidth = 900;
constexpr float kSize = 13.0f;
constexpr const char* kFont = "DejaVu Sans";

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A comment line makes a new cache key for the same diagram: every round is a first appearance.
std::string chart(int round, const char* part) {
    static const std::string text = quarn::mermaid::bench::compact_flowchart(2000);
    return text + "%% " + part + " " + std::to_string(round) + "\n";
}

void paint(const md::Layout& layout, const std::vector<md::Block>& blocks) {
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
    p.font = kFont;
    p.style = md::preview_style();
    p.size = kSize;
    p.clip_top = 0;
    p.clip_bottom = 900;
    p.origin_x = 16;
    p.origin_y = 16;
    md::draw_layout(*ctx, layout.nodes, blocks, quarn::app::widgets::ThemeColors{}, p);
    (void)std::move(*ctx).finish_recording();
}

double first_frame(int round) {
    const std::string doc = "# Plan\n\nThe whole flow:\n\n```mermaid\n" + chart(round, "frame") + "```\n";
    const auto start = Clock::now();
    const auto blocks = md::parse(doc);
    auto ctx = DrawContext::new_measuring();
    const md::Layout layout = md::build_layout(ctx, blocks, kWidth, kFont, md::preview_style(), kSize);
    paint(layout, blocks);
    const double spent = ms_since(start);
    if (!layout.diagrams_pending) std::fprintf(stderr, "the first frame did not find its diagram pending\n");
    // The worker finishes this one before the next part starts, untimed.
    const std::string source = chart(round, "frame");
    while (md::lookup_diagram(source).status == md::DiagramStatus::Pending && ms_since(start) < 30'000)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return spent;
}

double cached_frame(const md::DiagramModel& model) {
    const auto start = Clock::now();
    auto ctx = DrawContext::begin_recording(1.0f);
    md::draw_prims(*ctx, model, 1.0f, 0, 0, quarn::app::widgets::ThemeColors{});
    (void)std::move(*ctx).finish_recording();
    return ms_since(start);
}

double one_thread(int round) {
    const std::string source = chart(round, "alone");
    const auto start = Clock::now();
    const md::DiagramWaitScope here;
    const auto found = md::lookup_diagram(source);
    const double spent = ms_since(start);
    if (found.status != md::DiagramStatus::Ready) std::fprintf(stderr, "the diagram was not drawn\n");
    return spent;
}

double on_worker(int round) {
    const std::string source = chart(round, "worker");
    const auto start = Clock::now();
    md::DiagramLookup found = md::lookup_diagram(source);
    while (found.status == md::DiagramStatus::Pending && ms_since(start) < 30'000) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        found = md::lookup_diagram(source);
    }
    const double spent = ms_since(start);
    if (found.status != md::DiagramStatus::Ready)
        std::fprintf(stderr, "the worker did not draw the diagram\n");
    return spent;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string load() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

void print_phases() {
    class Measurer final : public quarn::mermaid::output::TextMeasurer {
    public:
        std::pair<float, float> measure_line(std::string_view text, float font_size) const override {
            return inner.measure_line(text, font_size);
        }
        md::DrawContextMeasurer inner;
    } measurer;
    const auto start = Clock::now();
    const auto parsed = quarn::mermaid::parser::parse(chart(0, "phases"));
    const double parse_ms = ms_since(start);
    quarn::mermaid::layout::PhaseTimes times;
    const auto laid = quarn::mermaid::layout::layout(
        *parsed, quarn::mermaid::layout::LayoutStyle{16, 16, 8, 40, 56, 14, 24}, measurer,
        [] { return false; }, times);
    std::printf("phases: parse %.2f ms", parse_ms);
    for (const auto& [name, spent] : times.phases)
        std::printf(", %.*s %.2f ms", static_cast<int>(name.size()), name.data(),
                    std::chrono::duration<double, std::milli>(spent).count());
    std::printf(" (%zu nodes)\n", laid ? laid->nodes.size() : 0);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    quarn::ui::platform::install_text_measurer();
    // The anchor's diagram, and one warm-up of every part.
    const auto anchor = [] {
        const md::DiagramWaitScope here;
        return md::lookup_diagram(chart(-1, "anchor"));
    }();
    if (!anchor.diagram || !anchor.diagram->model) {
        std::fprintf(stderr, "the anchor diagram was not drawn\n");
        return 1;
    }
    (void)first_frame(-1), (void)one_thread(-1), (void)on_worker(-1),
        (void)cached_frame(*anchor.diagram->model);

    std::vector<double> first, cached, worker, alone;
    for (int r = 0; r < rounds; ++r) {
        first.push_back(first_frame(r));
        cached.push_back(cached_frame(*anchor.diagram->model));
        worker.push_back(on_worker(r));
        alone.push_back(one_thread(r));
    }
    const double f = median(first), c = median(cached), w = median(worker), a = median(alone);
    std::printf(
        "2,000-node flowchart (%zu bytes), %d rounds, medians: first frame %.2f ms, cached frame %.2f ms, "
        "worker %.2f ms, one thread %.2f ms\n",
        chart(0, "size").size(), rounds, f, c, w, a);
    std::printf("frames %.2f (target <= 3), worker %.2fx one thread (target <= 1.5), load %s\n", f / c, w / a,
                load().c_str());
    if (std::getenv("QUARN_DIAGRAM_PHASES")) print_phases();
    return 0;
}
