// The cursor channel: shape conversion, cropping, shrinking and scale; the shape pacer; the capturer
// over a scripted platform (positions, visibility, shape ids, following the captured display); the
// display a source resolves to; the input mapping over a recorded layout of several monitors; and the
// X11 cursor source under a private Xvfb.

#include "screen/server/cursor/cursor.hpp"

#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdlib>
#include <deque>
#include <thread>

#include "common/test_deadline.hpp"
#include "screen/server/pipeline_manager.hpp"
#include "screen/server/platform/x11_capture.hpp"
#include "screen/server/platform/x11_cursor.hpp"
#include "xvfb_fixture.hpp"

namespace cu = quarn::screen::server::cursor;
namespace plat = quarn::screen::server::platform;
namespace src = quarn::screen::server::source_kind;
using quarn::screen::server::SourceSelection;
using namespace std::chrono_literals;

namespace {

// Two monitors side by side, the right one primary, as RandR listed them on a test host.
const std::vector<plat::X11Monitor> kLayout = {
    {101, "HDMI-1", "7d3f1a2e-0000-5000-8000-000000000001", 0, 0, 1920, 1080, false},
    {102, "DP-2", "7d3f1a2e-0000-5000-8000-000000000002", 1920, -200, 2560, 1440, true},
};

cu::RawCursor solid(std::uint32_t w, std::uint32_t h, std::uint32_t argb, std::int32_t hx = 0,
                    std::int32_t hy = 0) {
    return {w, h, hx, hy, std::vector<std::uint32_t>(std::size_t{w} * h, argb)};
}

TEST(CursorShape, ConversionCropShrinkAndScale) {
    // Premultiplied half-transparent grey becomes straight colour in blue, green, red, alpha order.
    auto grey = cu::prepare_shape(solid(2, 2, 0x80402010u));
    ASSERT_EQ(grey.shape.pixels.size(), 16u);
    EXPECT_EQ((std::vector<std::uint8_t>(grey.shape.pixels.begin(), grey.shape.pixels.begin() + 4)),
              (std::vector<std::uint8_t>{32, 64, 128, 128}));

    // 128 × 128 with opaque corners: no crop, shrunk by 2; at 2 pixels per point the scale stays 100.
    auto big = solid(128, 128, 0, 64, 32);
    for (auto i : {0u, 127u, 127u * 128u, 128u * 128u - 1u})
        big.argb[i] = 0xff0000ffu;
    auto shrunk = cu::prepare_shape(big, 2.0);
    EXPECT_EQ(shrunk.shape.width, 64);
    EXPECT_EQ(shrunk.shape.height, 64);
    EXPECT_EQ(shrunk.shape.hot_x, 32);
    EXPECT_EQ(shrunk.shape.hot_y, 16);
    EXPECT_EQ(shrunk.scale, 100);
    EXPECT_EQ(shrunk.shape.pixels[3], 255);  // the top-left corner survives the sampling
    // 64 × 64 pixels of 32 × 32 points.
    EXPECT_EQ(cu::prepare_shape(solid(64, 64, 0xff000000u), 2.0).scale, 200);

    // All transparent: kept whole. A visible block is cropped and the hot spot follows it.
    auto clear = cu::prepare_shape(solid(10, 6, 0));
    EXPECT_EQ(clear.shape.width, 10);
    EXPECT_EQ(clear.shape.height, 6);
    auto block = solid(10, 10, 0, 5, 5);
    block.argb[3 * 10 + 2] = block.argb[4 * 10 + 4] = 0xffffffffu;
    auto cropped = cu::prepare_shape(block);
    EXPECT_EQ(cropped.shape.width, 3);
    EXPECT_EQ(cropped.shape.height, 2);
    EXPECT_EQ(cropped.shape.hot_x, 3);
    EXPECT_EQ(cropped.shape.hot_y, 2);

    // Pixel data shorter than the size claims gives an empty shape, not a read past the end.
    EXPECT_EQ(cu::prepare_shape({4, 4, 0, 0, std::vector<std::uint32_t>(3, 0xffffffffu)}).shape.pixels.size(),
              0u);
}

TEST(CursorShape, ThePacerSendsTheFirstShapeAtOnceAndTheLatestAfter100ms) {
    cu::ShapeSendPacer pacer;
    const auto t0 = cu::Clock::now();
    EXPECT_FALSE(pacer.take_due(t0));
    pacer.offer({1, 1, 1, 0, 0, {}});
    EXPECT_EQ(pacer.take_due(t0)->id, 1u);
    pacer.offer({2, 1, 1, 0, 0, {}});
    EXPECT_FALSE(pacer.take_due(t0 + 30ms));
    pacer.offer({3, 1, 1, 0, 0, {}});
    EXPECT_FALSE(pacer.take_due(t0 + 99ms));
    EXPECT_EQ(pacer.take_due(t0 + 100ms)->id, 3u);
    EXPECT_FALSE(pacer.take_due(t0 + 300ms));
}

// A platform whose pointer, geometry and images the test sets.
class Scripted final : public cu::CursorSource {
public:
    std::map<std::uint32_t, cu::CursorDisplay> displays;
    std::pair<std::int32_t, std::int32_t> at{10, 10};
    std::deque<cu::RawCursor> images;  // one per change
    bool fail_pointer = false;
    int image_reads = 0;

