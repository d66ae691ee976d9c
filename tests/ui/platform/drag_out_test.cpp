#include "ui/platform/drag_out.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "ui/platform/app.hpp"
#include "ui/platform/support/app_fixture.hpp"
#include "ui/platform/window.hpp"

// Xlib comes last: its macros (None, Bool, Status) clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace quarn::ui::platform {
namespace {

// A small XDND drop target on a connection of its own: accepts every position, asks for
// text/uri-list on drop and reports success.
class XdndTarget {
public:
    XdndTarget(int x, int y) {
        d_ = XOpenDisplay(nullptr);
        win_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), x, y, 200, 200, 0, 0, 0xffffff);
        const long version = 5;
        XChangeProperty(d_, win_, XInternAtom(d_, "XdndAware", False), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&version), 1);
        XMapWindow(d_, win_);
        XSync(d_, False);
        thread_ = std::thread([this] { run(); });
    }
    ~XdndTarget() {
        stop_ = true;
        thread_.join();
        XDestroyWindow(d_, win_);
        XCloseDisplay(d_);
    }
    std::optional<std::string> received() {
        std::lock_guard lock(mu_);
        return received_;
    }
    bool entered() const { return entered_; }

private:
    void send(::Window to, const char* type, long l1, long l2, long l4) {
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = to;
        ev.xclient.message_type = XInternAtom(d_, type, False);
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = static_cast<long>(win_);
        ev.xclient.data.l[1] = l1;
        ev.xclient.data.l[2] = l2;
        ev.xclient.data.l[4] = l4;
        XSendEvent(d_, to, False, NoEventMask, &ev);
        XFlush(d_);
    }
    void run() {
        const Atom enter = XInternAtom(d_, "XdndEnter", False),
                   position = XInternAtom(d_, "XdndPosition", False);
        const Atom drop = XInternAtom(d_, "XdndDrop", False), copy = XInternAtom(d_, "XdndActionCopy", False);
        const Atom uri = XInternAtom(d_, "text/uri-list", False), prop = XInternAtom(d_, "QUARN_DROP", False);
        ::Window source = None;
        while (!stop_) {
            pollfd p{ConnectionNumber(d_), POLLIN, 0};
            if (XPending(d_) == 0) ::poll(&p, 1, 20);
            while (XPending(d_) > 0) {
                XEvent ev;
                XNextEvent(d_, &ev);
                if (ev.type == ClientMessage) {
                    const auto& m = ev.xclient;
                    if (m.message_type == enter) {
                        entered_ = true;
                        source = static_cast<::Window>(m.data.l[0]);
                        EXPECT_EQ(static_cast<Atom>(m.data.l[2]), uri);
                    } else if (m.message_type == position) {
                        send(static_cast<::Window>(m.data.l[0]), "XdndStatus", 1, 0, static_cast<long>(copy));
                    } else if (m.message_type == drop) {
                        XConvertSelection(d_, XInternAtom(d_, "XdndSelection", False), uri, prop, win_,
                                          static_cast<Time>(m.data.l[2]));
                        XFlush(d_);
                    }
                } else if (ev.type == SelectionNotify) {
                    std::string text;
                    if (ev.xselection.property != None) {
                        Atom type;
                        int format;
                        unsigned long n, after;
                        unsigned char* data = nullptr;
                        XGetWindowProperty(d_, win_, prop, 0, 1 << 20, True, AnyPropertyType, &type, &format,
                                           &n, &after, &data);
                        if (data) {
                            text.assign(reinterpret_cast<char*>(data), n);
                            XFree(data);
                        }
                    }
                    {
                        std::lock_guard lock(mu_);
                        received_ = text;
                    }
                    send(source, "XdndFinished", text.empty() ? 0 : 1, static_cast<long>(copy), 0);
                }
            }
        }
    }

    Display* d_ = nullptr;
    ::Window win_ = None;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> entered_{false};
    std::mutex mu_;
    std::optional<std::string> received_;
};

class DragOutOnScreen : public testing::OnScreenTest {
protected:
    void SetUp() override {
        OnScreenTest::SetUp();
        spdlog::set_level(spdlog::level::debug);
    }
    // A source window whose left press starts the drag given.
    Window source(std::function<bool(WindowId)> start) {
        WindowBuilder b;
        b.width = 200;
        b.height = 150;
        b.position = std::make_pair(20, 20);
        Window w = *b.build();
        w.set_on_event([this, w, start](const WindowEvent& e) {
            if (auto* d = std::get_if<window_event::MouseDown>(&e);
                d && d->event.button == MouseButton::left()) {
                started_ = start(w.id());
            } else if (std::holds_alternative<window_event::KeyDown>(e)) {
                started_from_key_ = start(w.id());
            }
            return true;
        });
        w.show();
        pump();
        return w;
    }
    void drag_to_target() {
        // Press in the source, cross to the target and release there at once: the source must wait
        // for the target's answer to the last position before it drops.
        const std::vector<std::string> script = {
            "xdotool",   "mousemove", "100", "100",       "mousedown", "1",   "mousemove", "120", "110",
            "mousemove", "450",       "150", "mousemove", "460",       "160", "mouseup",   "1"};
        auto r = testing::run_program(script, pumper());
        ASSERT_EQ(r.status, 0);
    }
    std::optional<bool> started_;
    std::optional<bool> started_from_key_;
};

