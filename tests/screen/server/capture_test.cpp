// X11 capture under a private Xvfb (displays, windows, DAMAGE, a server that dies) and the capture
// pipeline's failure rules with a scripted source and encoder.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstring>
#include <thread>

#include "adb_stand_in.hpp"
#include "common/test_deadline.hpp"
#include "screen/server/capture/pipeline.hpp"
#include "screen/server/encoder/tunables.hpp"
#include "screen/server/platform/x11_capture.hpp"
#include "screen/transport/server/handshake.hpp"
#include "xvfb_fixture.hpp"

namespace srv = quarn::screen::server;
namespace plat = quarn::screen::server::platform;
namespace enc = quarn::screen::server::encoder;
namespace sv = quarn::screen::common::server;
namespace tk = quarn::screen::common::token;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using quarn::test::Xvfb;

namespace {

// What `xsetroot -solid` does: a new root background, painted at once.
void set_root_colour(std::uint32_t rgb) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_change_window_attributes(c, screen->root, XCB_CW_BACK_PIXEL, &rgb);
    xcb_clear_area(c, 0, screen->root, 0, 0, 0, 0);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
}

// The pixel at (x, y) as 0xRRGGBB.
std::uint32_t rgb(const enc::RawFrame& f, std::uint32_t x, std::uint32_t y) {
    const auto* p = f.pixels->data() + (std::size_t{y} * f.width + x) * 4;
    return std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
}

// The next frame within the deadline, skipping none.
std::optional<enc::RawFrame> frame_within(plat::X11Capture& cap,
                                          std::chrono::milliseconds limit = quarn::test::kDeadline) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        auto got = cap.next(Clock::now() + 100ms);
        if (!got) return std::nullopt;
        if (*got) return std::move(**got);
    }
    return std::nullopt;
}

TEST(X11Capture, DisplayFramesFollowDamageOnly) {
    Xvfb x;
    if (!x.ok()) GTEST_SKIP() << "Xvfb cannot run here";
    auto monitors = plat::list_monitors();
    ASSERT_TRUE(monitors) << monitors.error().message();
    ASSERT_EQ(monitors->size(), 1u);
    EXPECT_EQ(monitors->front().width, 1024u);
    EXPECT_NE(monitors->front().uuid.find('-'), std::string::npos);
    EXPECT_EQ(monitors->front().uuid, plat::monitor_uuid(monitors->front().name, {}));  // stable, EDID-less
    const quarn::screen::server::testing::AdbStandIn adb;
    auto rows = srv::source::catalog();
    // What the Android tools offer besides devices follows the display's row.
    std::erase_if(rows, [](const auto& r) { return r.kind == srv::SourceKind::Android; });
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, "display:" + monitors->front().uuid);
    EXPECT_TRUE(rows[0].primary);

    set_root_colour(0xff0000);
    auto cap = plat::X11Capture::open(*srv::SourceSelection::parse(rows[0].id));
    ASSERT_TRUE(cap) << cap.error().message();
    auto first = frame_within(**cap);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->width, 1024u);
    EXPECT_EQ(first->height, 768u);
    EXPECT_EQ(rgb(*first, 500, 400), 0xff0000u);
    // A still screen gives no frame.
    auto still = (*cap)->next(Clock::now() + 300ms);
    ASSERT_TRUE(still);
    EXPECT_FALSE(*still);
    set_root_colour(0x0000ff);
    auto blue = frame_within(**cap);
    ASSERT_TRUE(blue);
    EXPECT_EQ(rgb(*blue, 500, 400), 0x0000ffu);

    // The server goes away mid-stream: the capture says so.
    x.kill_now();
    std::optional<std::string> error;
    const auto until = Clock::now() + quarn::test::kDeadline;
    while (!error && Clock::now() < until) {
        auto got = (*cap)->next(Clock::now() + 100ms);
        if (!got) error = got.error().message();
    }
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("capture error: the X server connection was lost"), std::string::npos) << *error;
}

