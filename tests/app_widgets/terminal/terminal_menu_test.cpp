// The terminal's context menu: its entries for each kind of session, what its entries send, and, with
// the real server, splitting, detaching, closing after the question, and the switches.
#include <gtest/gtest.h>

#include "app/support/harness.hpp"
#include "app/support/model.hpp"
#include "app/support/servers.hpp"
#include "app/ui/terminal/terminal_context_menu.hpp"
#include "app/widgets/dialogs/confirm_dialog.hpp"
#include "app/widgets/menu/context_menu.hpp"
#include "app_widgets/terminal/pane_on_screen.hpp"
#include "core/protocol/debug_messages.hpp"
#include "core/protocol/messages.hpp"

namespace quarn::app::terminal {
namespace {

namespace proto = core::protocol;
using namespace std::chrono_literals;
using test::ShownSession;
using widgets::MenuEntry;

// The first n ids.
std::vector<std::string> head(std::vector<std::string> all, std::size_t n) {
    // Without the minimum, resize would pad a shorter list with empty ids.
    all.resize(std::min(n, all.size()));
    return all;
}
// Ids of the entries, "-" for a separator.
std::vector<std::string> ids(const std::vector<MenuEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries)
        out.push_back(e.is_separator() ? "-" : e.item->id);
    return out;
}
// Null if no entry has the id. The pointer leads into the given list, so a menu has to be kept in
// a variable if its item is read afterwards; on a temporary only the comparison with null is
// possible.
const widgets::MenuItem* find(const std::vector<MenuEntry>& entries, std::string_view id) {
    for (const auto& e : entries)
        if (!e.is_separator() && e.item->id == id) return &*e.item;
    return nullptr;
}
std::vector<std::string> submenu_ids(const std::vector<MenuEntry>& entries, std::string_view id) {
    const auto* item = find(entries, id);
    return item && item->submenu ? ids(*item->submenu) : std::vector<std::string>{"<none>"};
}

// The menu's functions on a model without a server or a window. Tests change the state, build the
// menu or run an action, and then look at what the recording client was asked to send.
struct MenuModel : ShownSession {
    core::SessionInfo& info() { return state.sessions.front(); }
    // Built anew from the state on each call, so a change made by a test shows in the next menu
    // and not in one already held.
    std::vector<MenuEntry> menu(TerminalMenuInputs in = {}) {
        return build_terminal_menu(state, WindowId{1}, id, in);
    }
    // The expected result is true even for an index that leads nowhere, so it means that the
    // action's id was recognised, not that something was sent. What was sent has to be checked
    // separately.
    void act(std::string_view action) {
        EXPECT_TRUE(run_terminal_menu_action(state, WindowId{1}, id, action));
    }
    // The ids in the menus carry positions in this list: "mcp_app:1" is aider. The upper-case
    // command serves to test the comparison with a running application's name.
    void add_apps() {
        state.known_apps[state.server_list_key(std::nullopt)] = {
            {"claude", "Claude", core::McpCommandTarget::InApp},
            {"aider", "Aider", core::McpCommandTarget::Terminal},
            {"CODEX", "Codex", core::McpCommandTarget::InApp},
        };
    }
};

TEST(TerminalMenu, EntriesOfAPlainSessionStartWithTheApplications) {
    MenuModel m;
    EXPECT_EQ(ids(m.menu()),
              (std::vector<std::string>{"apps", "quick_commands", "-", "copy_all_text", "copy_terminal_id",
                                        "mcp", "split", "open_in_file_explorer", "-", "toggle_notifications",
                                        "toggle_auto_confirm", "-", "close_terminal"}));
    // All three inputs set: the two paste entries come in front with a separator of their own, and
    // the mouse switch appears.
    const auto full = m.menu({true, true, true});
    EXPECT_EQ(head(ids(full), 4), (std::vector<std::string>{"paste", "paste_image", "-", "apps"}));
    EXPECT_NE(find(full, "toggle_mouse_input"), nullptr);
    EXPECT_EQ(submenu_ids(full, "split"),
              (std::vector<std::string>{"split_left", "split_right", "split_top", "split_bottom"}));
    EXPECT_FALSE(find(full, "open_in_file_explorer")->enabled) << "not on the local server";
}

TEST(TerminalMenu, SerialLineHasClearAndEncodingsButNoImagePaste) {
    MenuModel m;
    m.info().is_uart = true;
    m.info().encoding = "koi8r";
    // One input is set, yet the menu starts with the serial entries and has no "paste_image"
    // before them.
    const auto menu = m.menu({false, true, false});
    EXPECT_EQ(head(ids(menu), 4), (std::vector<std::string>{"uart_clear", "uart_encoding", "-", "apps"}));
    const auto& encodings = *find(menu, "uart_encoding")->submenu;
    ASSERT_EQ(encodings.size(), 48u);
    EXPECT_EQ(encodings.front().item->id, "uart_encoding:utf8");
    EXPECT_EQ(encodings.back().item->id, "uart_encoding:cp850");
    // The icon is the mark of the encoding in use; exactly one entry may carry it.
    std::vector<std::string> checked;
    for (const auto& e : encodings)
        if (e.item->icon) checked.push_back(e.item->id);
    EXPECT_EQ(checked, std::vector<std::string>{"uart_encoding:koi8r"});
    // What follows the colon is sent as the encoding's name, whether or not it is the marked one.
    m.act("uart_encoding:gbk");
    ASSERT_EQ(m.client->sent_of<proto::SetSessionEncoding>().size(), 1u);
    EXPECT_EQ(m.client->sent_of<proto::SetSessionEncoding>()[0].encoding, "gbk");
}

TEST(TerminalMenu, DetachOnlyInASplitTab) {
    MenuModel m;
    EXPECT_EQ(find(m.menu(), "detach_terminal"), nullptr);
    const SessionId other = SessionId::new_random();
    m.state.sessions.push_back(test::session(other));
    // Both sessions now share one tab. It replaces the window's former tabs, so the active tab's
    // id has to be set to the new one too.
    m.state.windows[WindowId{1}]->tabs = {test::tab_of({m.id, other})};
    m.state.windows[WindowId{1}]->active_tab_id = m.state.windows[WindowId{1}]->tabs[0].tab_id;
    EXPECT_NE(find(m.menu(), "detach_terminal"), nullptr);
    m.act("detach_terminal");
    // The session whose menu was used is detached, not its neighbour.
    EXPECT_EQ(m.client->sent_of<proto::DetachSession>(), (std::vector{proto::DetachSession{m.id}}));
}

TEST(TerminalMenu, EnvironmentsNeedAProfileAndAReportedSystem) {
    using Node = core::EnvironmentNodeInfo;
    MenuModel m;
    m.info().environments_tree = {Node{core::EnvironmentGroupNode{"g", "Empty", {}}}};
    // Set already here, so that the lack of a profile is the only reason left for the missing
    // entry.
    m.info().terminal_os = core::SessionTerminalOs::Linux;
    EXPECT_EQ(find(m.menu(), "envs"), nullptr) << "groups without a profile";
    // A group holding a profile, an empty group, and a profile at the top level. The menu drops
    // the empty group and keeps the other two in their order.
    m.info().environments_tree = {
        Node{core::EnvironmentGroupNode{"g", "Group", {Node{core::EnvironmentLeafNode{"p1", "Dev"}}}}},
        Node{core::EnvironmentGroupNode{"e", "Empty", {}}}, Node{core::EnvironmentLeafNode{"p2", "Prod"}}};
    const auto menu = m.menu();
    EXPECT_EQ(submenu_ids(menu, "envs"), (std::vector<std::string>{"env_group:g", "env:p2"}));
    const auto& group = *find(*find(menu, "envs")->submenu, "env_group:g")->submenu;
    // Each profile has a submenu of its own, with one entry to apply it and one to clear it.
    EXPECT_EQ(submenu_ids(group, "env:p1"), (std::vector<std::string>{"env_apply:p1", "env_clear:p1"}));
    // The profiles stay, so the entry now disappears for the missing system alone.
    m.info().terminal_os.reset();
    EXPECT_EQ(find(m.menu(), "envs"), nullptr) << "no system reported";
    // Clearing uses the same message as applying, with enabled false. The action works although
    // the menu does not offer it at this moment.
    m.act("env_clear:p2");
    ASSERT_EQ(m.client->sent_of<proto::ApplyEnvironment>().size(), 1u);
    EXPECT_FALSE(m.client->sent_of<proto::ApplyEnvironment>()[0].enabled);
}

TEST(TerminalMenu, McpListsFollowTheRunningApplication) {
    MenuModel m;
    m.add_apps();
    // With no application running, only the one meant for the terminal is offered. Its id keeps
    // the position in the known list, 1, and is not renumbered for the submenu.
    EXPECT_EQ(submenu_ids(m.menu(), "mcp"), std::vector<std::string>{"mcp_app:1"});
    // The running application is matched without regard to case: "codex" finds "CODEX" at index 2,
    // and aider is no longer offered.
    m.info().app.name = "codex";
    EXPECT_EQ(submenu_ids(m.menu(), "mcp"), std::vector<std::string>{"mcp_app:2"});
    EXPECT_EQ(submenu_ids(m.menu(), "apps"),
              (std::vector<std::string>{"known_app:0", "known_app:1", "known_app:2"}));
    m.act("mcp_app:2");
    // The command goes out as the list spells it, not as the running application reports it.
    EXPECT_EQ(m.client->sent_of<proto::SetupMcpApp>(), (std::vector{proto::SetupMcpApp{m.id, "CODEX"}}));
    // Indices that are not numbers or out of range do nothing.
    for (const auto* bad : {"mcp_app:3", "mcp_app:x", "mcp_app:", "known_app:-1", "quick_command:0"})
        m.act(bad);
    // The one message is that of "mcp_app:2"; the five bad ids added none.
    EXPECT_EQ(m.client->sent.size(), 1u);
}

TEST(TerminalMenu, AKnownApplicationIsTypedAsOneQuotedWord) {
    MenuModel m;
    // Typed as it is, the shell would run two commands, the second deleting the home directory.
    // The single quotes make the whole text one word, and the closing "\r" enters it.
    m.state.known_apps[m.state.server_list_key(std::nullopt)] = {{"my app; rm -rf ~", "Odd", {}}};
    m.act("known_app:0");
    const auto inputs = m.client->sent_of<proto::Input>();
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(std::string(inputs[0].data.begin(), inputs[0].data.end()), "'my app; rm -rf ~'\r");
}

TEST(TerminalMenu, QuickCommandsAndTheConfigurationFolder) {
    MenuModel m;
    m.state.quick_commands[m.id] = {{"build", "make -j", {}}, {"test", "ctest", {}}};
    EXPECT_EQ(submenu_ids(m.menu(), "quick_commands"),
              (std::vector<std::string>{"quick_command:0", "quick_command:1"}));
    // Generating commands needs a folder to work on, so its entry appears only once the session
    // has a working path.
    m.info().current_working_path = "/work/app";
    EXPECT_EQ(submenu_ids(m.menu(), "quick_commands"),
              (std::vector<std::string>{"quick_command:0", "quick_command:1", "generate_commands"}));
    m.act("quick_command:1");
    // Index 1 is resolved to the command's name, "test"; its command line is not part of the
    // message.
    EXPECT_EQ(m.client->sent_of<proto::RunQuickCommand>(),
              (std::vector{proto::RunQuickCommand{m.id, "test"}}));

    // The separator follows the reported system or, without one, the form of the path: "D:" has a
    // drive letter and gets a backslash. "/c/x" gets one only because Windows is reported. A slash
    // at the end is not doubled, so "/" gives "/.quarn".
    const std::vector<std::tuple<std::string, std::optional<core::SessionTerminalOs>, std::string>> rows = {
        {"/", std::nullopt, "/.quarn"},
        {"/work/app", std::nullopt, "/work/app/.quarn"},
        {"/work/app/", std::nullopt, "/work/app/.quarn"},
        {"C:\\Users\\me", std::nullopt, "C:\\Users\\me\\.quarn"},
        {"D:", std::nullopt, "D:\\.quarn"},
        {"/c/x", core::SessionTerminalOs::Windows, "/c/x\\.quarn"},
    };
    for (const auto& [path, os, want] : rows) {
        core::SessionInfo info;
        info.current_working_path = path;
        info.terminal_os = os;
        EXPECT_EQ(project_config_folder(info), want) << path;
    }
}

TEST(TerminalMenu, SwitchesWithoutARecordAndTheCopiedId) {
    MenuModel m;
    // The session's record is gone while its id is still in use, so menu and actions have to fall
    // back on defaults.
    m.state.sessions.clear();
    const auto menu = m.menu();
    // The defaults are notifications on and auto confirm off. The labels name the change an entry
    // makes, not the present state.
    EXPECT_EQ(find(menu, "toggle_notifications")->label, "Disable Notifications");
    EXPECT_EQ(find(menu, "toggle_auto_confirm")->label, "Enable Auto Confirm");
    // The switches send the opposite of the same defaults: false for notifications, true for auto
    // confirm.
    m.act("toggle_notifications");
    m.act("toggle_auto_confirm");
    EXPECT_EQ(m.client->sent_of<proto::SetNotificationEnabled>(),
              (std::vector{proto::SetNotificationEnabled{m.id, false}}));
    EXPECT_EQ(m.client->sent_of<proto::SetAutoConfirmEnabled>(),
              (std::vector{proto::SetAutoConfirmEnabled{m.id, true}}));
    EXPECT_EQ(close_dialog_name(m.state, m.id), "Close Terminal");

    std::string clipboard;
    // Takes the place of the system clipboard, so the test needs no display.
    m.state.set_clipboard_text = [&](const std::string& text) -> expected<void, std::string> {
        clipboard = text;
        return {};
    };
    m.act("copy_terminal_id");
    EXPECT_EQ(clipboard, "Terminal ID (" + m.id.to_string() + ")");
    const auto statuses = m.statuses();
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back().text, "Terminal ID copied to clipboard");
}