    quarn::expected<cu::CursorDisplay, std::string> geometry(std::uint32_t id) override {
        if (!displays.contains(id)) return quarn::unexpected(std::string("no display"));
        return displays[id];
    }
    quarn::expected<std::pair<std::int32_t, std::int32_t>, std::string> pointer() override {
        if (fail_pointer) return quarn::unexpected(std::string("pointer lost"));
        return at;
    }
    bool shape_changed() override { return !images.empty(); }
    quarn::expected<cu::RawCursor, std::string> image() override {
        ++image_reads;
        auto out = images.front();
        images.pop_front();
        return out;
    }
};

TEST(CursorCapturer, ReportsPositionsAndShapesOnlyWhenSomethingChanged) {
    Scripted s;
    s.displays[7] = {"7", 100, 50, 800, 600};
    s.images = {solid(8, 8, 0xff000000u, 1, 2)};
    auto cache = std::make_shared<cu::CursorCache>();
    cu::CursorCapturer c(s, s.displays[7], 7, nullptr, cache);
    const auto t0 = cu::Clock::now();

    s.at = {150, 80};
    auto first = c.poll(t0);
    ASSERT_TRUE(first.shape && first.pos);
    EXPECT_EQ(first.shape->id, 1u);
    EXPECT_EQ(first.shape->hot_y, 2);
    EXPECT_EQ((std::tuple{first.pos->x, first.pos->y, first.pos->visible, first.pos->shape_id}),
              (std::tuple{50, 30, true, 1u}));
    EXPECT_EQ((std::pair{first.pos->display_width, first.pos->display_height}),
              (std::pair<std::uint16_t, std::uint16_t>{800, 600}));
    {
        std::lock_guard lock(cache->mutex);
        EXPECT_EQ(cache->shape->id, 1u);
        EXPECT_EQ(cache->pos->x, 50);
    }

    // Nothing moved: nothing to send.
    auto still = c.poll(t0 + 16ms);
    EXPECT_FALSE(still.shape || still.pos);

    // The same image again keeps its id; a different one is the next id, held back by the pacer.
    s.images = {solid(8, 8, 0xff000000u, 1, 2)};
    EXPECT_FALSE(c.poll(t0 + 32ms).shape);
    EXPECT_EQ(c.shape_id(), 1u);
    s.images = {solid(9, 9, 0xffffffffu)};
    auto changed = c.poll(t0 + 48ms);
    EXPECT_FALSE(changed.shape);
    EXPECT_EQ(c.shape_id(), 2u);
    EXPECT_EQ(c.poll(t0 + 100ms).shape->id, 2u);

    // Outside the display: invisible, coordinates outside the frame.
    s.at = {50, 700};
    auto outside = c.poll(t0 + 200ms);
    ASSERT_TRUE(outside.pos);
    EXPECT_FALSE(outside.pos->visible);
    EXPECT_EQ((std::pair{outside.pos->x, outside.pos->y}), (std::pair{-50, 650}));

    // A pointer that cannot be read is an iteration error; positions resume after it.
    s.fail_pointer = true;
    EXPECT_TRUE(c.poll(t0 + 250ms).error);
    s.fail_pointer = false;
    s.at = {101, 51};
    EXPECT_TRUE(c.poll(t0 + 800ms).pos->visible);
}

TEST(CursorCapturer, FollowsTheCapturedDisplayAboutOnceASecond) {
    Scripted s;
    s.displays[1] = {"1", 0, 0, 1920, 1080};
    s.displays[2] = {"2", 1920, 0, 1280, 1024};
    auto slot = std::make_shared<quarn::screen::server::capture::DisplaySlot>();
    cu::CursorCapturer c(s, s.displays[1], 1, slot, nullptr);
    s.at = {2000, 100};
    EXPECT_FALSE(c.poll().pos->visible);
    {
        std::lock_guard lock(slot->mutex);
        slot->id = "2";
    }
    for (int i = 2; i <= 60; ++i)
        c.poll();
    EXPECT_EQ(c.display().token, "1");
    auto moved = c.poll();  // the 61st iteration looks at the slot
    EXPECT_EQ(c.display().token, "2");
    ASSERT_TRUE(moved.pos);
    EXPECT_TRUE(moved.pos->visible);
    EXPECT_EQ((std::tuple{moved.pos->x, moved.pos->display_width}), (std::tuple{80, std::uint16_t{1280}}));
}

TEST(CursorChannel, TheDisplayOfASource) {
    struct Case {
        SourceSelection source;
        std::string token;  // "" for an error
        std::string error;
    };
    const std::vector<Case> cases = {
        {SourceSelection(src::MainDisplay{}), "102", ""},
        {SourceSelection(src::Display{"7D3F1A2E-0000-5000-8000-000000000001"}), "101", ""},
        {SourceSelection(src::Display{"101"}), "101", ""},
        {SourceSelection(src::Display{"0badc0de-0000-5000-8000-000000000009"}), "102", ""},
        {SourceSelection(src::DisplayName{"HDMI-1"}), "101", ""},
        {SourceSelection(src::Window{42}), "", "cursor metadata requires a display source"},
        {SourceSelection(src::Android{"emulator-5554"}), "",
         "cursor metadata is not available for mobile sources"},
    };
    for (const auto& c : cases) {
        auto got = cu::resolve_display(c.source, kLayout);
        if (c.token.empty()) {
            ASSERT_FALSE(got) << c.source.spec();
            EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
        } else {
            ASSERT_TRUE(got) << c.source.spec();
            EXPECT_EQ(got->first.token, c.token) << c.source.spec();
        }
    }
    auto dp = cu::resolve_display(SourceSelection(src::Display{"102"}), kLayout);
    EXPECT_EQ(dp->first, (cu::CursorDisplay{"102", 1920, -200, 2560, 1440}));
}

TEST(InputMapping, AStreamOfOneMonitorOfSeveralMapsOntoThatMonitor) {
    using quarn::screen::server::input_mapping;
    struct Case {
        SourceSelection source;
        std::pair<std::int32_t, std::int32_t> stream_point, global;
    };
    const std::vector<Case> cases = {
        {SourceSelection(src::MainDisplay{}), {0, 0}, {1920, -200}},
        {SourceSelection(src::MainDisplay{}), {2559, 1439}, {4479, 1239}},
        {SourceSelection(src::MainDisplay{}), {100, 300}, {2020, 100}},
        {SourceSelection(src::Display{"101"}), {100, 100}, {100, 100}},
        {SourceSelection(src::DisplayName{"HDMI-1"}), {1919, 1079}, {1919, 1079}},
    };
    for (const auto& c : cases) {
        auto rect = input_mapping(c.source, kLayout);
        EXPECT_EQ(rect.map(c.stream_point.first, c.stream_point.second), c.global) << c.source.spec();
    }
    EXPECT_EQ(input_mapping(SourceSelection(src::Display{"101"}), kLayout).target, "101");
    // A window source maps one to one onto the screen.
    EXPECT_EQ(input_mapping(SourceSelection(src::Window{9}), kLayout).map(4000, 10), (std::pair{4000, 10}));
}

}  // namespace