TEST(X11Capture, WindowsAreCroppedToEvenSizesAndFollowResizes) {
    Xvfb x;
    if (!x.ok()) GTEST_SKIP() << "Xvfb cannot run here";
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c));
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t w = xcb_generate_id(c);
    const std::uint32_t values[] = {0x00ff00};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 10, 10, 641, 479, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL, values);
    const std::string title = "quarn capture test";
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(title.size()), title.data());
    xcb_map_window(c, w);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));

    auto by_title = plat::X11Capture::open(*srv::SourceSelection::parse("title:" + title));
    ASSERT_TRUE(by_title) << by_title.error().message();
    auto missing = plat::X11Capture::open(*srv::SourceSelection::parse("title:no such window"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, srv::Error::Kind::SourceNotFound);

    auto cap = plat::X11Capture::open(*srv::SourceSelection::parse("window:" + std::to_string(w)));
    ASSERT_TRUE(cap) << cap.error().message();
    auto first = frame_within(**cap);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->width, 640u);
    EXPECT_EQ(first->height, 478u);
    EXPECT_EQ(rgb(*first, 320, 240), 0x00ff00u);

    const std::uint32_t size[] = {300, 200};
    xcb_configure_window(c, w, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
    xcb_flush(c);
    std::optional<enc::RawFrame> resized;
    const auto until = Clock::now() + quarn::test::kDeadline;
    while (Clock::now() < until && (!resized || resized->width != 300))
        resized = frame_within(**cap, 1s);
    ASSERT_TRUE(resized);
    EXPECT_EQ(resized->width, 300u);
    EXPECT_EQ(resized->height, 200u);

    xcb_destroy_window(c, w);
    xcb_flush(c);
    std::optional<std::string> error;
    while (!error && Clock::now() < until) {
        auto got = (*cap)->next(Clock::now() + 100ms);
        if (!got) error = got.error().message();
    }
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("was closed"), std::string::npos) << *error;
    xcb_disconnect(c);
}

TEST(X11Capture, MonitorsAreListedAndPickedFromARecordedList) {
    // RandR order is kept; the primary flag follows RandR, and the first is primary when none is.
    std::vector<plat::X11Monitor> monitors{
        {400, "DP-1", plat::monitor_uuid("DP-1", {1, 2}), 0, 0, 2560, 1440, false},
        {401, "HDMI-1", plat::monitor_uuid("HDMI-1", {}), 2560, 0, 1920, 1080, true}};
    auto rows = plat::display_rows(monitors);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].id, "display:" + monitors[0].uuid);
    EXPECT_EQ(rows[0].title, "Display 400");
    EXPECT_FALSE(rows[0].primary);
    EXPECT_TRUE(rows[1].primary);
    EXPECT_EQ(rows[1].width, 1920u);
    EXPECT_NE(monitors[0].uuid, plat::monitor_uuid("DP-1", {}));  // the EDID counts
    EXPECT_EQ(monitors[0].uuid[14], '5');                         // version 5

    monitors[1].primary = false;
    EXPECT_TRUE(plat::display_rows(monitors)[0].primary);

    struct Row {
        std::string spec;
        std::optional<std::uint32_t> id;
    };
    monitors[1].primary = true;
    std::string upper = monitors[0].uuid;
    for (auto& ch : upper)
        ch = static_cast<char>(std::toupper(ch));
    for (const auto& r : std::vector<Row>{{"main", 401},
                                          {"display:401", 401},
                                          {"display:" + upper, 400},
                                          {"name:DP-1", 400},
                                          {"name:", 401},
                                          {"display:402", std::nullopt},
                                          {"display:x1", std::nullopt},
                                          {"display:0-0", std::nullopt},
                                          {"name:VGA", std::nullopt}}) {
        auto picked = plat::pick_monitor(monitors, *srv::SourceSelection::parse(r.spec));
        if (r.id) {
            ASSERT_TRUE(picked) << r.spec;
            EXPECT_EQ(picked->id, *r.id) << r.spec;
        } else {
            ASSERT_FALSE(picked) << r.spec;
            EXPECT_EQ(picked.error().kind, srv::Error::Kind::SourceNotFound) << r.spec;
        }
    }
}

// ---- The pipeline's failure rules --------------------------------------------------------------------

struct ScriptedSource final : srv::capture::FrameSource {
    bool still = false;  // only the first call gives a frame
    int calls = 0;
    quarn::expected<std::optional<enc::RawFrame>, srv::Error> next(Clock::time_point deadline) override {
        if (still && calls++ > 0) {
            std::this_thread::sleep_until(deadline);
            return std::optional<enc::RawFrame>{};
        }
        auto px = std::make_shared<std::vector<std::uint8_t>>(64 * 48 * 4, 0x80);
        return std::optional<enc::RawFrame>(enc::RawFrame{Clock::now(), px, 64, 48});
    }
    std::string display_id() const override { return "1"; }
};

struct ScriptedEncoder final : enc::VideoEncoder {
    std::shared_ptr<std::atomic<int>> failures_left;
    std::shared_ptr<std::atomic<int>> encodes;
    quarn::expected<std::vector<enc::EncodedFrame>, srv::Error> encode(const enc::RawFrame& f,
                                                                       bool) override {
        ++*encodes;
        if (failures_left->fetch_sub(1) > 0)
            return quarn::unexpected(
                srv::Error{srv::Error::Kind::Encoder, "scripted failure", std::nullopt, 0});
        return std::vector<enc::EncodedFrame>{{{0, 0, 0, 1, 0x65, 0x88}, f.captured, true}};
    }
    quarn::expected<std::vector<enc::EncodedFrame>, srv::Error> poll() override {
        return std::vector<enc::EncodedFrame>{};
    }
    std::vector<std::uint8_t> sps_pps() const override { return {0, 0, 0, 1, 0x67}; }
    std::string name() const override { return "scripted"; }
    std::pair<std::uint32_t, std::uint32_t> dimensions() const override { return {64, 48}; }
    std::uint32_t bitrate_kbps() const override { return enc::effective_bitrate(1000, 64, 48); }
    enc::VideoCodec codec() const override { return enc::VideoCodec::H264; }
};

