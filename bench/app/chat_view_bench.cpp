// The chat panel's conversation view with the real font engine, against an anchor measured in the same
// run:
//
//  - scrolling through 10,000 messages (paragraphs, code blocks, tables, thinking) one screen per frame,
//    frames 16 ms apart as a display paces them, from a view that has just received the conversation:
//    each frame's paint takes in what the "chat-layout" worker finished and lays out on the spot what is
//    on screen without any layout. Anchor: painting the same screens of a view whose every message was
//    laid out in advance, at the same pace (a frame after 16 ms of other work finds colder caches than
//    one straight after another). Target: p95 within 1.5x the anchor's p95.
//  - opening the conversation: handing the 10,000 messages to a fresh view and painting its first frame
//    (its last screen) against the anchor's median frame. Target: within 3x. Measured for a conversation
//    shown before and for one whose texts were never laid out.
//
// Times are the UI thread's CPU time, so that other programs on a busy machine do not move them; the
// worker's share runs on its own thread and is not in a frame.
//
//   chat_view_bench [--messages=N] [benchmark flags]

#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "app/ui/chat/conversation_view.hpp"
#include "app/ui/chat/layout_worker.hpp"
#include "support/flags.hpp"
#include "support/samples.hpp"
#include "ui/draw_context.hpp"
#include "ui/platform/fonts.hpp"

namespace {

using namespace quarn;
using app::ui::chat::ConversationMessage;
using app::ui::chat::ConversationView;
using app::ui::chat::LayoutWorker;

// CPU time of the calling thread, in seconds.
double thread_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

constexpr ui::Rect kFrame{0, 0, 420, 760};
constexpr int kScreens = 120;  // frames of one scroll pass
std::size_t g_messages = 10000;

void setup_fonts() {
    static bool done = false;
    if (!done) {
        ui::platform::install_text_measurer();
        done = true;
    }
}

// A conversation of `n` messages: user prompts, answers with prose, code and tables, folded thinking.
// A non-empty `salt` ends every message's text with it and the message's number, so that no text was
// laid out before.
std::vector<ConversationMessage> conversation(std::size_t n, const std::string& salt = {}) {
    static const std::vector<std::string> kAnswers = {
        "The build fails because the linker sees two definitions of `parse_header`. Move the helper into "
        "one translation unit and declare it in the header; the other file then links against it.",
        "Here is the change:\n\n```cpp\nstd::optional<Header> parse_header(std::string_view s) {\n"
        "    if (s.size() < 4) return std::nullopt;\n    return Header{s.substr(0, 4)};\n}\n```\n\n"
        "Run the tests again after it.",
        "| file | lines | status |\n|:--|--:|:--|\n| parser.cpp | 412 | changed |\n| header.hpp | 38 | "
        "changed |\n| main.cpp | 97 | unchanged |\n\nTwo files changed, one is left as it was.",
        "- read the failing test's output\n- find where the second definition comes from\n- remove it\n\n"
        "> The order matters: removing first would hide the real cause.",
    };
    std::vector<ConversationMessage> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::string id = "m" + std::to_string(i);
        const std::string tail = salt.empty() ? "" : "\n\n" + salt + " " + std::to_string(i);
        if (i % 4 == 0)
            out.push_back(ConversationMessage::make(
                id, 0, 0, "10:00", "", "Why does step " + std::to_string(i) + " fail to link?" + tail));
        else if (i % 8 == 3)
            out.push_back(ConversationMessage::make(
                id, 1, 1, "10:01", "model",
                "Thinking about the linker's output for step " + std::to_string(i) + "." + tail));
        else
            out.push_back(
                ConversationMessage::make(id, 1, 0, "10:01", "model", kAnswers[i % kAnswers.size()] + tail));
    }
    return out;
}

double paint_seconds(ConversationView& view) {
    auto ctx = ui::DrawContext::begin_recording(1.0f);
    const double start = thread_seconds();
    view.invalidate();
    view.paint(*ctx);
    const double s = thread_seconds() - start;
    benchmark::DoNotOptimize(std::move(*ctx).finish_recording());
    return s;
}

