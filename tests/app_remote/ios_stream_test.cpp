// The iOS window on a private Xvfb, fed by a stream-session double: when the debug tab starts a
// simulator's stream, the double registers the stream's slots in the model and pumps into them what
// the real decoder makes of a recorded H.264 fixture (four coloured quadrants). The window opened
// before any list starts the first available simulator, takes the size its screen asks for, shows the
// picture the right way up in the phone frame, and clicks at the picture's corners and centre reach
// the stream as touches at the matching places.

// The widget kit's fixtures come first: they say `ui::` for the framework.
#include "app_widgets/support/installed_model.hpp"
#include "app_widgets/support/screen_fixture.hpp"
#include "app_widgets/support/x_clients.hpp"
// clang-format off
#include "app/ui/debug/debug_panel.hpp"
// clang-format on

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "app/app_state/global.hpp"
#include "app/app_state/state/screen_stream/screen_stream.hpp"
#include "app/ui/screen_viewer/ios.hpp"
#include "screen/client/annexb.hpp"
#include "screen/client/decode_loop.hpp"
#include "screen/client/decoder.hpp"
#include "ui/platform/support/x_display.hpp"

namespace quarn::app::ui::debug {
namespace {

namespace um = app_state::ui_message;
namespace scr = app_state::screen;
namespace sclient = ::quarn::screen::client;
namespace scm = ::quarn::screen::common;
using core::ScreenSourceInfo;
using core::ScreenSourceKind;

constexpr std::uint32_t kSimW = 240, kSimH = 520;  // the fixture's picture

ScreenSourceInfo sim(std::string spec, core::ScreenSourceStatus status) {
    ScreenSourceInfo s;
    s.spec = std::move(spec);
    s.kind = ScreenSourceKind::IosSimulator;
    s.status = std::move(status);
    s.width = kSimW;
    s.height = kSimH;
    return s;
}

// The fixture's access units: each ends with its picture's slice.
std::vector<std::vector<std::uint8_t>> fixture_units() {
    std::ifstream in(std::string(QUARN_APP_REMOTE_DATA_DIR) + "/sim-quadrants.h264", std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    std::vector<std::vector<std::uint8_t>> units;
    std::vector<sclient::annexb::Nal> pending;
    for (const auto nal : sclient::annexb::split_annexb(bytes)) {
        pending.push_back(nal);
        const auto type = sclient::annexb::nal_type(sclient::annexb::kH264, nal);
        if (type == 1 || type == 5) {
            units.push_back(sclient::annexb::join(pending));
            pending.clear();
        }
    }
    return units;
}

// Stands in for the stream sessions: the stream's slots in the model, filled by the real decoder and
// frame pump; its input queue is what the sender would carry to the simulator.
class StreamSessionDouble {
public:
    explicit StreamSessionDouble(std::string source) : source_(std::move(source)) {
        stream_->source = source_;
        stream_->platform = 2;
        stream_->stop = std::make_shared<std::atomic<bool>>(false);
    }
    // Registers the stream and pumps the fixture's pictures into it; false when nothing decoded.
    bool play() {
        {
            auto m = app_state::global::instance_mut();
            std::lock_guard lock(m->screen_streams->mutex);
            m->screen_streams->map[source_] = stream_;
        }
        sclient::decoder::DecoderConfig config;
        config.preference = sclient::decoder::kPreferSoftware;
        auto decoder = sclient::decoder::create(config);
        if (!decoder) return false;
        sclient::StampedChannel frames(8, SIZE_MAX);
        std::uint32_t n = 0;
        for (const auto& unit : fixture_units()) {
            auto decoded = (*decoder)->decode(unit);
            if (!decoded) return false;
            for (auto& f : *decoded)
                frames.send({std::move(f), sclient::FrameMeta{{}, {}, {}, 0, ++n}});
        }
        scr::FramePump pump(source_, stream_, nullptr, 1, std::make_shared<std::atomic<bool>>(false),
                            std::make_shared<std::atomic<std::uint8_t>>(255), [] {});
        return n > 0 && pump.pump_once(frames, std::chrono::milliseconds(0), scr::Clock::now());
    }
    // The touches sent so far, taken.
    std::vector<scm::input::Touch> touches() {
        std::vector<scm::input::Touch> out;
        std::lock_guard lock(stream_->input->mutex);
        for (auto& batch : stream_->input->batches)
            for (auto& e : batch)
                if (auto* t = std::get_if<scm::input::Touch>(&e.value)) out.push_back(*t);
        stream_->input->batches.clear();
        return out;
    }

private:
    std::string source_;
    scr::SharedStream stream_ = std::make_shared<scr::ScreenStream>();
};

class IosStreamOnScreen : public widgets::testing::WidgetsOnScreen {
protected:
    void SetUp() override {
        WidgetsOnScreen::SetUp();
        main = std::make_unique<widgets::testing::HostWindow>(0, 0, 300, 600, widgets::testing::kColors);
        ASSERT_TRUE(wait([&] { return main->window.is_shown(); }));
        model.install(main->id());
        panel = std::make_unique<DebugPanel>();
        panel->post = [this](app_state::UiMessage m) {
            if (auto* i = std::get_if<um::ScreenStreamIntent>(&m)) intents.emplace_back(i->op, i->source);
        };
        main->add(*panel, Rect{0, 0, 300, 600});
    }
    void TearDown() override {
        panel.reset();
        model.uninstall();
        main.reset();
        WidgetsOnScreen::TearDown();
    }
    template <class Event>
    void deliver(Event what) {
        const ModelEvent event{std::move(what)};
        UIEvent e{event};
        panel->handle_event(e);
    }

    test::InstalledModel model;
    std::unique_ptr<widgets::testing::HostWindow> main;
    std::unique_ptr<DebugPanel> panel;
    std::vector<std::pair<um::ScreenStreamIntent::Op, std::string>> intents;
};

TEST_F(IosStreamOnScreen, ARecordedStreamShowsUprightAndTakesTouchesWhereClicked) {
    auto& ios = panel->ios_window();
    panel->toggle_remote_window(RemoteKind::Ios);
    ASSERT_TRUE(wait([&] { return ios.window().is_open(); }));
    using Op = um::ScreenStreamIntent::Op;
    ASSERT_EQ(intents, (decltype(intents){{Op::ListSources, ""}}));

    // The list arrives: the busy simulator is passed over for the first available one.
    app_state::global::instance_mut()->screen_sources_by_server[std::nullopt] = {
        sim("sim:A", core::ScreenSourceStatus::Busy{}), sim("sim:B", core::ScreenSourceStatus::Available{})};
    deliver(model_event::ScreenCatalogueChanged{});
    ASSERT_EQ(intents.back(), std::pair(Op::Start, std::string("sim:B")));

    StreamSessionDouble session("sim:B");
    ASSERT_TRUE(session.play()) << "the fixture did not decode";
    deliver(model_event::ScreenFrameArrived{"sim:B"});

    // The window takes the size its simulator's screen asks for on this display.
    const auto native = ios.window().window();
    ASSERT_TRUE(native.has_value());
    const auto display = native->screen_size();
    const auto want =
        remote::simulator_window_size(remote::ScreenSize{kSimW, kSimH}, display.w, display.h, false);
    ASSERT_TRUE(want.has_value());
    EXPECT_EQ(ios.current_size(), *want);
    EXPECT_EQ(remote::phone_dims(kSimW, kSimH, false).second, 500) << "the long side is 500";

    // The picture inside the bezel: red, green, blue and yellow quadrants, the right way up.
    auto& frame = ios.panel().phone_frame();
    ASSERT_TRUE(wait([&] { return frame.video_rect().has_value(); }));
    const Rect video = *frame.video_rect();
    EXPECT_NEAR(double(video.w) / video.h, double(kSimW) / kSimH, 0.02);
    const auto [wx, wy] = native->position();
    struct Quadrant {
        const char* name;
        double fx, fy;
        std::uint8_t r, g, b;
    };
    const Quadrant quadrants[] = {{"top left, red", 0.25, 0.25, 255, 0, 0},
                                  {"top right, green", 0.75, 0.25, 0, 255, 0},
                                  {"bottom left, blue", 0.25, 0.75, 0, 0, 255},
                                  {"bottom right, yellow", 0.75, 0.75, 255, 255, 0}};
    auto close = [](const std::uint8_t* p, const Quadrant& q) {
        return std::abs(p[0] - q.r) < 60 && std::abs(p[1] - q.g) < 60 && std::abs(p[2] - q.b) < 60;
    };
    std::optional<::quarn::ui::platform::testing::Image> shot;
    const bool shown = wait([&] {
        ios.window().request_repaint();
        shot = ::quarn::ui::platform::testing::grab_window(widgets::testing::root_window_id());
        if (!shot) return false;
        for (const auto& q : quadrants)
            if (!close(shot->at(wx + video.x + int(q.fx * video.w), wy + video.y + int(q.fy * video.h)), q))
                return false;
        return true;
    });
    EXPECT_TRUE(shown) << "the quadrants did not show in the phone frame";

    // Clicks at the picture's corners and centre: a touch down and up at the matching place each.
    struct Point {
        std::int32_t x, y;
        std::uint16_t nx, ny;  // where the touch should land, 0 to 32767
    };
    const Point points[] = {{video.x, video.y, 0, 0},
                            {video.x + video.w - 1, video.y, 32767, 0},
                            {video.x, video.y + video.h - 1, 0, 32767},
                            {video.x + video.w - 1, video.y + video.h - 1, 32767, 32767},
                            {video.x + video.w / 2, video.y + video.h / 2, 16384, 16384}};
    const int tolerance = 32767 / std::min(video.w, video.h) + 1;  // one window pixel
    for (const auto& p : points) {
        pointer(wx + p.x, wy + p.y, true);
        std::vector<scm::input::Touch> got;
        ASSERT_TRUE(wait([&] {
            auto more = session.touches();
            got.insert(got.end(), more.begin(), more.end());
            return !got.empty() && got.back().action == scm::TouchAction::Up;
        })) << "no touch for ("
            << p.x << ", " << p.y << ")";
        ASSERT_EQ(got.front().action, scm::TouchAction::Down);
        for (const auto& t : {got.front(), got.back()}) {
            EXPECT_NEAR(t.x, p.nx, tolerance) << "at (" << p.x << ", " << p.y << ")";
            EXPECT_NEAR(t.y, p.ny, tolerance) << "at (" << p.x << ", " << p.y << ")";
        }
    }
    pointer(1000, 740);
    panel->toggle_remote_window(RemoteKind::Ios);
}

}  // namespace
}  // namespace quarn::app::ui::debug