TEST(TerminalMenu, CopyAllTextJoinsWrappedRowsAndTrimsOthers) {
    // At 10 columns the 13 digits and letters wrap into two rows, which makes four rows on a
    // screen of three. "one" has therefore scrolled off, and the copied text must include the
    // scrollback. The wrapped rows are joined without a line break, and the blanks after "one" are
    // dropped.
    auto terminal = app_state::new_client_terminal(3, 10, "xterm", std::nullopt);
    const std::string out = "one   \r\n0123456789abc\r\nthree";
    terminal.process(std::string_view(out));
    EXPECT_EQ(terminal_all_text(terminal), "one\n0123456789abc\nthree");
}

TEST(TerminalMenu, ClearingASerialLineStartsItsScreenAfresh) {
    MenuModel m;
    auto& rt = m.state.ensure_runtime(m.id, {5, 20});
    // Turns on bracketed paste and application cursor keys before the text, as modes that clearing
    // could lose.
    const std::string out = "\x1b[?2004h\x1b[?1hhello";
    // The first argument is the position of the data in the session's output stream; this is its
    // beginning.
    ASSERT_TRUE(
        rt.try_apply_output_data(0, std::span(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()))
            .applied);
    m.act("uart_clear");
    EXPECT_EQ(terminal_all_text(*rt.terminal_read()), "\n\n\n\n") << "five empty rows";
    EXPECT_TRUE(rt.terminal_read()->bracketed_paste()) << "modes kept";
    EXPECT_TRUE(rt.raw_history.empty());
    // The stream goes on where it was.
    const std::string more = "again";
    // The next data is accepted at position 18, the length of the first piece, so clearing must
    // leave the stream position alone.
    EXPECT_TRUE(rt.try_apply_output_data(
                      out.size(), std::span(reinterpret_cast<const std::uint8_t*>(more.data()), more.size()))
                    .applied);
    // The text lands in the top row: clearing has also brought the cursor back to the start.
    EXPECT_EQ(terminal_all_text(*rt.terminal_read()), "again\n\n\n\n");
    EXPECT_EQ(m.client->sent_of<proto::ClearSessionScreen>(), (std::vector{proto::ClearSessionScreen{m.id}}));
}