// One pass from the top, one screen further each frame.
void scroll_pass(benchmark::State& state, ConversationView& view, const std::string& name, bool paced) {
    view.set_stick_to_bottom(false);
    view.set_scroll_offset(0);
    for (int frame = 0; frame < kScreens; ++frame) {
        if (paced) std::this_thread::sleep_for(std::chrono::milliseconds(16));
        view.set_scroll_offset(frame * kFrame.h);
        const double s = paint_seconds(view);
        bench::samples().add(name, s * 1e3);
        if (frame == 0) state.SetIterationTime(s);
    }
}

// Anchor: every message laid out before the pass.
void BM_ScrollLaidOut(benchmark::State& state) {
    setup_fonts();
    ConversationView view;
    view.arrange(kFrame);
    view.set_conversation_messages(std::nullopt, "c", conversation(g_messages));
    for (std::size_t i = 0; i < view.messages().size(); ++i)
        view.queue_layout_for_index(i, true);
    view.rebuild_extents();
    for (auto _ : state)
        scroll_pass(state, view, "laid_out", true);
}

// A view that has just received the conversation, scrolled at a display's pace.
void BM_ScrollFresh(benchmark::State& state) {
    setup_fonts();
    for (auto _ : state) {
        ConversationView view;
        view.arrange(kFrame);
        view.set_conversation_messages(std::nullopt, "c", conversation(g_messages));
        paint_seconds(view);
        scroll_pass(state, view, "fresh", true);
    }
}

// Opening: the messages handed over and the first frame, which shows the last screen. Arg 0: a
// conversation shown before (its texts laid out in an earlier round); arg 1: one whose every text is new.
void BM_Open(benchmark::State& state) {
    setup_fonts();
    const bool unseen = state.range(0) == 1;
    int round = 0;
    for (auto _ : state) {
        auto messages = conversation(g_messages, unseen ? "round " + std::to_string(++round) : "");
        ConversationView view;
        view.arrange(kFrame);
        const double start = thread_seconds();
        view.set_conversation_messages(std::nullopt, "c", std::move(messages));
        auto ctx = ui::DrawContext::begin_recording(1.0f);
        view.paint(*ctx);
        const double s = thread_seconds() - start;
        bench::note(state, unseen ? "open_unseen" : "open", s);
        if (view.paint_range().second != g_messages) state.SkipWithError("the last message is not on screen");
    }
}

}  // namespace

int main(int argc, char** argv) {
    quarn::bench::take_flags(argc, argv,
                             {{"--messages=", [](const std::string& v) { g_messages = std::stoul(v); }}});
    benchmark::Initialize(&argc, argv);
    benchmark::RegisterBenchmark("BM_ScrollLaidOut", BM_ScrollLaidOut)->Iterations(3)->UseManualTime();
    benchmark::RegisterBenchmark("BM_ScrollFresh", BM_ScrollFresh)->Iterations(3)->UseManualTime();
    quarn::bench::register_timed("BM_Open", BM_Open, 0, 15);
    quarn::bench::register_timed("BM_Open", BM_Open, 1, 15);
    benchmark::RunSpecifiedBenchmarks();
    auto& s = quarn::bench::samples();
    const double a95 = s.percentile("laid_out", 0.95), f95 = s.percentile("fresh", 0.95);
    if (a95 > 0 && f95 > 0)
        std::printf(
            "scroll frame p95: %.3f ms against %.3f ms laid out in advance, ratio %.2fx (target <= 1.5x)\n",
            f95, a95, f95 / a95);
    quarn::bench::print_ratio("open to last screen", "open", "laid_out", 3.0, "ms", 3);
    quarn::bench::print_ratio("open to last screen, texts never laid out", "open_unseen", "laid_out", 3.0,
                              "ms", 3);
    std::printf("layout jobs left pending: %zu\n", LayoutWorker::instance().pending_count());
    benchmark::Shutdown();
    return 0;
}
