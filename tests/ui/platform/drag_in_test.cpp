#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <thread>

#include "ui/platform/app.hpp"
#include "ui/platform/support/app_fixture.hpp"
#include "ui/platform/window.hpp"

// Xlib comes last: its macros (None, Bool, Status) clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace quarn::ui::platform {
namespace {

// Another application dragging a file list over a window: XDND source messages at given root
// positions, serving the data to whoever asks, ending with a drop or a leave.
class XdndSource {
public:
    XdndSource(::Window target, std::string uris) : target_(target), uris_(std::move(uris)) {
        d_ = XOpenDisplay(nullptr);
        win_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
        XSetSelectionOwner(d_, atom("XdndSelection"), win_, CurrentTime);
        XSync(d_, False);
        thread_ = std::thread([this] { serve(); });
    }
    ~XdndSource() {
        stop_ = true;
        thread_.join();
        XDestroyWindow(d_, win_);
        XCloseDisplay(d_);
    }
    void enter() { send("XdndEnter", 5L << 24, static_cast<long>(atom("text/uri-list"))); }
    void position(int x, int y) {
        send("XdndPosition", 0, (long{x} << 16) | y, static_cast<long>(atom("XdndActionCopy")));
    }
    void leave() { send("XdndLeave", 0, 0); }
    void drop() { send("XdndDrop", 0, CurrentTime); }
    bool finished() const { return finished_; }

private:
    Atom atom(const char* name) { return XInternAtom(d_, name, False); }
    void send(const char* type, long l1, long l2, long l4 = 0) {
        std::lock_guard lock(mu_);
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = target_;
        ev.xclient.message_type = atom(type);
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = static_cast<long>(win_);
        ev.xclient.data.l[1] = l1;
        ev.xclient.data.l[2] = l2;
        ev.xclient.data.l[4] = l4;
        XSendEvent(d_, target_, False, NoEventMask, &ev);
        XFlush(d_);
    }
    void serve() {
        while (!stop_) {
            {
                std::lock_guard lock(mu_);
                while (XPending(d_) > 0) {
                    XEvent ev;
                    XNextEvent(d_, &ev);
                    if (ev.type == SelectionRequest) {
                        const auto& req = ev.xselectionrequest;
                        XEvent reply{};
                        reply.xselection.type = SelectionNotify;
                        reply.xselection.requestor = req.requestor;
                        reply.xselection.selection = req.selection;
                        reply.xselection.target = req.target;
                        reply.xselection.time = req.time;
                        reply.xselection.property = None;
                        if (req.target == atom("text/uri-list")) {
                            XChangeProperty(d_, req.requestor, req.property, req.target, 8, PropModeReplace,
                                            reinterpret_cast<const unsigned char*>(uris_.data()),
                                            static_cast<int>(uris_.size()));
                            reply.xselection.property = req.property;
                        }
                        XSendEvent(d_, req.requestor, False, NoEventMask, &reply);
                        XFlush(d_);
                    } else if (ev.type == ClientMessage && ev.xclient.message_type == atom("XdndFinished")) {
                        finished_ = true;
                    }
                }
            }
            pollfd p{ConnectionNumber(d_), POLLIN, 0};
            ::poll(&p, 1, 10);
        }
    }

    Display* d_ = nullptr;
    ::Window win_ = None, target_ = None;
    std::string uris_;
    std::thread thread_;
    std::mutex mu_;
    std::atomic<bool> stop_{false}, finished_{false};
};

class DragInOnScreen : public testing::OnScreenTest {
protected:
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
    auto events = dnd();
    ASSERT_EQ(events.size(), 3u);
    const auto* enter = std::get_if<window_event::DndEnter>(&events[0]);
    ASSERT_NE(enter, nullptr);
    EXPECT_EQ(enter->info.x, 30);
    EXPECT_EQ(enter->info.y, 40);
    EXPECT_EQ(enter->info.content, DndData::files({"/tmp/in coming.txt", "/tmp/second"}));
    const auto* move = std::get_if<window_event::DndMove>(&events[1]);
    ASSERT_NE(move, nullptr);
    EXPECT_EQ(move->info.x, 50);
    const auto* drop = std::get_if<window_event::DndDrop>(&events[2]);
    ASSERT_NE(drop, nullptr);
    EXPECT_EQ(drop->info.content, enter->info.content);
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