namespace {

// What `xsetroot -cursor_name` does: a cursor of the cursor font defined on the root, freed, and the
// client gone. Connections held around it leave free client slots below the setter's when they close.
void set_root_cursor_and_leave(std::uint16_t glyph, int held_around) {
    std::vector<xcb_connection_t*> held;
    for (int i = 0; i < held_around; ++i)
        held.push_back(xcb_connect(nullptr, nullptr));
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const xcb_font_t font = xcb_generate_id(c);
    xcb_open_font(c, font, 6, "cursor");
    const xcb_cursor_t cursor = xcb_generate_id(c);
    xcb_create_glyph_cursor(c, cursor, font, font, glyph, glyph + 1, 0, 0, 0, 0xffff, 0xffff, 0xffff);
    xcb_change_window_attributes(c, root, XCB_CW_CURSOR, &cursor);
    xcb_free_cursor(c, cursor);
    xcb_close_font(c, font);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
    for (auto* h : held)
        xcb_disconnect(h);
}

// The X error of a plain XFixes cursor read on `c` (0: it was read).
int plain_read_error(xcb_connection_t* c) {
    xcb_generic_error_t* error = nullptr;
    auto* r = xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), &error);
    const int code = r ? 0 : error ? error->error_code : -1;
    std::free(r);
    std::free(error);
    return code;
}

}  // namespace

TEST(X11Cursor, TheShapeOfACursorWhoseSetterHasExitedIsRead) {
    quarn::test::Xvfb x;
    if (!x.ok()) GTEST_SKIP() << "Xvfb cannot run here";
    xcb_connection_t* probe = xcb_connect(nullptr, nullptr);
    ASSERT_FALSE(xcb_connection_has_error(probe));
    std::free(xcb_xfixes_query_version_reply(probe, xcb_xfixes_query_version(probe, 4, 0), nullptr));
    auto opened = plat::open_x11_cursor(x.display);
    ASSERT_TRUE(opened) << opened.error();
    auto& source = **opened;
    auto first = source.image();
    ASSERT_TRUE(first) << first.error();

    set_root_cursor_and_leave(60 /* hand2 */, 3);
    // The X server refuses the plain read once it has closed the setter.
    const auto until = std::chrono::steady_clock::now() + quarn::test::kDeadline;
    while (plain_read_error(probe) != 10 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(plain_read_error(probe), 10) << "the X server keeps no refusal to mend";

    for (int round = 0; round < 2; ++round) {
        auto shape = source.image();
        ASSERT_TRUE(shape) << shape.error();
        EXPECT_GT(shape->width, 0u);
        EXPECT_NE(shape->argb, first->argb) << "the root's new cursor is read, not the first one";
    }
    xcb_disconnect(probe);
}
