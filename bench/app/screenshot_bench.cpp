// Region screenshots against their anchors, in one run:
//
//  - render_image and PNG encoding of a 3840 × 2160 selection with 20 annotations; anchor: libpng
//    encoding the same pixels alone;
//  - capturing a 1920 × 1200 screen of a private Xvfb; anchor: a bare XGetImage of the same screen.
//
//   screenshot_bench [benchmark flags]

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>

#include "app/ui/screenshot/capture.hpp"
#include "app/ui/screenshot/export.hpp"
#include "support/samples.hpp"
#include "support/xvfb.hpp"

namespace {

using namespace quarn::app::ui::screenshot;
using quarn::ui::Color;
using quarn::ui::Rect;
using Clock = std::chrono::steady_clock;

constexpr std::int32_t kRenderW = 3840, kRenderH = 2160;
constexpr std::int32_t kScreenW = 1920, kScreenH = 1200;

// The name is the key under which print_summary() later asks for the median, so it must match the
// strings there.
void note(benchmark::State& state, const std::string& name, Clock::time_point started) {
    quarn::bench::note(state, name, std::chrono::duration<double>(Clock::now() - started).count());
}
double median(const std::string& name) {
    return quarn::bench::samples().median(name);
}

// A 3840 × 2160 display of a photo-like gradient with some texture, at scale 1.
const DisplaySnapshot& big_display() {
    // Built on the first call and shared from then on, so whichever benchmark calls first pays for
    // filling about 33 million bytes.
    static const DisplaySnapshot d = [] {
        DisplaySnapshot s;
        s.width = kRenderW;
        s.height = kRenderH;
        s.pixel_width = kRenderW;
        s.pixel_height = kRenderH;
        auto pixels = std::make_shared<std::vector<std::uint8_t>>(std::size_t{kRenderW} * kRenderH * 4);
        // A fixed seed gives the same pixels on every run, which keeps the PNG work comparable
        // between runs.
        std::uint32_t noise = 12345;
        for (std::size_t i = 0; i < pixels->size(); i += 4) {
            // Four bytes make a pixel: i = 15364 is p = 3841, which is x = 1, y = 1.
            const std::size_t p = i / 4, x = p % kRenderW, y = p / kRenderW;
            // Unsigned arithmetic wraps at 32 bits. The top three bits are used, adding 0 to 7 to
            // the red channel, so that rows are not perfectly smooth for the encoder.
            noise = noise * 1103515245u + 12345u;
            (*pixels)[i] = static_cast<std::uint8_t>(x * 255 / kRenderW + (noise >> 29));
            (*pixels)[i + 1] = static_cast<std::uint8_t>(y * 255 / kRenderH);
            (*pixels)[i + 2] = static_cast<std::uint8_t>((x + y) / 32);
            (*pixels)[i + 3] = 255;
        }
        s.image = pixels;
        return s;
    }();
    return d;
}

// Twenty annotations of the three kinds spread over the selection.
std::vector<Annotation> annotations() {
    std::vector<Annotation> out;
    for (int i = 0; i < 20; ++i) {
        const std::uint8_t kind = static_cast<std::uint8_t>(i % 3);
        const Color c = kind == 0 ? Color::rgba(0x21, 0x96, 0xf3, 0x5a) : Color::rgba(0xf4, 0x43, 0x36);
        // The marks stay inside the selection: the last one, i = 19, starts at x = 3330, y = 1620
        // and ends at 3730, 1920. Kind 0 gets a translucent colour, so blending is part of the
        // measured work.
        out.push_back(Annotation{Rect{100 + i * 170, 100 + (i % 5) * 380, 400, 300}, c, kind});
    }
    return out;
}

// Both rendering and encoding fall between the clock reads; the list of annotations is made
// beforehand.
void BM_RenderAndPng(benchmark::State& state) {
    const auto marks = annotations();
    for (auto _ : state) {
        const auto started = Clock::now();
        auto png = render_png({big_display()}, Rect{0, 0, kRenderW, kRenderH}, marks);
        if (!png) state.SkipWithError(png.error().c_str());
        note(state, "render+png", started);
    }
}

// The image is rendered once, before the loop, with the same annotations as in BM_RenderAndPng.
// The timed part is the encoding alone, so the ratio of the two shows what rendering adds.
void BM_LibpngAlone(benchmark::State& state) {
    const auto image = render_image({big_display()}, Rect{0, 0, kRenderW, kRenderH}, annotations());
    if (!image) {
        state.SkipWithError(image.error().c_str());
        return;
    }
    for (auto _ : state) {
        const auto started = Clock::now();
        auto png = encode_png(*image);
        if (!png) state.SkipWithError(png.error().c_str());
        note(state, "libpng", started);
    }
}

// Starts the screen on the first call and keeps it for both capture benchmarks. They call this
// before their loops, so the start is not timed. Returning the optional itself lets main() reset
// it.
std::optional<quarn::bench::Xvfb>& xvfb() {
    static std::optional<quarn::bench::Xvfb> x;
    if (!x) x.emplace(std::to_string(kScreenW) + "x" + std::to_string(kScreenH) + "x24");
    return x;
}

void BM_Capture(benchmark::State& state) {
    xvfb();
    for (auto _ : state) {
        const auto started = Clock::now();
        auto shots = capture_displays({Rect{0, 0, kScreenW, kScreenH}});
        if (!shots) state.SkipWithError(shots.error().c_str());
        note(state, "capture", started);
    }
}

// Connecting, fetching the image and disconnecting are all timed. XOpenDisplay(nullptr) takes the
// display's name from the DISPLAY variable, so the private screen must be up before the loop.
void BM_BareXGetImage(benchmark::State& state) {
    xvfb();
    for (auto _ : state) {
        const auto started = Clock::now();
        ::Display* x = XOpenDisplay(nullptr);
        if (!x) {
            state.SkipWithError("no X display");
            break;
        }
        XImage* image = XGetImage(x, DefaultRootWindow(x), 0, 0, kScreenW, kScreenH, AllPlanes, ZPixmap);
        if (image) XDestroyImage(image);
        XCloseDisplay(x);
        note(state, "XGetImage", started);
    }
}

// A median of zero or less counts as no result: its line is left out, which also avoids dividing
// by zero.
void print_summary() {
    const auto ratio = [](const char* what, const char* mine_name, const char* anchor_name, double target) {
        const double mine = median(mine_name), base = median(anchor_name);
        if (mine <= 0 || base <= 0) return;
        std::printf("%s: %.2f ms, anchor %s %.2f ms, ratio %.2fx (target <= %.1fx)\n", what, mine,
                    anchor_name, base, mine / base, target);
    };
    std::printf("\n");
    ratio("render_image + PNG of 3840 x 2160 with 20 annotations", "render+png", "libpng", 1.3);
    ratio("capture of a 1920 x 1200 screen", "capture", "XGetImage", 1.3);
}

}  // namespace

int main(int argc, char** argv) {
    using Body = void (*)(benchmark::State&);
    // In a full run this order lets BM_LibpngAlone build the shared display during its setup,
    // before BM_RenderAndPng starts its clock.
    const std::pair<const char*, Body> all[] = {{"BM_LibpngAlone", BM_LibpngAlone},
                                                {"BM_RenderAndPng", BM_RenderAndPng},
                                                {"BM_BareXGetImage", BM_BareXGetImage},
                                                {"BM_Capture", BM_Capture}};
    for (const auto& [name, fn] : all)
        benchmark::RegisterBenchmark(name, fn)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
    // Takes the library's own flags out of argv, so whatever is left afterwards is unknown and
    // ends the program with 1.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Drops the screen here instead of leaving it to static destruction at exit.
    xvfb().reset();
    print_summary();
    return 0;
}
