// The server manager dialog headless: rows clicked, deleted and dragged through the dialog's root as
// the window delivers them, the list's scrolling, the detail form's fill, keys and check box, share
// codes from the clipboard, and the edits reaching client.json through the model.

#include <gtest/gtest.h>
#include <signal.h>

// Widget headers first: inside quarn::app they say `ui::` for the framework, which the namespace
// quarn::app::ui hides once declared (so the include sorter must leave them here).
// clang-format off
#include "app_widgets/support/fixed_measurer.hpp"
// clang-format on

#include "app/support/fixtures.hpp"
#include "app/support/model.hpp"
#include "app/ui/server_manager/server_manager.hpp"
#include "app/widgets/clipboard.hpp"
#include "common/share_link.hpp"
#include "common/test_process.hpp"
#include "core/protocol/messages.hpp"
#include "ui/draw_context.hpp"
#include "ui/platform/support/app_fixture.hpp"

namespace quarn::app::ui::server_manager {
namespace {

namespace share = common::share_link;
using quarn::ui::EventResult;
using quarn::ui::Key;
using quarn::ui::KeyCode;

const widgets::ThemeColors kColors =
    widgets::ThemeColors::for_mode(widgets::ThemeModeConfig::Light, widgets::WindowThemeConfig::Amber);

std::vector<ManagedServer> servers(std::size_t n) {
    std::vector<ManagedServer> out;
    for (std::size_t i = 0; i < n; ++i) {
        const std::string c(1, static_cast<char>('a' + i));
        out.push_back({c, "Server " + c, "wss://" + c + ":7878", "key-" + c, "", false});
    }
    return out;
}

std::string order(const std::vector<ManagedServer>& list) {
    std::string s;
    for (const auto& e : list)
        s += e.id;
    return s;
}

// The manager in its dialog's root, without a window: events go through the root as the dialog
// window hands them over.
class Manager : public widgets::testing::FixedMeasurerTest {
protected:
    void SetUp() override {
        FixedMeasurerTest::SetUp();
        widgets::set_clipboard_backend(
            {[this] { return clipboard; }, [this](std::string_view t) { clipboard = std::string(t); }});
        m = std::make_unique<ServerManager>();
        m->dialog().root().register_child(m.get());
        m->register_children();
        m->dialog().root().arrange(quarn::ui::Rect{0, 0, ServerManager::kWidth, ServerManager::kHeight});
        m->on_servers_change = [this](std::vector<ManagedServer> list) {
            changes.push_back(std::move(list));
        };
        m->set_servers(servers(3));
        m->set_open(true);
        paint();
    }
    void TearDown() override {
        m.reset();
        widgets::set_clipboard_backend({});
        FixedMeasurerTest::TearDown();
    }

    std::vector<quarn::ui::DrawCommand> paint() {
        auto ctx = *quarn::ui::DrawContext::begin_recording(1.0f);
        m->dialog().root().paint(ctx);
        return std::move(ctx).finish_recording();
    }
    static quarn::ui::MouseEvent at(std::int32_t x, std::int32_t y) {
        quarn::ui::MouseEvent e;
        e.button = quarn::ui::MouseButton::left();
        e.x = x;
        e.y = y;
        return e;
    }
    void down(std::int32_t x, std::int32_t y) { m->dialog().root().on_mouse_down(at(x, y)); }
    void move(std::int32_t x, std::int32_t y) {
        auto e = at(x, y);
        e.button = quarn::ui::MouseButton::none();
        m->dialog().root().on_mouse_move(e);
    }
    void up(std::int32_t x, std::int32_t y) {
        m->dialog().root().on_mouse_up(at(x, y));
        paint();
    }
    void click(std::int32_t x, std::int32_t y) {
        move(x, y);
        down(x, y);
        up(x, y);
    }
    // Row i's middle (the list starts at y 36, its rows 37 lower, 42 apart).
    static std::int32_t row_y(std::size_t i) { return 36 + 37 + 42 * static_cast<std::int32_t>(i) + 20; }
    void key(Key k, bool shift = false) {
        quarn::ui::KeyEvent e;
        e.key = KeyCode::of(k);
        if (shift) e.modifiers.bits = quarn::ui::Modifiers::kLeftShift;
        // The dialog window hands keys to the focused component.
        m->dialog().root().dispatch_key_to_focused(e);
    }

