/*
 * Checks, without a window or a device, the arithmetic and decisions between a remote screen's
 * picture and the user's input. One group fits a picture into an area and turns window points back
 * into frame pixels or the 0 to 32767 touch range. Another decides which mouse moves, drags and
 * keys become input events. The paint test records draw commands and inspects them in place of
 * pixels. Apart from the throttle and touch objects, whose state carries over between calls within
 * a test, the cases are independent of one another.
 */
#include <gtest/gtest.h>

#include <variant>

#include "app/ui/screen_viewer/phone_frame.hpp"

namespace {

using namespace quarn::app::ui::debug::remote;
using namespace std::chrono_literals;
namespace input = quarn::screen::common::input;
namespace scr = quarn::app::app_state::screen;
using quarn::ui::Key;
using quarn::ui::KeyCode;
using quarn::ui::KeyEvent;
using quarn::ui::Modifiers;

// The picture keeps its shape and is centred in the area. 1920x1080 in a 1000 pixel square is
// 562.5 high, cut to 562, and the 438 left over puts 219 above it. A zero frame side or an empty
// or negative area gives the empty rectangle, so no division by zero reaches the caller.
TEST(FitRect, LetterboxesAndRefusesEmptyInput) {
    struct Case {
        Rect area;
        std::uint32_t fw, fh;
        Rect want;
    } cases[] = {
        {{0, 0, 1000, 1000}, 1920, 1080, {0, 219, 1000, 562}},
        {{10, 20, 400, 100}, 100, 100, {160, 20, 100, 100}},  // pillarbox, offset area
        {{0, 0, 1000, 1000}, 0, 1080, {}},
        {{0, 0, 1000, 1000}, 1920, 0, {}},
        {{0, 0, 0, 1000}, 1920, 1080, {}},
        {{0, 0, 1000, -5}, 1920, 1080, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fit_rect(c.area, c.fw, c.fh), c.want) << c.area.w << "x" << c.area.h << " " << c.fw;
}

// Offsets into the video are scaled and rounded down: x 299 is 199 of 200 pixels in, 199 * 1920 /
// 200 = 1910.4, so 1910. The far edge at 300 would scale to 1920, one past the last column, and is
// pinned to 1919.
TEST(ToFrameCoords, ScalesAndPinsToTheBorder) {
    const Rect video{100, 50, 200, 100};
    struct Case {
        std::int32_t x, y;
        std::uint32_t fx, fy;
    } cases[] = {
        {100, 50, 0, 0}, {200, 100, 960, 540},     {299, 149, 1910, 1069},
        {-40, 10, 0, 0}, {5000, 9000, 1919, 1079}, {300, 150, 1919, 1079},
    };
    for (const auto& c : cases)
        EXPECT_EQ(to_frame_coords(c.x, c.y, video, 1920, 1080), (std::pair{c.fx, c.fy})) << c.x << "," << c.y;
    EXPECT_EQ(to_frame_coords(150, 60, Rect{}, 1920, 1080), (std::pair{0u, 0u}));
    // One zero frame side zeroes both results, although y alone would have given 108.
    EXPECT_EQ(to_frame_coords(150, 60, video, 0, 1080), (std::pair{0u, 0u}));
}

// Unlike frame pixels, the far edge itself (10 + 100 = 110) maps to the full 32767, and points
// outside are clamped on each axis separately.
TEST(ToNormalizedCoords, SpansTheRectangleIncludingItsFarEdge) {
    const Rect video{10, 20, 100, 50};
    using P = std::pair<std::uint16_t, std::uint16_t>;
    EXPECT_EQ(to_normalized_coords(10, 20, video), (P{0, 0}));
    EXPECT_EQ(to_normalized_coords(110, 70, video), (P{32767, 32767}));
    EXPECT_EQ(to_normalized_coords(60, 45, video), (P{16384, 16384}));  // 16383.5 rounds away from zero
    EXPECT_EQ(to_normalized_coords(-500, 900, video), (P{0, 32767}));
    // A zero width zeroes only x here; y is still worked out from the valid height.
    EXPECT_EQ(to_normalized_coords(60, 45, Rect{10, 20, 0, 50}), (P{0, 16384}));
}

TEST(MouseThrottle, RefusedCallsDoNotRestartTheInterval) {
    MouseThrottle t;
    const auto t0 = MouseThrottle::Clock::time_point{} + 1h;
    EXPECT_TRUE(t.allow(t0));
    EXPECT_FALSE(t.allow(t0 + 10ms));
    // One microsecond short of the interval is still refused, which pins the limit at exactly 16
    // ms.
    EXPECT_FALSE(t.allow(t0 + 15999us));
    EXPECT_TRUE(t.allow(t0 + 16ms));  // 16 ms after the allowed call, not after the refused ones
    // Only 4 ms after the call allowed at 16 ms: an allowed call does restart the interval.
    EXPECT_FALSE(t.allow(t0 + 20ms));
}

// A drag with no touch down yields no event, so a bare hover cannot send a move. Once touching,
// the event carries the touch's own id, 7, and the normalized place: x 10 in a width of 10 is
// 32767.
TEST(TouchState, DragsOnlyWhileTouching) {
    TouchState touch{7, false};
    EXPECT_FALSE(touch.drag(5, 5, Rect{0, 0, 10, 10}));
    touch.touching = true;
    auto e = touch.drag(10, 0, Rect{0, 0, 10, 10});
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, (InputEvent{input::Touch{quarn::screen::common::TouchAction::Move, 7, 32767, 0}}));
}

TEST(KeyInputEvents, PlainTextTypesOtherwiseHidUsages) {
    auto key = [](std::string text, KeyCode code, std::uint8_t mods = 0) {
        return KeyEvent{std::move(text), code, Modifiers{mods}};
    };
    auto hid = [](std::uint32_t usage, bool pressed) { return InputEvent{input::KeyHid{usage, pressed}}; };
    using V = std::vector<InputEvent>;
    EXPECT_EQ(key_input_events(key("a", KeyCode::character(U'a')), true), (V{InputEvent{input::Text{"a"}}}));
    // The press went as text, yet the release goes as the key's usage, since text has no release
    // of its own.
    EXPECT_EQ(key_input_events(key("a", KeyCode::character(U'a')), false), (V{hid(4, false)}));
    // Shift only picks the character: "H" and "!" are typed as they are (a device that taps keys one by
    // one would otherwise get "h" and "1"); their releases go as the unshifted key. Any other modifier
    // makes a shortcut, sent as the key.
    EXPECT_EQ(key_input_events(key("!", KeyCode::character(U'!'), Modifiers::kLeftShift), true),
              (V{InputEvent{input::Text{"!"}}}));
    EXPECT_EQ(key_input_events(key("H", KeyCode::character(U'h'), Modifiers::kRightShift), true),
              (V{InputEvent{input::Text{"H"}}}));
    // The release first maps "!" back to "1" through the unshifted row, hence usage 30.
    EXPECT_EQ(key_input_events(key("!", KeyCode::character(U'!'), Modifiers::kLeftShift), false),
              (V{hid(30, false)}));
    EXPECT_EQ(key_input_events(key("a", KeyCode::character(U'a'), Modifiers::kLeftCtrl), true),
              (V{hid(4, true)}));
    // Shift adds no event and does not turn the shortcut back into text; Ctrl decides.
    EXPECT_EQ(key_input_events(
                  key("A", KeyCode::character(U'a'), Modifiers::kLeftCtrl | Modifiers::kLeftShift), true),
              (V{hid(4, true)}));
    // Function and control keys arrive with text too, but it is not printable, so the key code
    // must win over it.
    EXPECT_EQ(key_input_events(key("\xEF\x9C\x84", KeyCode::of(Key::F5)), true),
              (V{hid(62, true)}));  // U+F704
    EXPECT_EQ(key_input_events(key("\x1b", KeyCode::of(Key::Escape)), true), (V{hid(41, true)}));
    EXPECT_EQ(key_input_events(key("\xC2\x85", KeyCode::of(Key::Enter)), true),
              (V{hid(40, true)}));  // U+0085
    // With neither text nor a known key there is nothing to send, and the list is empty.
    EXPECT_EQ(key_input_events(key("", KeyCode::unidentified(300)), true), V{});
    EXPECT_EQ(key_input_events(key("é", KeyCode::character(U'é')), true), (V{InputEvent{input::Text{"é"}}}));
    // This character has no key usage to release, so its press as text stands alone.
    EXPECT_EQ(key_input_events(key("é", KeyCode::character(U'é')), false), V{});
}

TEST(UnshiftSymbol, MapsTheUsRowAndNothingElse) {
    // The two strings are paired by index, so an addition to one needs its partner at the same
    // position in the other.
    const std::u32string shifted = U"!@#$%^&*()_+:<>?{}|~\"", plain = U"1234567890-=;,./[]\\`'";
    for (std::size_t i = 0; i < shifted.size(); ++i)
        EXPECT_EQ(unshift_symbol(shifted[i]), plain[i]);
    // Capital A is left alone: only symbols are mapped. Looping over the literal also covers its
    // terminating null character.
    for (char32_t c : U"a1-/ Aé")
        EXPECT_EQ(unshift_symbol(c), std::nullopt);
}

TEST(CursorShapeKey, IsStablePerSourceAndDistinct) {
    EXPECT_EQ(cursor_shape_key("display:0"), cursor_shape_key("display:0"));
    EXPECT_NE(cursor_shape_key("display:0"), cursor_shape_key("display:1"));
    EXPECT_NE(cursor_shape_key(""), cursor_shape_key("\xFF"));
}

// Four bytes per pixel; widening before the multiplication keeps large sizes from wrapping in 32
// bits.
scr::LatestFrame cpu_frame(std::uint32_t w, std::uint32_t h) {
    scr::LatestFrame f;
    f.pixels = std::make_shared<const std::vector<std::uint8_t>>(std::size_t(w) * h * 4, 0x80);
    f.width = w;
    f.height = h;
    return f;
}

TEST(PaintScreenFrame, DrawsTheNewestPictureTheRendererCanShow) {
    const Rect area{0, 0, 1000, 1000};
    auto paint = [&](const scr::ScreenDrawState& s) {
        auto dc = quarn::ui::DrawContext::begin_recording(1.0f);
        auto r = paint_screen_frame(*dc, area, s);
        // Finishing consumes the recording, so painting has to come first.
        return std::pair{r, std::move(*dc).finish_recording()};
    };
    {  // neither frame
        auto [r, cmds] = paint({});
        EXPECT_FALSE(r);
        EXPECT_TRUE(cmds.empty());
    }
    scr::ScreenDrawState cpu_only;
    cpu_only.frame = cpu_frame(1920, 1080);
    {
        auto [r, cmds] = paint(cpu_only);
        ASSERT_EQ(r, (Rect{0, 219, 1000, 562}));
        ASSERT_EQ(cmds.size(), 1u);
        const auto* img = std::get_if<quarn::ui::cmd::DrawImage>(&cmds[0]);
        ASSERT_TRUE(img);
        EXPECT_EQ(img->pixels, cpu_only.frame->pixels);  // shared, not copied
        EXPECT_EQ((Rect{img->x, img->y, img->w, img->h}), *r);
    }
    // The CPU picture stays in this copy, so a single command below proves it was skipped, and the
    // square result proves the GPU frame's size was used.
    scr::ScreenDrawState gpu = cpu_only;
    gpu.gpu_frame = scr::GpuFrameInfo{quarn::ui::FrameKey{1, 2}, 1000, 1000, {}};
    gpu.nv12_available = true;
    {
        auto [r, cmds] = paint(gpu);
        ASSERT_EQ(r, (Rect{0, 0, 1000, 1000}));
        ASSERT_EQ(cmds.size(), 1u);
        EXPECT_EQ(std::get<quarn::ui::cmd::DrawNv12Frame>(cmds[0]).key, (quarn::ui::FrameKey{1, 2}));
    }
    gpu.nv12_available = false;  // the renderer lost its NV12 path: the CPU picture goes under it
    {
        auto [r, cmds] = paint(gpu);
        ASSERT_EQ(cmds.size(), 2u);
        EXPECT_TRUE(std::holds_alternative<quarn::ui::cmd::DrawImage>(cmds[0]));
        EXPECT_TRUE(std::holds_alternative<quarn::ui::cmd::DrawNv12Frame>(cmds[1]));
    }
}

// The phone's long side is 500 and turning it swaps the sides. Its 238 is wider than the bare
// screen ratio, which would give about 231. A zero side falls back to 240 by 500 for the phone,
// while the window size is refused with no value for a missing or zero-width screen.
TEST(PhoneSizes, FollowTheScreenAndTheDisplay) {
    using P = std::pair<std::int32_t, std::int32_t>;
    using U = std::pair<std::uint32_t, std::uint32_t>;
    EXPECT_EQ(phone_dims(1179, 2556, false), (P{238, 500}));
    EXPECT_EQ(phone_dims(1179, 2556, true), (P{500, 238}));
    EXPECT_EQ(phone_dims(0, 2556, false), (P{240, 500}));
    EXPECT_EQ(phone_dims(1179, 0, true), (P{500, 240}));
    EXPECT_EQ(simulator_window_size(U{1179, 2556}, 1920, 1080, false), (P{300, 720}));
    EXPECT_EQ(simulator_window_size(U{1179, 2556}, 1920, 1080, true), (P{720, 471}));
    // The smaller display brings the window's long side down from 720 to 640, and the width
    // follows.
    EXPECT_EQ(simulator_window_size(U{1179, 2556}, 800, 600, false), (P{262, 640}));
    EXPECT_EQ(simulator_window_size(std::nullopt, 1920, 1080, false), std::nullopt);
    EXPECT_EQ(simulator_window_size(U{0, 2556}, 1920, 1080, false), std::nullopt);
}

}  // namespace
