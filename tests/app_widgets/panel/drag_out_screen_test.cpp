// Server files dragged out of a window: the offered types, the staged hand-over's refusals, and on a
// private Xvfb with a real server, promised files dropped on an XDND receiver and a staged download
// finished after the button was released.

// The model's test support says `ui::` inside quarn::app: read it before quarn::app::ui exists.
#include <filesystem>

#include "app/app_state/drag_staging.hpp"
#include "app/app_state/panel_actions.hpp"
#include "app/support/harness.hpp"
#include "app/support/servers.hpp"
#include "app/ui/drag_out.hpp"
#include "ui/platform/app.hpp"
#include "ui/platform/drag_out.hpp"
#include "ui/platform/support/app_fixture.hpp"
#include "ui/platform/window.hpp"

// Xlib comes last: its macros clash with names in the headers above.
#include "common/test_deadline.hpp"
#include "ui/platform/support/xdnd_target.hpp"

namespace quarn::app::ui::drag_out {
namespace {

namespace fs = std::filesystem;
namespace platform = ::quarn::ui::platform;
using app_state::AppState;
using namespace std::chrono_literals;

using test::read_file;
using test::write_file;

// The cases pin the lookup rules. Letter case is ignored (report.PDF, photo.JPEG), and a folder is
// public.folder whatever its name. A trailing dot leaves an empty extension, so "a.tar." is plain
// data. A name without a dot is looked up whole: "json" gives public.json, while "Makefile"
// matches nothing and falls back to public.data.
TEST(DragOut, TypesOfferedByExtension) {
    const std::vector<std::tuple<std::string, bool, std::string>> cases = {
        {"report.PDF", false, "com.adobe.pdf"},    {"archive.tar.gz", false, "public.archive"},
        {"Makefile", false, "public.data"},        {"src", true, "public.folder"},
        {"photo.JPEG", false, "public.jpeg"},      {"notes.yml", false, "public.plain-text"},
        {"main.cpp", false, "public.source-code"}, {"movie.m4v", false, "public.movie"},
        {"a.tar.", false, "public.data"},          {"json", false, "public.json"},
    };
    for (const auto& [name, dir, type] : cases)
        EXPECT_EQ(promise_file_type(name, dir), type) << name;
    // No item with a name: no drag, so the caller stages.
    EXPECT_FALSE(begin_file_promise_drag(::quarn::ui::WindowId{1}, core::SessionId::new_random(),
                                         {{"/", true}, {"", false}, {"//", false}}));
}

// Three lists must be turned down: an empty one, a file outside the staging folders, and files
// from two different staging folders. Each is put straight into the state, as if a download had
// just ended, and then goes through the same take and hand-over calls as in DragOutLive::turn().
TEST(DragOut, HandOverRefusesPathsOutsideOneStagingFolder) {
    test::TempHome home;
    test::Harness h;
    const fs::path a = app_state::new_drag_staging_dir(), b = app_state::new_drag_staging_dir();
    for (const auto& paths : std::vector<std::vector<std::string>>{
             {}, {(home.path() / "x.txt").string()}, {(a / "x.txt").string(), (b / "y.txt").string()}}) {
        h.state()->transfers.drag_out_ready = paths;
        auto ready = app_state::take_staged_download(*h.state());
        // Taking must also empty the field, or the next turn would hand the same list over again.
        EXPECT_FALSE(h.state()->transfers.drag_out_ready.has_value());
        ASSERT_TRUE(ready);
        hand_over_staged(std::move(*ready), ::quarn::ui::WindowId{1});
    }
    // Messages may arrive a little later, so the model runs on before the check. A refusal stays
    // silent: no "Downloaded to" text and no error.
    h.settle(100ms);
    EXPECT_TRUE(h.status_texts().empty()) << ::testing::PrintToString(h.status_texts());
}

// Joins a real server, a client model and a real window on the test display. Nothing runs in the
// background for the client: transfers, window events and the hand-over advance when turn() is
// called, so each wait and each xdotool run has to keep calling it.
class DragOutLive : public platform::testing::OnScreenTest {
protected:
    // The order matters: the runtime folder comes before the server starts, and the window before
    // the harness, which needs its id to give it a session.
    void SetUp() override {
        OnScreenTest::SetUp();
        // A skip or fatal failure in the base SetUp returns from that function alone, so it has to
        // be checked here before a window is built.
        if (IsSkipped() || HasFatalFailure()) return;
        fs::create_directories(home.path() / "run");
        // XDG_RUNTIME_DIR is expected to be accessible by its owner alone (mode 0700).
        fs::permissions(home.path() / "run", fs::perms::owner_all);
        server.emplace(home.path());
        ASSERT_TRUE(server->ready());
        platform::WindowBuilder b;
        b.width = 200;
        b.height = 150;
        b.position = std::make_pair(20, 20);
        window = *b.build();
        // on_press is empty in tests that never press, and calling an empty std::function throws,
        // hence the check in the condition.
        window->set_on_event([this](const ::quarn::ui::WindowEvent& e) {
            if (auto* d = std::get_if<::quarn::ui::window_event::MouseDown>(&e);
                d && d->event.button == ::quarn::ui::MouseButton::left() && on_press)
                on_press();
            return true;
        });
        window->show();
        ASSERT_TRUE(platform::testing::pump_until([&] { return window->is_shown(); }, pumper()));
        h.emplace(ClientConfig{}, std::vector<std::uint64_t>{window->id().value});
        h->connect();
        // The connection and the window's session may come up in different turns. The session is
        // stored on each pass, and the wait ends when both are there.
        ASSERT_TRUE(h->run_until([&](AppState& s) {
            auto a = s.active_session_id_for_window(window->id());
            if (a) session = *a;
            return s.client && a;
        })) << ::testing::PrintToString(h->status_texts());
    }
    // Runs even when SetUp stopped early, so the window may not exist. The client goes before the
    // server it talks to, and both before the display is taken down.
    void TearDown() override {
        h.reset();
        server.reset();
        if (window) window->close();
        OnScreenTest::TearDown();
    }
    // One main-loop turn: the model's messages, the window system, the staged hand-over.
    void turn() {
        // The model's turn comes first, so a download that ends in it is handed over within the
        // same turn.
        h->turn(2ms);
        pump();
        if (auto ready = app_state::take_staged_download(*h->state()))
            hand_over_staged(std::move(*ready), window->id());
    }
    bool wait(const std::function<bool()>& done, std::chrono::milliseconds limit = ::quarn::test::kDeadline) {
        return platform::testing::pump_until(
            done, [this] { turn(); }, limit);
    }
    // Press in the window, cross to the target and release there.
    void drag_to_target() {
        // One xdotool run carries out the whole chain. The press at 100,100 falls inside the
        // window, which covers 20 to 220 across and 20 to 170 down. The move to 120,110 stays
        // inside it, and the release at 460,160 lies beyond the target's corner at 400,100.
        const std::vector<std::string> script = {
            "xdotool",   "mousemove", "100", "100",       "mousedown", "1",   "mousemove", "120", "110",
            "mousemove", "450",       "150", "mousemove", "460",       "160", "mouseup",   "1"};
        ASSERT_EQ(platform::testing::run_program(script, [this] { turn(); }).status, 0);
    }
    static std::vector<std::string> uri_paths(const std::string& uris) {
        std::vector<std::string> out;
        for (std::size_t at = 0, end; (end = uris.find("\r\n", at)) != std::string::npos; at = end + 2) {
            EXPECT_EQ(uris.compare(at, 7, "file://"), 0) << uris;
            out.push_back(uris.substr(at + 7, end - at - 7));
        }
        return out;
    }