struct PipelineRun {
    std::unique_ptr<sv::MediaServer> transport;
    std::shared_ptr<srv::StreamingEventChannel> events = std::make_shared<srv::StreamingEventChannel>();
    std::shared_ptr<srv::capture::EndedChannel> ended = std::make_shared<srv::capture::EndedChannel>();
    srv::capture::CaptureShared shared;
    std::shared_ptr<std::atomic<int>> failures_left = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> encodes = std::make_shared<std::atomic<int>>(0);
    std::vector<Clock::time_point> creations;
    std::mutex mutex;
    int creation_failures = 0;
    bool still = false;
    std::thread thread;

    PipelineRun() {
        enc::reset_tunables_for_tests();
        sv::ServerConfig config;
        config.bind = {*tk::IpAddress::parse("127.0.0.1"), 0};
        config.dual_stack = false;
        config.authorizer =
            std::make_shared<sv::Hs1Authorizer>(sv::authorizer_for(std::make_shared<tk::TokenAuthorizer>()));
        transport = std::move(*sv::MediaServer::start(std::move(config)));
        shared.fps = 200;
        shared.bitrate_kbps = 1000;
        shared.stats = true;
    }
    void start() {
        srv::capture::PipelineDeps deps;
        deps.open = [this](const srv::SourceSelection&, const std::string&)
            -> quarn::expected<std::unique_ptr<srv::capture::FrameSource>, srv::Error> {
            auto s = std::make_unique<ScriptedSource>();
            s->still = still;
            return std::unique_ptr<srv::capture::FrameSource>(std::move(s));
        };
        deps.factory =
            [this](const enc::EncoderConfig&,
                   enc::Candidate) -> quarn::expected<std::unique_ptr<enc::VideoEncoder>, srv::Error> {
            std::lock_guard lock(mutex);
            creations.push_back(Clock::now());
            if (creation_failures > 0) {
                --creation_failures;
                return quarn::unexpected(
                    srv::Error{srv::Error::Kind::Encoder, "no encoder yet", std::nullopt, 0});
            }
            auto e = std::make_unique<ScriptedEncoder>();
            e->failures_left = failures_left;
            e->encodes = encodes;
            return std::unique_ptr<enc::VideoEncoder>(std::move(e));
        };
        thread = std::thread([this, deps] { srv::capture::run(shared, *transport, events, ended, deps); });
    }
    ~PipelineRun() {
        shared.stop->store(true);
        if (thread.joinable()) thread.join();
        transport->shutdown_blocking();
    }
};

TEST(CapturePipeline, SixteenEncodeErrorsInARowEndIt) {
    struct Row {
        int failures;
        bool ends;
    };
    for (const auto& r : std::vector<Row>{{15, false}, {16, true}}) {
        PipelineRun p;
        p.failures_left->store(r.failures);
        p.start();
        std::vector<std::pair<std::uint16_t, std::string>> ended;
        ASSERT_TRUE(quarn::test::poll_until([&] {
            for (auto& item : p.ended->drain())
                ended.push_back(item);
            return p.encodes->load() > 20 || !ended.empty();
        }));
        if (r.ends) {
            p.thread.join();
            EXPECT_EQ(p.encodes->load(), 16);
            ASSERT_EQ(ended.size(), 1u);
            EXPECT_EQ(ended[0].second, "encoder failed repeatedly: encoder error: scripted failure");
        } else {
            EXPECT_TRUE(ended.empty());
        }
    }
}

TEST(CapturePipeline, AFailedEncoderCreationRetriesAfterASecondOnAStillScreen) {
    PipelineRun p;
    p.still = true;
    p.creation_failures = 3;  // every candidate of the first try
    p.start();
    ASSERT_TRUE(quarn::test::poll_until([&] { return p.encodes->load() >= 1; }));
    std::lock_guard lock(p.mutex);
    ASSERT_GE(p.creations.size(), 4u);  // three candidates failed, then one worked
    EXPECT_GE(p.creations[3] - p.creations[0], 1s);
    // The failure was reported once.
    int errors = 0;
    for (;;) {
        auto e = p.events->receive(0ms);
        auto* event = std::get_if<srv::StreamingEvent>(&e);
        if (!event) break;
        if (auto* pe = std::get_if<srv::streaming_event::PipelineError>(event)) {
            ++errors;
            EXPECT_EQ(pe->message.rfind("encoder init failed: encoder error: no suitable H264", 0), 0u)
                << pe->message;
        }
    }
    EXPECT_EQ(errors, 1);
}

}  // namespace
