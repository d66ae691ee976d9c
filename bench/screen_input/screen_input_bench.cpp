// Pointer input of a desktop stream against a bare XTest motion, measured in the same run.
//
// quarn: a viewer's INPUT payload (one absolute move record) handed to the stream's injector as the
// event loop hands it (`InputHandle::send_native`), decoded, queued, coalesced and injected through
// XTest by the injector's thread, until a second X client sees the motion event at the target.
// Anchor: the bench's own XTest motion followed by a round trip (XSync), until the same client sees it.
// The figure is the median latency of 300 moves each, alternating between the two. Target: ratio
// within 2. The datagram's decryption and dispatch before the injector are measured by
// bench/screen/common's transport benchmarks.
//
//   build/bench/screen_input/screen_input_bench --benchmark_min_time=1x

#include <benchmark/benchmark.h>
#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "screen/server/input/injector.hpp"
#include "screen/server/platform/x11_input.hpp"
#include "support/xvfb.hpp"

namespace in = quarn::screen::server::input;
namespace pf = quarn::screen::server::platform;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int kMoves = 300;
constexpr std::uint16_t kW = 1024, kH = 768;

// A client with a window over the whole screen that reports pointer motion.
class Observer {
public:
    Observer() {
        c_ = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(c_)) std::abort();
        auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        const std::uint32_t values[] = {1, XCB_EVENT_MASK_POINTER_MOTION};
        const xcb_window_t w = xcb_generate_id(c_);
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, kW, kH, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        xcb_map_window(c_, w);
        std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    }
    ~Observer() { xcb_disconnect(c_); }

    // Waits for the motion event at (x, y); false after 5 s.
    bool seen(std::int16_t x, std::int16_t y) {
        const auto end = Clock::now() + 5s;
        for (;;) {
            while (auto* e = xcb_poll_for_event(c_)) {
                const bool at = (e->response_type & 0x7f) == XCB_MOTION_NOTIFY &&
                                reinterpret_cast<xcb_motion_notify_event_t*>(e)->root_x == x &&
                                reinterpret_cast<xcb_motion_notify_event_t*>(e)->root_y == y;
                std::free(e);
                if (at) return true;
            }
            if (Clock::now() > end) return false;
            pollfd fd{xcb_get_file_descriptor(c_), POLLIN, 0};
            ::poll(&fd, 1, 100);
        }
    }

private:
    xcb_connection_t* c_ = nullptr;
};

std::vector<std::uint8_t> move_record(std::int32_t x, std::int32_t y) {
    std::vector<std::uint8_t> r{0x01};
    for (const std::int32_t v : {x, y})
        for (int i = 0; i < 4; ++i)
            r.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * i)));
    return r;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void BM_PointerMoveToSeen(benchmark::State& state) {
    quarn::bench::Xvfb x("1024x768x24");
    Observer observer;
    auto injector = in::InputInjector::spawn(in::Rect{}, pf::open_x11_input);
    if (!injector) std::abort();
    const auto handle = (*injector)->handle();
    const in::Viewer viewer{*quarn::screen::common::token::IpAddress::parse("192.0.2.7"), 40000};
    xcb_connection_t* anchor = xcb_connect(nullptr, nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(anchor)).data->root;

    std::vector<double> ours, theirs;
    int k = 0;
    for (auto _ : state) {
        for (int i = 0; i < kMoves; ++i) {
            // Each move goes somewhere new, so that no motion is a no-op.
            ++k;
            auto target = [&] {
                return std::pair<std::int16_t, std::int16_t>(
                    static_cast<std::int16_t>(10 + (k * 37) % (kW - 20)),
                    static_cast<std::int16_t>(10 + (k * 53) % (kH - 20)));
            };
            auto [qx, qy] = target();
            auto t0 = Clock::now();
            handle.send_native(viewer, move_record(qx, qy));
            if (!observer.seen(qx, qy)) std::abort();
            ours.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());

            ++k;
            auto [ax, ay] = target();
            t0 = Clock::now();
            xcb_test_fake_input(anchor, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, ax, ay, 0);
            std::free(xcb_get_input_focus_reply(anchor, xcb_get_input_focus(anchor), nullptr));
            if (!observer.seen(ax, ay)) std::abort();
            theirs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
    }
    xcb_disconnect(anchor);
    state.counters["quarn_us"] = median(ours);
    state.counters["xtest_us"] = median(theirs);
    state.counters["ratio"] = median(ours) / median(theirs);
}
BENCHMARK(BM_PointerMoveToSeen)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
