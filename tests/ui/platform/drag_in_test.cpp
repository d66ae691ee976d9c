/*
 * Drops files from a simulated XDND source onto a real window and checks the events its handler
 * receives. The fixture's window appends each event to events_, dnd() filters out the drag events,
 * and the tests pump until the expected number has arrived. Each step of the source waits for the
 * previous one to show up, which keeps the event sequence predictable.
 */
#include <gtest/gtest.h>

#include "ui/platform/app.hpp"
#include "ui/platform/support/app_fixture.hpp"
#include "ui/platform/window.hpp"

// Last: Xlib's macros clash with names in the headers above.
#include "ui/platform/support/xdnd_source.hpp"

namespace quarn::ui::platform {
namespace {

using testing::XdndSource;

class DragInOnScreen : public testing::OnScreenTest {
protected:
    // The origin (100, 100) matters to the tests: the source sends screen positions, and the
    // events are expected in window coordinates. The handler captures this, so the window must not
    // deliver events after the fixture is gone.
    Window open() {
        WindowBuilder b;
        b.width = 200;
        b.height = 150;
        b.position = std::make_pair(100, 100);
        Window w = *b.build();
        w.set_on_event([this](const WindowEvent& e) {
            events_.push_back(e);
            return true;
        });
        w.show();
        pump();
        return w;
    }
    std::vector<WindowEvent> dnd() const {
        std::vector<WindowEvent> out;
        for (const auto& e : events_) {
            // Selects by position in the variant, so adding or reordering alternatives of
            // WindowEvent changes what passes.
            if (e.index() >= 16) out.push_back(e);
        }
        return out;
    }
    std::vector<WindowEvent> events_;
};

TEST_F(DragInOnScreen, PositionsArriveWhileDraggingAndTheDropEndsIt) {
    Window w = open();
    XdndSource source(w.render_handle(), "file:///tmp/in%20coming.txt\r\nfile:///tmp/second\r\n");
    source.enter();
    source.position(130, 140);
    ASSERT_TRUE(testing::pump_until([&] { return !dnd().empty(); }, pumper()));
    source.position(150, 160);
    ASSERT_TRUE(testing::pump_until([&] { return dnd().size() >= 2; }, pumper()));
    source.drop();
    ASSERT_TRUE(testing::pump_until([&] { return dnd().size() >= 3 && source.finished(); }, pumper()));
    // dnd() returns a copy; it is kept in a variable because the get_if pointers below point into
    // it.
    auto events = dnd();
    ASSERT_EQ(events.size(), 3u);
    const auto* enter = std::get_if<window_event::DndEnter>(&events[0]);
    ASSERT_NE(enter, nullptr);
    // 130 - 100 = 30 and 140 - 100 = 40. The content is already decoded: %20 is a space and each
    // CRLF ends one file.
    EXPECT_EQ(enter->info.x, 30);
    EXPECT_EQ(enter->info.y, 40);
    EXPECT_EQ(enter->info.content, DndData::files({"/tmp/in coming.txt", "/tmp/second"}));
    const auto* move = std::get_if<window_event::DndMove>(&events[1]);
    ASSERT_NE(move, nullptr);
    EXPECT_EQ(move->info.x, 50);
    const auto* drop = std::get_if<window_event::DndDrop>(&events[2]);
    ASSERT_NE(drop, nullptr);
    EXPECT_EQ(drop->info.content, enter->info.content);
    // An XDND drop message carries no position, so the drop reports the last move: 150 - 100 = 50.
    EXPECT_EQ(drop->info.x, 50);
    w.close();
}

TEST_F(DragInOnScreen, LeavingWithoutDropSendsLeave) {
    Window w = open();
    XdndSource source(w.render_handle(), "file:///tmp/x\r\n");
    source.enter();
    source.position(110, 110);
    ASSERT_TRUE(testing::pump_until([&] { return !dnd().empty(); }, pumper()));
    source.leave();
    ASSERT_TRUE(testing::pump_until([&] { return dnd().size() >= 2; }, pumper()));
    EXPECT_TRUE(std::holds_alternative<window_event::DndLeave>(dnd()[1]));
    w.close();
}

}  // namespace
}  // namespace quarn::ui::platform
