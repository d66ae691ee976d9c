// The explorer's transfers section and drops from the desktop on a private Xvfb: reference images of a
// running, a finished and a failed row in each look (light Amber, dark Cosmos), Clear and the cancel
// button pressed with the real pointer, and files dragged from another application onto a session of
// another server becoming one upload, or "Nothing to upload" where no folder is listed.
// Regenerate the images with QUARN_UPDATE_UI_REFERENCE=1 after an intended change.

// clang-format off
#include "app_widgets/support/reference_image.hpp"
#include "app_widgets/panel/support.hpp"
// clang-format on
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/app_state/model_event.hpp"
#include "app/ui/sidebar/left_panel.hpp"
#include "ui/platform/fonts.hpp"

// Xlib comes last: its macros clash with names in the headers above.
#include "ui/platform/support/xdnd_source.hpp"

namespace quarn::app::ui::testing {
namespace {

namespace um = app_state::ui_message;
namespace fs = std::filesystem;
using app_state::TransferState;
using widgets::testing::HostWindow;

constexpr std::int32_t kShotWidth = 480;
constexpr std::int32_t kShotHeight = 560;
constexpr std::int32_t kPanelHeight = 420;

app_state::TransferTask task(const core::SessionId& session, std::string id, TransferState state,
                             bool download, std::uint64_t total, std::uint64_t done) {
    app_state::TransferTask t;
    t.id = id;
    t.display_name = id;
    t.remote_path = "/srv/project/" + id;
    t.local_path = "/home/me/Downloads/" + id;
    t.session_id = session;
    t.state = state;
    t.is_download = download;
    t.bytes_total = total;
    t.bytes_done = done;
    return t;
}

class TransfersOnScreen : public widgets::testing::ReferenceOnScreen {
protected:
    void SetUp() override {
        ReferenceOnScreen::SetUp();
        host = std::make_unique<HostWindow>(0, 0, 240, kPanelHeight, look().colors());
        model.install(host->id());
        ::quarn::ui::platform::install_text_measurer();
        {
            auto s = global::instance_mut();
            auto& w = *s->windows.at(host->id());
            w.tabs.clear();
            w.tabs.push_back(test::tab_of({session}));
            w.active_tab_id = w.tabs.back().tab_id;
            auto& tab = w.tabs.back();
            tab.explorer_path = "/srv/project";
            tab.explorer_items = {{"src", true, false, false}, {"README.md", std::nullopt, false, false}};
            s->sessions.push_back(test::session(session));
        }
        panel = std::make_unique<sidebar::LeftPanel>(host->id());
        host->add(*panel, Rect{0, 0, 240, kPanelHeight});
        panel->tab_bar().activate_tab(app_state::LeftPanelTab::Explorer);
        // (The screen points below are taken from the window's place, which the X server settles.)
        ASSERT_TRUE(wait([&] {
            return host->window.is_shown() && host->screen(0, 0) == std::pair{0, 0};
        })) << "the window is not at the screen's corner";
        notify(model_event::FileExplorerChanged{});
        (void)model.posted();
    }
    void TearDown() override {
        panel.reset();
        host.reset();
        model.uninstall();
        ReferenceOnScreen::TearDown();
    }
    template <class E>
    void notify(E event) {
        const ModelEvent what{std::move(event)};
        UIEvent e{what};
        panel->handle_event(e);
        panel->invalidate();
    }
    void set_tasks(std::vector<app_state::TransferTask> tasks) {
        global::instance_mut()->transfers.tasks = std::move(tasks);
        notify(model_event::TransfersChanged{});
    }
    // Applies what the panel posted, as the main loop does, and hands the answers back to it; the
    // posted messages are kept in `posted`.
    void apply_posted() {
        for (auto m : model.posted()) {
            posted.push_back(m);
            for (const auto& e : global::instance_mut()->handle_ui_message(std::move(m))) {
                if (const auto* status = app_state::get_if<app_state::StatusMessage>(e))
                    said.push_back(status->text);
                if (!e.target_window || *e.target_window == host->id())
                    app_state::handle_model_event(*panel, e.what);
            }
        }
        panel->invalidate();
    }
    // A real click at a window point, once the list's paint put a button there; then the model's turn.
    void click(std::int32_t x, std::int32_t y) {
        const auto [sx, sy] = host->screen(x, y);
        pointer(sx, sy, true);
        ASSERT_TRUE(wait([&] {
            apply_posted();
            return !posted.empty();
        })) << "the click reached nothing";
        posted.clear();
    }
    std::vector<TransferState> states() const {
        std::vector<TransferState> out;
        for (const auto& t : global::instance()->transfers.tasks)
            out.push_back(t.state);
        return out;
    }
    sidebar::FileList& list() { return panel->file_list(); }
    // The session's records say it runs on another server than the one the window is connected to.
    void make_remote() {
        auto s = global::instance_mut();
        s->local_server_id = "primary";
        s->connected_server_id = "primary";
        s->session_info(session)->server_id = "lab";
    }