    std::optional<std::string> clipboard;
    std::unique_ptr<ServerManager> m;
    std::vector<std::vector<ManagedServer>> changes;
};

TEST_F(Manager, RowsSelectAndDeleteKeepingTheFormOnItsEntry) {
    click(100, row_y(1));
    EXPECT_EQ(m->view(), DetailView::edit(1));
    EXPECT_EQ(m->detail().input(0).value(), "Server b");
    EXPECT_TRUE(changes.empty());
    // A row's delete button shows while hovered; deleting a row above the edited one keeps the entry.
    move(100, row_y(0));
    move(180, row_y(0));
    ASSERT_TRUE(m->list().items()[0]->delete_hovered());
    click(180, row_y(0));
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(order(changes.back()), "bc");
    EXPECT_EQ(m->view(), DetailView::edit(0));
    EXPECT_EQ(m->detail().input(0).value(), "Server b");
    // Deleting a row below leaves the form; deleting the edited one empties it.
    click(180, row_y(1));
    EXPECT_EQ(order(changes.back()), "b");
    EXPECT_EQ(m->view(), DetailView::edit(0));
    click(180, row_y(0));
    EXPECT_TRUE(changes.back().empty());
    EXPECT_EQ(m->view(), DetailView::empty());
    EXPECT_FALSE(m->detail().input(0).visible());
}

TEST_F(Manager, APressMovedLessThanFourPixelsIsAClickAndDragsReorder) {
    down(100, row_y(0));
    move(100, row_y(0) + 3);
    up(100, row_y(0) + 3);
    EXPECT_EQ(m->view(), DetailView::edit(0)) << "a click";
    EXPECT_TRUE(changes.empty());

    // Row 0 dragged below the last row: index 2, the form following it.
    down(100, row_y(0));
    move(100, row_y(0) + 4);
    EXPECT_EQ(m->list().drag().phase, ServerList::Drag::Phase::Dragging);
    move(100, row_y(2) + 30);
    EXPECT_EQ(m->list().drag().to, 2u);
    // Released outside the list: the dragging list still gets it.
    up(300, row_y(2) + 30);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(order(changes.back()), "bca");
    EXPECT_EQ(m->view(), DetailView::edit(2));
    // Dropped on its own slot: the order stays, the change is still reported.
    down(100, row_y(1));
    move(100, row_y(1) + 10);
    up(100, row_y(1) + 10);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(order(changes.back()), "bca");

    // One entry: a completed drag changes nothing.
    m->set_servers(servers(1));
    down(100, row_y(0));
    move(100, row_y(0) + 40);
    up(100, row_y(0) + 40);
    EXPECT_EQ(changes.size(), 2u);
}

TEST_F(Manager, DraggingNearTheEdgesScrollsWithinLimitsAndClosingCancelsTheDrag) {
    // 12 rows: content 510, visible 387, largest offset 123.
    m->set_servers(servers(12));
    paint();
    ServerList& list = m->list();
    ASSERT_TRUE(list.is_scrollbar_visible());
    ASSERT_EQ(list.max_offset(), 123);
    down(100, row_y(3));
    move(100, row_y(3) + 10);
    std::vector<std::int32_t> offsets;
    for (int i = 0; i < 10; ++i) {
        move(100, 36 + 387);  // below top + visible - 3
        offsets.push_back(list.scroll_offset());
    }
    EXPECT_EQ(offsets.front(), 14);
    EXPECT_EQ(offsets[1], 28);
    EXPECT_EQ(offsets.back(), 123);
    move(100, 36 + 60);  // above top + 69
    EXPECT_EQ(list.scroll_offset(), 109);
    for (int i = 0; i < 12; ++i)
        move(100, 36 + 40);
    EXPECT_EQ(list.scroll_offset(), 0);

    m->set_open(false);
    up(100, 36 + 40);
    EXPECT_TRUE(changes.empty()) << "no reorder after the dialog closed";
    EXPECT_EQ(list.drag().phase, ServerList::Drag::Phase::Idle);
    EXPECT_EQ(m->view(), DetailView::empty());

    // The thumb follows a scrollbar drag and the wheel scrolls by 20 pixels a line.
    m->set_open(true);
    paint();
    down(195, 440);
    EXPECT_EQ(list.scroll_offset(), 123);
    up(195, 440);
    quarn::ui::WheelEvent wheel;
    wheel.x = 100;
    wheel.y = 200;
    wheel.delta_y = 2;
    m->dialog().root().on_mouse_wheel(wheel);
    EXPECT_EQ(list.scroll_offset(), 83);
}

TEST_F(Manager, TheFormFillsCyclesWithTabAndKeepsTheCheckBoxToTheCa) {
    auto list = servers(2);
    list[1].ca_pem = "-----BEGIN CERTIFICATE-----\n";
    list[1].strict_tls = true;
    m->set_servers(list);
    click(100, row_y(1));
    DetailPanel& form = m->detail();
    EXPECT_EQ(form.input(1).value(), "wss://b:7878");
    EXPECT_TRUE(form.input(2).is_obscured());
    EXPECT_TRUE(form.strict_tls().enabled());
    EXPECT_TRUE(form.strict_tls().checked);

    // Tab cycles the four fields and wraps; Shift+Tab goes back.
    click(300, form.input_rect(3).y + 10);
    ASSERT_EQ(form.sync_focus_from_widgets(), 3u);
    key(Key::Tab);
    EXPECT_EQ(form.sync_focus_from_widgets(), 0u);
    key(Key::Tab, true);
    EXPECT_EQ(form.sync_focus_from_widgets(), 3u);
    key(Key::Tab, true);
    EXPECT_EQ(form.sync_focus_from_widgets(), 2u);

    // Clearing the CA unticks and disables the box; Save stores strict_tls false.
    form.set_focused_field(3);
    form.input(3).select_all();
    form.input(3).delete_backward();
    EXPECT_FALSE(form.strict_tls().enabled());
    EXPECT_FALSE(form.strict_tls().checked);
    click(form.save_button().frame().x + 10, form.save_button().frame().y + 10);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes.back()[1], (ManagedServer{"b", "Server b", "wss://b:7878", "key-b", "", false}));
    EXPECT_EQ(m->view(), DetailView::empty());

