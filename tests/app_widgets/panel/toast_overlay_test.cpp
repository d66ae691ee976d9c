// Status toasts (queue, timing, wrapping, bubble) and the connection overlay (layout, spinner, its
// deadlines, retry).

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

#include "app/ui/connection_overlay.hpp"
#include "app/ui/status_bar.hpp"
#include "ui/app.hpp"
#include "ui/text_measurer.hpp"

namespace quarn::app::ui {
namespace {

using namespace std::chrono_literals;

class ToastTest : public ::testing::Test {
protected:
    void SetUp() override { fw::set_text_measurer(std::make_shared<fw::FixedAdvanceTextMeasurer>()); }
    void TearDown() override { fw::set_text_measurer(nullptr); }

    ThemeColors colors =
        ThemeColors::for_mode(widgets::ThemeModeConfig::Light, widgets::WindowThemeConfig::Amber);
    std::chrono::steady_clock::time_point now{std::chrono::seconds(500)};
    Clock clock = [this] { return now; };
};

TEST_F(ToastTest, MessagesStayThreeWholeSecondsAndTheSixthReplacesTheShownOne) {
    StatusBar bar(clock);
    bar.arrange(Rect{0, 0, 800, 600});
    bar.enqueue("first", StatusKind::Info);
    EXPECT_TRUE(bar.showing());
    EXPECT_TRUE(bar.wake_armed());
    now += 2999ms;
    bar.tick();
    EXPECT_EQ(bar.queue().front().text, "first");
    for (int i = 2; i <= 6; ++i)
        bar.enqueue("m" + std::to_string(i), StatusKind::Success);
    // Five queued: the sixth pushed "first" out at once and inherited its remaining time.
    EXPECT_EQ(bar.queue().front().text, "m2");
    now += 1ms;
    bar.tick();
    EXPECT_EQ(bar.queue().front().text, "m3");
    for (int i = 0; i < 4; ++i) {
        now += 3s;
        bar.tick();
    }
    EXPECT_TRUE(bar.queue().empty());
    EXPECT_FALSE(bar.showing());
    EXPECT_FALSE(bar.wake_armed());
}

TEST_F(ToastTest, MessagesAboutWorkThatFinishedAreWithdrawnTheShownOneToo) {
    StatusBar bar(clock);
    bar.arrange(Rect{0, 0, 800, 600});
    for (const char* text : {"Creating terminal on the server", "Copied", "Streaming terminal 1234abcd"})
        bar.enqueue(text, StatusKind::Info);
    const auto stale = [](const std::string& text) { return text != "Copied"; };
    // The one on display goes at once and the next shows for its own three seconds.
    now += 1s;
    bar.withdraw(stale);
    ASSERT_EQ(bar.queue().size(), 1u);
    EXPECT_EQ(bar.queue().front().text, "Copied");
    EXPECT_TRUE(bar.showing());
    now += 2999ms;
    bar.tick();
    EXPECT_EQ(bar.queue().size(), 1u);
    // A queue holding only stale messages ends the display.
    bar.enqueue("Streaming terminal 1234abcd", StatusKind::Info);
    bar.withdraw([](const std::string&) { return true; });
    EXPECT_TRUE(bar.queue().empty());
    EXPECT_FALSE(bar.showing());
}

TEST_F(ToastTest, TheLoopIsAskedBackWhenTheShownMessageEnds) {
    StatusBar bar(clock);
    EXPECT_FALSE(bar.tick(now));
    (void)fw::take_wake_deadline();
    bar.enqueue("hello", StatusKind::Info);
    bar.enqueue("next", StatusKind::Info);
    // Queued by an event: the loop learns the end without waiting for a tick.
    EXPECT_EQ(fw::take_wake_deadline(), now + 3s);
    EXPECT_EQ(bar.tick(now + 2999ms), now + 3s);
    EXPECT_EQ(bar.queue().front().text, "hello");
    now += 3s;
    EXPECT_EQ(bar.tick(now), now + 3s);
    EXPECT_EQ(bar.queue().front().text, "next");
    now += 3s;
    EXPECT_FALSE(bar.tick(now));
    EXPECT_FALSE(bar.showing());
}

TEST_F(ToastTest, BubbleGeometryAndWrapping) {
    auto ctx = *DrawContext::begin_recording(1.0f);
    // 12 pt, 6 px per character.
    struct Case {
        std::int32_t frame_w;
        std::string text;
        std::int32_t bubble_w, text_w;
        std::size_t lines;
    } cases[] = {
        {100, "a long message here", 60, 6, 16},  // each word cut into 1-character pieces
        {1, "x", 1, 1, 1},
        {800, "Selection copied", 16 * 6 + 54, 96, 1},
        {200, "aaaa bbbb cccc dddd eeee", 120, 66, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto lay = StatusBar::layout_bubble(ctx, Rect{0, 0, c.frame_w, 600}, c.text);
        EXPECT_EQ(lay.bubble.w, c.bubble_w);
        EXPECT_EQ(lay.text_width, c.text_w);
        EXPECT_EQ(lay.lines.size(), c.lines);
    }
    // A single long word is cut by characters to the text width.
    const auto long_word = StatusBar::wrap_lines(ctx, std::string(50, 'w'), 60);
    ASSERT_EQ(long_word.size(), 5u);
    EXPECT_EQ(long_word[0], std::string(10, 'w'));
    // An empty message is one empty line; the bubble is at least 28 high, 8 above the frame's bottom.
    const auto empty = StatusBar::layout_bubble(ctx, Rect{0, 0, 800, 600}, "");
    EXPECT_EQ(empty.lines, std::vector<std::string>{""});
    const std::int32_t h = std::max(empty.line_height + 12, 28);
    EXPECT_EQ(empty.bubble.h, h);
    EXPECT_EQ(empty.bubble.y, 600 - h - 8);
    EXPECT_EQ(empty.icon, (Rect{empty.bubble.x + 16, empty.bubble.y + (h - 14) / 2, 14, 14}));
    // Three lines are three times the line height plus 12.
    EXPECT_EQ(StatusBar::layout_bubble(ctx, Rect{0, 0, 200, 600}, "aaaa bbbb cccc dddd eeee").bubble.h,
              std::max(3 * empty.line_height + 12, 28));
}

TEST_F(ToastTest, OverlayLayoutForEachStatus) {
    ConnectionOverlay overlay(clock);
    overlay.arrange(Rect{0, 0, 800, 600});
    const fw::Size b = overlay.retry_button().measure(Constraints{0, 0, INT32_MAX, INT32_MAX});

    overlay.set_status(2, std::string("Could not reach host."));
    const std::int32_t with_message = overlay.stack_top();
    EXPECT_EQ(with_message, (600 - (b.h + 55)) / 2);
    EXPECT_EQ(overlay.retry_btn_rect().y, overlay.message_rect().bottom() + 14);
    overlay.set_status(2, std::string());
    EXPECT_EQ(overlay.stack_top(), (600 - (b.h + 33)) / 2);  // 22 shorter, still centred
    EXPECT_EQ(overlay.retry_btn_rect().y, overlay.title_rect().bottom() + 14);

    overlay.arrange(Rect{0, 0, 250, 600});
    EXPECT_EQ(overlay.message_rect().w, 200);
    EXPECT_EQ(overlay.message_rect().x, 25);

    overlay.set_status(1, std::nullopt);
    EXPECT_EQ(overlay.title_rect().y, overlay.spinner_rect().bottom() + 14);
    now += 250ms;
    EXPECT_FLOAT_EQ(overlay.spinner_angle(), 90.0f);
    now += 1s;
    EXPECT_FLOAT_EQ(overlay.spinner_angle(), 90.0f);
}

TEST_F(ToastTest, TheSpinnerTurnsWhileConnectingOnly) {
    ConnectionOverlay overlay(clock);
    overlay.arrange(Rect{0, 0, 800, 600});
    EXPECT_FALSE(overlay.tick(now));
    (void)fw::take_wake_deadline();
    overlay.set_status(1, std::nullopt);
    EXPECT_EQ(fw::take_wake_deadline(), now + ConnectionOverlay::kSpinPeriod);
    // Each turn repaints the spinner and asks for the next.
    auto ctx = *DrawContext::begin_recording(1.0f);
    overlay.paint(ctx);
    ASSERT_FALSE(overlay.collect_damage());
    EXPECT_EQ(overlay.tick(now + 5ms), now + 5ms + ConnectionOverlay::kSpinPeriod);
    EXPECT_TRUE(overlay.collect_damage());
    overlay.set_status(2, std::string("failed"));
    EXPECT_FALSE(overlay.wake_armed());
    EXPECT_FALSE(overlay.tick(now + 10ms));
    int retried = 0;
    overlay.set_on_retry([&] { ++retried; });
    overlay.perform_retry();
    EXPECT_EQ(retried, 1);
}

}  // namespace
}  // namespace quarn::app::ui