    test::InstalledModel model;
    std::unique_ptr<HostWindow> host;
    std::unique_ptr<sidebar::LeftPanel> panel;
    const core::SessionId session = core::SessionId::new_random();
    std::vector<app_state::UiMessage> posted;
    std::vector<std::string> said;  // the status line's texts
};

TEST_P(TransfersOnScreen, RowsMatchTheReferencesAndClearAndCancelAnswerThePointer) {
    auto running = task(session, "build.tar", TransferState::Running, false, 4096, 1024);
    running.current_file = "lib/a.o";
    set_tasks({running, task(session, "report.pdf", TransferState::Done, true, 2048, 2048),
               task(session, "photos", TransferState::Failed, false, 0, 10)});
    // (The summary "1 active · 1 done" breathes; its few pixels stay within the comparison's margin.)
    expect_screen(kShotWidth, kShotHeight, QUARN_WIDGETS_REFERENCE_DIR, look().file_name("transfers"));
    if (widgets::testing::updating_references()) GTEST_SKIP() << "reference images written";

    // Clear takes the finished and the failed task away and keeps the running one.
    ASSERT_TRUE(wait([&] { return list().clear_button_rect().has_value(); }));
    const Rect clear = *list().clear_button_rect();
    click(clear.x + clear.w / 2, clear.y + clear.h / 2);
    ASSERT_EQ(states(), std::vector{TransferState::Running});
    // Its cancel button marks it Cancelled, and a second press removes it: the section goes.
    ASSERT_TRUE(wait([&] { return list().transfer_button_rects().size() == 1; }));
    const Rect cancel = list().transfer_button_rects()[0].second;
    click(cancel.x + 9, cancel.y + 9);
    EXPECT_EQ(states(), std::vector{TransferState::Cancelled});
    ASSERT_TRUE(wait([&] { return !list().transfers_animating(); }));
    click(cancel.x + 9, cancel.y + 9);
    EXPECT_TRUE(states().empty());
    EXPECT_EQ(list().transfers_section_rect(), std::nullopt);
}

// Files dragged from another application onto the flat list of a session on another server become
// one upload into the listed folder, shown as a running row, also 10,000 of them; with no folder listed
// nothing starts and the status line says "Nothing to upload".
TEST_P(TransfersOnScreen, FilesDroppedOnAnotherServersSessionBecomeOneUpload) {
    make_remote();
    const fs::path dir = fs::temp_directory_path() / ("quarn-xfer-drop-" + std::to_string(::getpid()));
    fs::create_directories(dir / "folder");
    std::ofstream(dir / "a b.txt") << "a";
    const auto uri = [&](const char* name) {
        return ::quarn::ui::platform::testing::file_uri((dir / name).string()) + "\r\n";
    };
    const auto drop = [&](const std::string& uris) {
        ::quarn::ui::platform::testing::XdndSource source(host->window.render_handle(), uris);
        const auto [sx, sy] = host->screen(60, 120);
        source.enter();
        source.position(sx, sy);
        source.position(sx + 2, sy + 2);
        source.drop();
        EXPECT_TRUE(wait([&] {
            apply_posted();
            return source.finished();
        })) << "the drop was not finished";
    };
    drop(uri("a b.txt") + uri("folder"));
    std::vector<um::SidebarUpload> uploads;
    for (const auto& m : posted)
        if (const auto* intent = std::get_if<um::SidebarIntent>(&m))
            if (const auto* up = std::get_if<um::SidebarUpload>(&intent->what)) uploads.push_back(*up);
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].folder, "/srv/project");
    EXPECT_EQ(uploads[0].paths,
              (std::vector<std::string>{(dir / "a b.txt").string(), (dir / "folder").string()}));
    {
        const auto tasks = global::instance()->transfers.tasks;
        ASSERT_EQ(tasks.size(), 1u);
        EXPECT_EQ(tasks[0].display_name, "a b.txt +1");
        EXPECT_FALSE(tasks[0].is_download);
    }
    EXPECT_TRUE(wait([&] { return list().transfers_section_rect().has_value(); }));

    // 10,000 paths and one gone since the drag began: one upload of those that are there.
    set_tasks({});
    std::string many;
    for (int i = 0; i < 10000; ++i)
        many += uri("a b.txt");
    drop(many + uri("gone"));
    {
        const auto tasks = global::instance()->transfers.tasks;
        ASSERT_EQ(tasks.size(), 1u);
        EXPECT_EQ(tasks[0].display_name, "a b.txt +9999");
    }

    // No folder listed: nothing starts.
    set_tasks({});
    posted.clear();
    said.clear();
    global::instance_mut()->windows.at(host->id())->active_tab_info()->explorer_path.clear();
    panel->set_path("", false);
    drop(uri("a b.txt") + uri("folder"));
    EXPECT_TRUE(global::instance()->transfers.tasks.empty());
    EXPECT_EQ(said, std::vector<std::string>{"Nothing to upload"});
    fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Looks, TransfersOnScreen,
                         widgets::testing::looks(widgets::WindowThemeConfig::Cosmos),
                         widgets::testing::look_test_name);

}  // namespace
}  // namespace quarn::app::ui::testing
