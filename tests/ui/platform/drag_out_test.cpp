/*
 * Drags files out of a real window into a simulated XDND target, with xdotool moving the pointer,
 * and checks the URI list that arrives. A press in the source window runs the test's start
 * function, the session then follows the pointer, and the tests pump until the target has its data
 * and the session has ended. Promised files take a detour: a writer fetches them first, and only
 * then are they offered. The last test covers the promise bookkeeping alone, without a window.
 */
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
#include "ui/platform/support/xdnd_target.hpp"

namespace quarn::ui::platform {
namespace {

class DragOutOnScreen : public testing::OnScreenTest {
protected:
    // The override replaces the base version, so that has to be called or the on-screen setup is
    // skipped. The log level is global and stays at debug for tests that run later in the process.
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
        // start runs inside the event handler, while the press is being handled. Its result goes
        // to started_ for a left press and to started_from_key_ for a key, so a test can tell
        // which event tried to begin the drag and whether it did.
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
        // (100, 100) lies in the source window, which spans 20 to 220 across and 20 to 170 down;
        // (450, 150) is meant for the target created at (400, 100). The pumper keeps the source
        // handling events while xdotool runs.
        auto r = testing::run_program(script, pumper());
        ASSERT_EQ(r.status, 0);
    }
    std::optional<bool> started_;
    std::optional<bool> started_from_key_;
};

TEST_F(DragOutOnScreen, LocalFilesAreOfferedAsUrisToTheDropTarget) {
    testing::XdndTarget target(400, 100);
    Window w = source([](WindowId id) {
        return start_real_file_drag(id, {"/tmp/quarn drag/a b.txt", "relative"});
    });
    drag_to_target();
    // Both conditions are needed: the data can arrive before the source has closed its session,
    // and a session still active would reach into the next test.
    ASSERT_TRUE(testing::pump_until([&] { return target.received().has_value() && !drag_session_active(); },
                                    pumper()));
    EXPECT_EQ(started_, std::optional<bool>(true));
    // Only the absolute path is offered; "relative" is dropped because a file URI needs a full
    // path. Spaces are escaped as %20 and the entry ends in CRLF.
    EXPECT_EQ(*target.received(), "file:///tmp/quarn%20drag/a%20b.txt\r\n");
    w.close();
}

TEST_F(DragOutOnScreen, PromisedFilesAreFetchedIntoTheUserTemporaryFolderFirst) {
    testing::XdndTarget target(400, 100);
    std::vector<std::string> payloads;
    PromiseWriter writer = [&](const FilePromiseItem& item, const std::string& dest, PromiseCompletion done) {
        // Recorded before the thread starts, so payloads keeps the order of the calls however the
        // fetches finish. The thread is detached and therefore captures copies, not references to
        // this call's arguments.
        payloads.push_back(item.payload);
        // Completion from another thread, as a network fetch would finish.
        std::thread([item, dest, done] {
            // The completion takes an error text for a failure and an empty optional for success.
            if (item.name == "fails.txt") {
                done(std::string("server said no"));
                return;
            }
            // The temporary stream is destroyed at the end of this statement, which flushes and
            // closes the file before done reports it as complete.
            std::ofstream(dest) << "content of " << item.name;
            done(std::nullopt);
        }).detach();
    };
    Window w = source([&](WindowId id) {
        // Covers a plain success, a failure, and a second file with the name of the first, which
        // must not overwrite it.
        return start_file_promise_drag(
            id,
            {{"report.txt", "public.plain-text", "srv:/r"},
             {"fails.txt", "", "srv:/f"},
             {"report.txt", "public.plain-text", "srv:/other/r"}},
            writer);
    });
    drag_to_target();
    ASSERT_TRUE(testing::pump_until([&] { return target.received().has_value() && !drag_session_active(); },
                                    pumper()));
    EXPECT_EQ(payloads, (std::vector<std::string>{"srv:/r", "srv:/f", "srv:/other/r"}));
    const std::string uris = *target.received();
    auto base = user_temp_dir();
    ASSERT_TRUE(base);
    // rfind with position 0 matches only at the start, so this is a prefix test.
    ASSERT_EQ(uris.rfind("file://" + *base + "/drag-", 0), 0u) << uris;
    ASSERT_EQ(uris.find("fails.txt"), std::string::npos) << "a failed fetch must not be offered";
    // Two files of one name arrive side by side, each under its own path.
    std::vector<std::string> paths;
    for (std::size_t at = 0, end; (end = uris.find("\r\n", at)) != std::string::npos; at = end + 2)
        paths.push_back(uris.substr(at + 7, end - at - 7));
    ASSERT_EQ(paths.size(), 2u) << uris;
    EXPECT_NE(paths[0], paths[1]);
    for (const auto& p : paths) {
        EXPECT_EQ(std::filesystem::path(p).filename(), "report.txt");
        std::ifstream in(p);
        std::string body((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(body, "content of report.txt");
    }
    const std::string path = paths.front();
    struct stat st {};
    ASSERT_EQ(::stat(base->c_str(), &st), 0);
    // The folder must be open to its owner only, since fetched files are stored in it.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::filesystem::remove_all(std::filesystem::path(path).parent_path());
    w.close();
}

// A drag continued later, outside any event handler (once its files arrived): it begins only while the
// button pressed in the window is still held.
TEST_F(DragOutOnScreen, ADragContinuedOutsideHandlersNeedsTheButtonStillHeld) {
    testing::XdndTarget target(400, 100);
    // The handler refuses to start a drag but still sets started_, which tells the test that the
    // press has arrived.
    Window w = source([](WindowId) { return false; });
    // No button has been pressed yet, so the same call that succeeds below must fail here.
    EXPECT_FALSE(start_real_file_drag(w.id(), {"/tmp/later.txt"}));
    ASSERT_EQ(testing::run_program({"xdotool", "mousemove", "100", "100", "mousedown", "1"}, pumper()).status, 0);
    // xdotool can exit before the window has handled the press. The test waits for the event first
    // and then for the button state, as the drag depends on both.
    ASSERT_TRUE(testing::pump_until([&] { return started_.has_value(); }, pumper()));
    ASSERT_TRUE(testing::pump_until([] { return is_primary_mouse_button_down(); }, pumper()));
    EXPECT_TRUE(start_real_file_drag(w.id(), {"/tmp/later.txt"}));
    // The release is a separate xdotool run, so the button stays held while the drag is started
    // from the test body.
    const std::vector<std::string> rest = {"xdotool", "mousemove", "450", "150", "mousemove",
                                           "460",     "160",       "mouseup",   "1"};
    ASSERT_EQ(testing::run_program(rest, pumper()).status, 0);
    ASSERT_TRUE(testing::pump_until([&] { return target.received().has_value() && !drag_session_active(); },
                                    pumper()));
    EXPECT_EQ(*target.received(), "file:///tmp/later.txt\r\n");
    w.close();
}

TEST_F(DragOutOnScreen, ADragCannotStartWithoutALeftPress) {
    Window w = source([](WindowId id) { return start_real_file_drag(id, {"/tmp/x"}); });
    auto r = testing::run_program({"xdotool", "key", "k"}, pumper());
    ASSERT_EQ(r.status, 0);
    ASSERT_TRUE(testing::pump_until([&] { return started_from_key_.has_value(); }, pumper()));
    // The key event reaches the handler, but without a held left button the start is refused and
    // no session is left open.
    EXPECT_FALSE(*started_from_key_);
    EXPECT_FALSE(drag_session_active());
    // A window id that belongs to no window is refused too.
    EXPECT_FALSE(start_real_file_drag(WindowId{987654}, {"/tmp/x"}));
    w.close();
}

TEST(PromiseBookkeeping, EachProviderIsWrittenOnceAndCancelForgetsThem) {
    std::vector<std::string> written;
    // Returns one id per item in the order given; the calls below address the items by these ids.
    // This writer completes at once on the calling thread, so the results can be checked without
    // waiting.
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
    // The second write for the same id does not reach the writer; its completion gets the error
    // "drag ended" instead, so a caller is still answered.
    EXPECT_EQ(written, (std::vector<std::string>{"pa->/d/a"}));
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0], std::nullopt);
    EXPECT_EQ(results[1], std::optional<std::string>("drag ended"));
    drag_session_ended(1);  // a drop keeps the rest for their writes
    // Item b was not written before the drop, so its entry must still be there for the target to
    // fetch.
    EXPECT_EQ(promise_file_name(ids[1]), std::optional<std::string>("b"));
    drag_session_ended(0);  // a cancel forgets them
    promise_write(ids[1], "/d/b", record);
    // After the cancel b is answered like the consumed entry: an error, not silence.
    EXPECT_EQ(results.back(), std::optional<std::string>("drag ended"));
}

}  // namespace
}  // namespace quarn::ui::platform