    test::TempHome home;
    // Must stay below home, whose path it reads while the members are constructed. Promised and
    // staged files then land inside the temporary home, and the variable is restored before that
    // folder goes.
    quarn::testing::ScopedEnv runtime_dir{"XDG_RUNTIME_DIR", (home.path() / "run").string()};
    std::optional<test::TestServer> server;
    std::optional<platform::Window> window;
    std::optional<test::Harness> h;
    core::SessionId session;
    // Set by a test before it presses the button, and called from inside window event handling.
    std::function<void()> on_press;
};

TEST_F(DragOutLive, PromisedServerFilesArriveWithTheServersContent) {
    const fs::path served = home.path() / "served";
    write_file(served / "report.txt", "quarterly numbers\n");
    write_file(served / "src" / "lib" / "a.c", "int a;\n");
    platform::testing::XdndTarget target(400, 100);
    // Stays empty if the press never reached the window, which tells that case apart from a drag
    // that was refused.
    std::optional<bool> begun;
    on_press = [&] {
        begun = begin_file_promise_drag(window->id(), session,
                                        {{(served / "report.txt").string(), false},
                                         {(served / "src").string(), true},
                                         {(served / "missing.txt").string(), false}});
    };
    drag_to_target();
    // The drop data alone is not enough: the drag must also have ended before the folders are
    // removed below.
    ASSERT_TRUE(wait([&] { return target.received().has_value() && !platform::drag_session_active(); }));
    EXPECT_EQ(begun, std::optional<bool>(true));
    // Offered only once each download ended: the two that arrived, not the missing one.
    const auto paths = uri_paths(*target.received());
    ASSERT_EQ(paths.size(), 2u) << *target.received();
    EXPECT_EQ(fs::path(paths[0]).filename(), "report.txt");
    EXPECT_EQ(read_file(paths[0]), "quarterly numbers\n");
    EXPECT_EQ(fs::path(paths[1]).filename(), "src");
    EXPECT_EQ(read_file(fs::path(paths[1]) / "lib" / "a.c"), "int a;\n");
    // Each file sits at run/quarn/<folder>/<name>, so two steps up from it is the shared base
    // folder.
    EXPECT_EQ(fs::path(paths[0]).parent_path().parent_path(), home.path() / "run" / "quarn");

    // The next start removes what earlier promise drags fetched.
    platform::remove_promise_folders();
    EXPECT_FALSE(fs::exists(paths[0]));
    // The clean-up takes the folders inside the base, not the base itself.
    EXPECT_TRUE(fs::exists(home.path() / "run" / "quarn"));
}

TEST_F(DragOutLive, AStagedDownloadFinishedAfterTheReleaseIsNamedAndKept) {
    const fs::path served = home.path() / "served";
    write_file(served / "big.log", std::string(300000, 'x'));
    // Called directly, with no button down, so the hand-over has no drag to continue and reports
    // the folder in a status text instead.
    start_staged_download(window->id(), session, {{(served / "big.log").string(), false}});
    std::string status;
    ASSERT_TRUE(wait([&] {
        for (const auto& s : h->status_texts())
            if (s.starts_with("Downloaded to ")) status = s;
        return !status.empty();
    })) << ::testing::PrintToString(h->status_texts());
    // What follows the prefix is the bare folder path, with nothing after it.
    const fs::path folder = status.substr(std::string("Downloaded to ").size());
    EXPECT_TRUE(app_state::is_drag_staging_dir(folder)) << folder;
    EXPECT_EQ(read_file(folder / "big.log"), std::string(300000, 'x'));
    // Staged under private folders only.
    for (const fs::path& dir : {folder.parent_path(), folder.parent_path().parent_path()})
        EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all) << dir;
    // Further turns give a late clean-up the chance to show itself.
    h->settle(200ms);
    EXPECT_TRUE(fs::exists(folder / "big.log"));
}

TEST_F(DragOutLive, AStagedDownloadFinishedWhileTheButtonIsHeldIsDraggedOn) {
    const fs::path served = home.path() / "served";
    write_file(served / "notes.md", "# notes\n");
    platform::testing::XdndTarget target(400, 100);
    on_press = [&] {
        start_staged_download(window->id(), session, {{(served / "notes.md").string(), false}});
    };
    // The script ends without a mouseup, and the X server keeps the button down between the two
    // xdotool runs. The release is sent after the drag has begun.
    ASSERT_EQ(platform::testing::run_program({"xdotool", "mousemove", "100", "100", "mousedown", "1"},
                                             [this] { turn(); })
                  .status,
              0);
    // The hand-over begins the drag once the download is in.
    ASSERT_TRUE(wait([] { return platform::drag_session_active(); }));
    const std::vector<std::string> rest = {"xdotool", "mousemove", "450",     "150", "mousemove",
                                           "460",     "160",       "mouseup", "1"};
    ASSERT_EQ(platform::testing::run_program(rest, [this] { turn(); }).status, 0);
    ASSERT_TRUE(wait([&] { return target.received().has_value() && !platform::drag_session_active(); }));
    const auto paths = uri_paths(*target.received());
    ASSERT_EQ(paths.size(), 1u) << *target.received();
    // A staged file lies directly in its staging folder, so its parent must pass the same check
    // that the hand-over relies on.
    EXPECT_TRUE(app_state::is_drag_staging_dir(fs::path(paths[0]).parent_path())) << paths[0];
    EXPECT_EQ(read_file(paths[0]), "# notes\n");
    // The drop may still read it: the folder stays.
    h->settle(200ms);
    EXPECT_TRUE(fs::exists(paths[0]));
    // Naming the folder is the outcome for a released button. Here the drag took the files, so no
    // such text may appear.
    for (const auto& status : h->status_texts())
        EXPECT_FALSE(status.starts_with("Downloaded to ")) << status;
}

}  // namespace
}  // namespace quarn::app::ui::drag_out