TEST_F(DragOutOnScreen, LocalFilesAreOfferedAsUrisToTheDropTarget) {
    XdndTarget target(400, 100);
    Window w = source([](WindowId id) {
        return start_real_file_drag(id, {"/tmp/quarn drag/a b.txt", "relative"});
    });
    drag_to_target();
    ASSERT_TRUE(testing::pump_until([&] { return target.received().has_value() && !drag_session_active(); },
                                    pumper()));
    EXPECT_EQ(started_, std::optional<bool>(true));
    EXPECT_EQ(*target.received(), "file:///tmp/quarn%20drag/a%20b.txt\r\n");
    w.close();
}

TEST_F(DragOutOnScreen, PromisedFilesAreFetchedIntoTheUserTemporaryFolderFirst) {
    XdndTarget target(400, 100);
    std::vector<std::string> payloads;
    PromiseWriter writer = [&](const FilePromiseItem& item, const std::string& dest, PromiseCompletion done) {
        payloads.push_back(item.payload);
        // Completion from another thread, as a network fetch would finish.
        std::thread([item, dest, done] {
            if (item.name == "fails.txt") {
                done(std::string("server said no"));
                return;
            }
            std::ofstream(dest) << "content of " << item.name;
            done(std::nullopt);
        }).detach();
    };
    Window w = source([&](WindowId id) {
        return start_file_promise_drag(
            id, {{"report.txt", "public.plain-text", "srv:/r"}, {"fails.txt", "", "srv:/f"}}, writer);
    });
    drag_to_target();
    ASSERT_TRUE(testing::pump_until([&] { return target.received().has_value() && !drag_session_active(); },
                                    pumper()));
    EXPECT_EQ(payloads, (std::vector<std::string>{"srv:/r", "srv:/f"}));
    const std::string uris = *target.received();
    auto base = user_temp_dir();
    ASSERT_TRUE(base);
    ASSERT_EQ(uris.rfind("file://" + *base + "/drag-", 0), 0u) << uris;
    ASSERT_EQ(uris.find("fails.txt"), std::string::npos) << "a failed fetch must not be offered";
    const std::string path = uris.substr(7, uris.find("\r\n") - 7);
    std::ifstream in(path);
    std::string body((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(body, "content of report.txt");
    struct stat st {};
    ASSERT_EQ(::stat(base->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::filesystem::remove_all(std::filesystem::path(path).parent_path());
    w.close();
}

TEST_F(DragOutOnScreen, ADragCannotStartWithoutALeftPress) {
    Window w = source([](WindowId id) { return start_real_file_drag(id, {"/tmp/x"}); });
    auto r = testing::run_program({"xdotool", "key", "k"}, pumper());
    ASSERT_EQ(r.status, 0);
    ASSERT_TRUE(testing::pump_until([&] { return started_from_key_.has_value(); }, pumper()));
    EXPECT_FALSE(*started_from_key_);
    EXPECT_FALSE(drag_session_active());
    EXPECT_FALSE(start_real_file_drag(WindowId{987654}, {"/tmp/x"}));
    w.close();
}

TEST(PromiseBookkeeping, EachProviderIsWrittenOnceAndCancelForgetsThem) {
    std::vector<std::string> written;
    auto ids = set_promise_drag_state(
        {{"a", "", "pa"}, {"b", "", "pb"}, {"", "", "pc"}},
        [&](const FilePromiseItem& item, const std::string& dest, PromiseCompletion done) {
            written.push_back(item.payload + "->" + dest);
            done(std::nullopt);
        });
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(promise_file_name(ids[0]), std::optional<std::string>("a"));
    EXPECT_EQ(promise_file_name(ids[2]), std::nullopt);  // empty names give none
    std::vector<std::optional<std::string>> results;
    auto record = [&](std::optional<std::string> e) { results.push_back(e); };
    promise_write(ids[0], "/d/a", record);
    promise_write(ids[0], "/d/a", record);  // the provider's entry was consumed
    EXPECT_EQ(written, (std::vector<std::string>{"pa->/d/a"}));
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0], std::nullopt);
    EXPECT_EQ(results[1], std::optional<std::string>("drag ended"));
    drag_session_ended(1);  // a drop keeps the rest for their writes
    EXPECT_EQ(promise_file_name(ids[1]), std::optional<std::string>("b"));
    drag_session_ended(0);  // a cancel forgets them
    promise_write(ids[1], "/d/b", record);
    EXPECT_EQ(results.back(), std::optional<std::string>("drag ended"));
}

}  // namespace
}  // namespace quarn::ui::platform
