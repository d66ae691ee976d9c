// The content panel on a model connected to a real quarn-server: a file opened from the sidebar
// arrives in the editor, a save is answered, and a lost server shows the veil whose Retry connects
// again once the server is back.

// The model's test support says `ui::` inside quarn::app: read it before quarn::app::ui exists.
#include <fstream>

#include "app/support/harness.hpp"
#include "app/support/servers.hpp"
#include "app/ui/content_panel/container_area.hpp"
#include "app_widgets/panel/support.hpp"
#include "common/test_deadline.hpp"
#include "core/protocol/messages.hpp"

namespace quarn::app::ui::testing {
namespace {

using app_state::AppState;
using test::Harness;
using namespace std::chrono_literals;

// Hands the model's new events to the panel, as the root panel does each turn.
struct EventPump {
    Harness& h;
    ContentPanel& panel;
    std::size_t seen = 0;
    void operator()() {
        while (seen < h.events.size()) {
            const auto& e = h.events[seen++];
            if (e.target_window && *e.target_window != kPanelWindow &&
                *e.target_window != app_state::kAllWindows)
                continue;
            app_state::handle_model_event(panel, e.what);
        }
    }
    // Turns the model and hands its events over until `done` holds; the panel borrows the model
    // itself, so `done` runs with no borrow held.
    bool until(const std::function<bool()>& done,
               std::chrono::milliseconds limit = ::quarn::test::kDeadline) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            h.turn();
            (*this)();
            if (done()) return true;
        }
        return false;
    }
};

TEST(PanelOnARealServer, FilesArriveAndSaveAndRetryReconnects) {
    test::TempHome home;
    auto server = std::make_unique<test::TestServer>(home.path());
    ASSERT_TRUE(server->ready());
    Harness h;
    h.connect();
    core::SessionId session;
    ASSERT_TRUE(h.run_until([&](AppState& s) {
        const auto id = s.active_session_id_for_window(kPanelWindow);
        if (id) session = *id;
        return s.client && id;
    }));

    fw::set_text_measurer(std::make_shared<fw::FixedAdvanceTextMeasurer>());
    TestRoot root;
    root.arrange(Rect{0, 0, 1400, 900});
    root.propagate_window_id(kPanelWindow);
    auto area = std::make_unique<content_panel::ContainerArea>(kPanelWindow);
    auto* terminals = area.get();
    ContentPanel panel(kPanelWindow, std::move(area));
    root.register_child(&panel);
    panel.register_children();
    panel.arrange(Rect{0, 40, 1226, 701});
    EventPump pump{h, panel};
    pump();

    // The tab's layout reaches the terminal view's container: its pane holds the session.
    ASSERT_TRUE(pump.until([&] {
        const Rect t = panel.terminal_rect();
        return terminals->session_at(t.x + t.w / 2, t.y + t.h / 2) == session;
    }));

    // Opened from the sidebar: FetchFile, FileContent, event 16, the bytes in the editor.
    const auto file = home.path() / "notes.txt";
    std::ofstream(file) << "first line\nsecond line\n";
    panel.left_panel().on_open_file(file.string());
    EXPECT_TRUE(panel.file_editor().is_loading());
    ASSERT_TRUE(pump.until([&] { return panel.file_editor().text() == "first line\nsecond line\n"; }))
        << ::testing::PrintToString(h.status_texts());

    // A save is answered with event 27 and the editor is clean again.
    panel.file_editor().insert_text("third line\n");
    const std::string text = panel.file_editor().text();
    panel.file_editor().pending_save = std::pair{file.string(), text};
    {
        auto s = h.state();
        s->windows.at(kPanelWindow)->active_tab_info()->file_editor_pending_save =
            std::pair{file.string(), text};
        s->request_file_save(session, file.string(), text);
    }
    ASSERT_TRUE(pump.until([&] { return !panel.file_editor().is_modified(); }))
        << ::testing::PrintToString(h.status_texts());
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);

    // The server goes: the veil says it could not reach the address.
    const auto port = server->port();
    const auto secret = server->secret();
    server->kill();
    ASSERT_TRUE(
        pump.until([&] { return h.state()->connection_state == app_state::ConnectionState::Failed; }));
    pump();
    EXPECT_EQ(panel.connection_overlay().status(), 2);
    EXPECT_NE(panel.connection_overlay().message().find("Could not reach"), std::string::npos);

    // Back again: Retry connects.
    server = std::make_unique<test::TestServer>(home.path(), secret, port);
    ASSERT_TRUE(server->ready());
    const Rect retry = panel.connection_overlay().retry_btn_rect();
    panel.on_mouse_down(mouse_at(retry.x + 3, retry.y + 3));
    panel.on_mouse_up(mouse_at(retry.x + 3, retry.y + 3));
    // The veil leaves the failed state once the model has the retry.
    ASSERT_TRUE(pump.until([&] { return panel.connection_overlay().status() != 2; }));
    ASSERT_TRUE(pump.until([&] {
        auto s = h.state();
        return s->client != nullptr && s->connection_state == app_state::ConnectionState::Connected;
    })) << ::testing::PrintToString(h.status_texts());
    pump();
    app_state::handle_model_event(panel, app_state::model_event::ConnectionStateChanged{});
    EXPECT_EQ(panel.connection_overlay().status(), 0);
    fw::set_text_measurer(nullptr);
}

}  // namespace
}  // namespace quarn::app::ui::testing