    // Add: a new entry with a fresh id; Cancel changes nothing.
    click(m->list().add_button().frame().x + 5, m->list().add_button().frame().y + 5);
    EXPECT_EQ(m->view(), DetailView::add());
    EXPECT_EQ(form.input(0).value(), "");
    form.input(0).set_value("New");
    click(form.cancel_button().frame().x + 5, form.cancel_button().frame().y + 5);
    EXPECT_EQ(changes.size(), 1u);
    click(m->list().add_button().frame().x + 5, m->list().add_button().frame().y + 5);
    form.input(0).set_value("New");
    form.input(1).set_value("wss://new:1");
    click(form.save_button().frame().x + 10, form.save_button().frame().y + 10);
    ASSERT_EQ(changes.size(), 2u);
    ASSERT_EQ(changes.back().size(), 3u);
    EXPECT_EQ(changes.back()[2].name, "New");
    EXPECT_EQ(changes.back()[2].id.size(), 36u);
}

TEST_F(Manager, SaveRefusesABlankAddressWithTheFieldsError) {
    DetailPanel& form = m->detail();
    auto save = [&] { click(form.save_button().frame().x + 10, form.save_button().frame().y + 10); };
    auto draws_error = [&] {
        for (const auto& c : paint()) {
            if (const auto* t = std::get_if<quarn::ui::cmd::DrawTextEx>(&c);
                t && t->text == "Enter the server's address")
                return true;
        }
        return false;
    };
    // A new entry with every field empty, or only white space as its address, is not stored: the form
    // stays, shows the error and puts the caret in the address.
    click(m->list().add_button().frame().x + 5, m->list().add_button().frame().y + 5);
    for (const char* address : {"", " \t "}) {
        form.input(0).set_value("Name");
        form.input(1).set_value(address);
        save();
        EXPECT_TRUE(changes.empty()) << address;
        EXPECT_EQ(m->view(), DetailView::add());
        EXPECT_EQ(form.sync_focus_from_widgets(), 1u);
        EXPECT_TRUE(draws_error());
    }
    // Typing into the address clears the error; Save then stores the entry.
    form.input(1).set_value("");
    form.input(1).insert_text("wss://new:1");
    EXPECT_FALSE(form.address_error());
    save();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes.back().back().address, "wss://new:1");
    // Emptying a stored entry's address is refused the same way; the entry keeps its address, and
    // another view drops the error.
    click(100, row_y(0));
    form.input(1).set_value("");
    save();
    EXPECT_EQ(changes.size(), 1u);
    EXPECT_EQ(m->view(), DetailView::edit(0));
    EXPECT_TRUE(form.address_error());
    click(100, row_y(1));
    EXPECT_FALSE(form.address_error());
    EXPECT_FALSE(draws_error());
}