TEST(TerminalMenu, ClosingWithoutAClientReportsTheConnectionError) {
    MenuModel m;
    // Without a client nothing can be sent, so the outcome has to be read from the status
    // messages.
    m.state.client.reset();
    confirm_close_session(m.state, m.id);
    const auto statuses = m.statuses();
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].level, app_state::StatusLevel::Error);
    EXPECT_TRUE(statuses[0].text.starts_with("Unable to connect to ")) << statuses[0].text;
    // A placeholder left in the text would mean that the message was shown without its argument
    // filled in.
    EXPECT_EQ(statuses[0].text.find("{1}"), std::string::npos);
}

// With the real server and a pane on screen.
using testing::PaneOnScreen;

TEST_F(PaneOnScreen, MenuActionsReachTheServer) {
    // Layout changes rebuild the views: each step looks its view up again.
    auto view = [&] { return container->view_for_session(id); };
    ASSERT_NE(view(), nullptr);
    // A secondary press opens the menu.
    const auto [x, y] = at(kWindowW / 2, kWindowH / 2);
    xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "3"});
    // The menu is asked for first, since there may be none before the press has been handled.
    ASSERT_TRUE(wait([&] { return view()->context_menu() && view()->context_menu()->is_open(); }));
    view()->context_menu()->hide();

    // Split right: the server's layout gains a pane to the right.
    view()->run_menu_action("split_right");
    // The new session's id is known only from the server's layout. It is kept to show at the end
    // that closing one pane spares the other.
    core::SessionId added;
    ASSERT_TRUE(wait([&] {
        auto s = h->state();
        const auto* tab = s->window_state(host->id()).tab_info_for_session(id);
        if (!tab || tab->sessions.size() != 2) return false;
        for (const auto& info : tab->sessions)
            if (info.id != id) added = info.id;
        return true;
    }));

    // The switches: the server keeps what the menu sent.
    bool notifications = false, auto_confirm = false;
    {
        // Read beforehand, so that the checks hold whatever the server's settings are at the
        // start.
        auto s = h->state();
        notifications = s->session_info(id)->notification_enabled;
        auto_confirm = s->session_info(id)->auto_confirm_enabled;
    }
    view()->run_menu_action("toggle_notifications");
    view()->run_menu_action("toggle_auto_confirm");
    turn();  // the menu's intents, applied on the loop's turn
    {
        // The local record changes at once, without waiting for the server's answer.
        auto s = h->state();
        EXPECT_EQ(s->session_info(id)->notification_enabled, !notifications);
        EXPECT_EQ(s->session_info(id)->auto_confirm_enabled, !auto_confirm);
        // Forgotten locally: only the server's list can bring the new values back.
        s->session_info(id)->notification_enabled = notifications;
        s->session_info(id)->auto_confirm_enabled = auto_confirm;
        s->request_session_list();
    }
    // The local values were put back, so both can differ again only if the server stored the
    // switches and its list has arrived.
    EXPECT_TRUE(wait([&] {
        auto s = h->state();
        const auto* info = s->session_info(id);
        return info && info->notification_enabled != notifications &&
               info->auto_confirm_enabled != auto_confirm;
    }));

    // Closing asks first; only the confirmation closes the session.
    view()->run_menu_action("close_terminal");
    auto* dialog = view()->close_confirm_dialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->message(), "This terminal session will be closed.");
    // Gives a message sent too early the time to show up; checked at once, its absence would prove
    // little.
    h->settle(300ms);
    EXPECT_TRUE(h->client()->sent_of<proto::CloseSession>().empty());
    dialog->perform_cancel();
    EXPECT_TRUE(h->client()->sent_of<proto::CloseSession>().empty());
    // Asked again after a theme switch: the question takes the new look.
    const auto light =
        widgets::ThemeColors::for_mode(widgets::ThemeModeConfig::Light, widgets::WindowThemeConfig::Amber);
    // If both themes had the same card colour, the check of the painting below would pass with the
    // old look as well.
    ASSERT_NE(light.bg_elevated, colors.bg_elevated);
    widgets::set_window_style(host->id(), widgets::Style::with_colors(light));
    view()->run_menu_action("close_terminal");
    {
        // The dialog is painted here by hand, outside the window's own painting, so the window's
        // style has to be made current for it.
        widgets::StyleScope scope(widgets::window_style(host->id()));
        auto ctx = *quarn::ui::DrawContext::begin_recording(1.0f);
        view()->close_confirm_dialog()->paint(ctx);
        bool card = false;
        for (const auto& c : std::move(ctx).finish_recording())
            if (const auto* f = std::get_if<quarn::ui::cmd::FillRoundedRect>(&c))
                card = card || f->color == light.bg_elevated;
        EXPECT_TRUE(card) << "the card is painted from the window's new record";
    }
    // The question is closed before it is asked again, so the confirmation that follows belongs to
    // a fresh dialog.
    view()->close_confirm_dialog()->perform_cancel();
    view()->run_menu_action("close_terminal");
    view()->close_confirm_dialog()->perform_confirm();
    turn();
    // Exactly one message over the whole test: neither of the two cancelled questions may have
    // sent any.
    EXPECT_EQ(h->client()->sent_of<proto::CloseSession>(), (std::vector{proto::CloseSession{id}}));
    // The closed session has to disappear from the server's list while the pane added by the split
    // is still there.
    EXPECT_TRUE(wait([&] {
        auto s = h->state();
        return s->session_info(id) == nullptr && s->session_info(added) != nullptr;
    })) << "the server closed the session";
}

TEST_F(PaneOnScreen, DetachMovesTheSessionToATabOfItsOwn) {
    // Layout changes rebuild the views: each step looks its view up again.
    auto view = [&] { return container->view_for_session(id); };
    ASSERT_NE(view(), nullptr);
    view()->run_menu_action("split_bottom");
    // A session can be detached only from a shared tab, so the server's split has to arrive first.
    ASSERT_TRUE(wait([&] {
        auto s = h->state();
        const auto* tab = s->window_state(host->id()).tab_info_for_session(id);
        return tab && tab->sessions.size() == 2;
    }));
    view()->run_menu_action("detach_terminal");
    // The lookup goes by session, so it finds whichever tab holds it now; alone in that tab means
    // that it has been moved out of the split.
    EXPECT_TRUE(wait([&] {
        auto s = h->state();
        const auto* tab = s->window_state(host->id()).tab_info_for_session(id);
        return tab && tab->sessions.size() == 1;
    }));
}

}  // namespace
}  // namespace quarn::app::terminal