TEST_F(Manager, AShareCodeOnTheClipboardOffersItsServerInTheAddView) {
    const share::SharePayload payload{"Studio", "::1", 7878, "k3y", std::nullopt};
    clipboard = "  " + share::encode_share_link(payload, share::default_share_key()) + "\n";
    auto& add = m->list().add_button();
    click(add.frame().x + 5, add.frame().y + 5);
    DetailPanel& form = m->detail();
    ASSERT_TRUE(form.pending_import());
    ASSERT_FALSE(form.paste_button().frame().is_empty());
    const auto b = form.paste_button().frame();
    click(b.x + 5, b.y + 5);
    EXPECT_EQ(form.input(0).value(), "Studio");
    EXPECT_EQ(form.input(1).value(), "wss://[::1]:7878");
    EXPECT_EQ(form.input(2).value(), "k3y");
    EXPECT_EQ(form.input(3).value(), "");
    EXPECT_FALSE(form.strict_tls().enabled());

    // Other clipboard texts leave the button hidden; the clipboard is read when the view is entered.
    for (const std::string text :
         {std::string("KELSHARE1:") + clipboard->substr(12), std::string("hello"), std::string()}) {
        clipboard = text;
        click(form.cancel_button().frame().x + 5, form.cancel_button().frame().y + 5);
        click(add.frame().x + 5, add.frame().y + 5);
        EXPECT_FALSE(form.pending_import()) << text;
        EXPECT_TRUE(form.paste_button().frame().is_empty()) << text;
    }
}

TEST_F(Manager, TheSettingsButtonIsOfferedForTheConnectedServerOnly) {
    int opened = 0;
    m->on_open_settings = [&] { ++opened; };
    m->set_connected_server("b");
    click(100, row_y(0));
    EXPECT_FALSE(m->detail().settings_available());
    EXPECT_TRUE(m->detail().settings_button().frame().is_empty());
    click(100, row_y(1));
    ASSERT_TRUE(m->detail().settings_available());
    const auto b = m->detail().settings_button().frame();
    ASSERT_FALSE(b.is_empty());
    click(b.x + 5, b.y + 5);
    EXPECT_EQ(opened, 1);
    EXPECT_FALSE(m->is_open());
    // The close button hides the dialog too.
    m->set_open(true);
    click(530, 15);
    EXPECT_FALSE(m->is_open());
}

TEST(ServerManagerModel, EditsReachClientJsonAndTheSettingsRequestTheServer) {
    test::TempHome home;
    test::PinnedMachineId machine;
    ClientConfig config;
    config.servers = {{"a", "A", "wss://a:1", "secret-a", false, "", std::string("SHA256:pa")}};
    config.server_index = 0;
    test::Model model(config);
    const auto client = model.connect();
    EXPECT_EQ(model.state.settings_server_id(), "a");
    ServerManager manager;
    post_changes_to_model(manager, model.channel.first.clone());
    std::vector<ManagedServer> list{managed_server_from_config(config.servers[0]),
                                    ManagedServer{"n", "New", "wss://new:2", "secret-n", "", false}};
    manager.set_servers(list);
    manager.notify_servers_change();
    manager.on_open_settings();
    for (auto& message : model.channel.second.drain())
        model.state.handle_app_message(std::move(message));
    ASSERT_EQ(model.state.servers.size(), 2u);
    EXPECT_EQ(model.state.servers[0].pinned_key, "SHA256:pa");
    const std::string written = test::read_file(home.config_dir() / "client.json");
    EXPECT_NE(written.find("wss://new:2"), std::string::npos);
    EXPECT_EQ(written.find("secret-n"), std::string::npos);
    EXPECT_EQ(client->sent_of<core::protocol::RequestReverseProxy>().size(), 1u);
}

// The real server's share text put on the real clipboard by another client.
class ManagerOnScreen : public quarn::ui::platform::testing::OnScreenTest {};

TEST_F(ManagerOnScreen, TheServersShareTextOnTheClipboardFillsTheAddView) {
    using quarn::ui::platform::testing::run_program;
    quarn::test::TempDir home;
    const std::string env_home = "HOME=" + home.path().string();
    ASSERT_EQ(
        run_program({"env", env_home, QUARN_SERVER_BIN, "--set-secret-key", "abcdefghijkl"}, pumper()).status,
        0);
    auto shared = run_program({"env", env_home, "PORT=9443", QUARN_SERVER_BIN, "--share"}, pumper());
    if (shared.status != 0) GTEST_SKIP() << "no address to share here: " << shared.out;
    // The code line as the user copies it from the terminal.
    const auto at = shared.out.find("kelshare1:");
    ASSERT_NE(at, std::string::npos) << shared.out;
    const std::string code = shared.out.substr(at, shared.out.find('\n', at) - at);
    const int pid = quarn::ui::platform::testing::spawn_program(
        {"xclip", "-quiet", "-loops", "100", "-selection", "clipboard", "-i"}, code + "\n");
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(quarn::ui::platform::testing::pump_until(
        [] {
            auto text = quarn::ui::platform::get_clipboard_text();
            return text && text->starts_with("kelshare1:");
        },
        pumper()));

    ServerManager m;
    m.dialog().root().register_child(&m);
    m.register_children();
    m.dialog().root().arrange(quarn::ui::Rect{0, 0, ServerManager::kWidth, ServerManager::kHeight});
    m.set_servers(servers(1));
    m.set_open(true);
    auto click = [&](const quarn::ui::Rect& r) {
        quarn::ui::MouseEvent e;
        e.button = quarn::ui::MouseButton::left();
        e.x = r.x + 5;
        e.y = r.y + 5;
        m.dialog().root().on_mouse_down(e);
        m.dialog().root().on_mouse_up(e);
        auto ctx = *quarn::ui::DrawContext::begin_recording(1.0f);
        m.dialog().root().paint(ctx);
    };
    click(m.list().add_button().frame());
    DetailPanel& form = m.detail();
    ASSERT_TRUE(form.pending_import()) << shared.out;
    click(form.paste_button().frame());
    EXPECT_NE(form.input(1).value().find(":9443"), std::string::npos) << form.input(1).value();
    EXPECT_EQ(form.input(2).value(), "abcdefghijkl");
    ::kill(pid, SIGTERM);
    quarn::ui::platform::testing::wait_program(pid, pumper(), std::chrono::seconds(5));
}

}  // namespace
}  // namespace quarn::app::ui::server_manager
