// The title bar: layout with and without its parts, the tabs and groups it reads from the model, the
// group menu's ids, the toggles, the caption buttons and folder drops.

#include <filesystem>
#include <fstream>

#include "app/widgets/theme/draw_utils.hpp"
#include "app_widgets/window/support.hpp"
#include "core/protocol/messages.hpp"

namespace quarn::app::ui::testing {
namespace {

using title_bar::TitleBar;

// The bar is tested below a recording root: model changes are handed to it as events, and what its
// buttons ask for is read from the root or from the posted messages.
class TitleBarTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        bar = std::make_unique<TitleBar>(kWindow);
        // The bar gets its parent first and then registers its own parts, so that events from a
        // part can bubble through the bar up to the root.
        root.register_child(bar.get());
        bar->register_children();
    }
    // Changing the model does not touch the bar by itself. This hands it the event that makes it
    // read tabs and groups again, and checks that the event was taken.
    void refresh() {
        EXPECT_TRUE(app_state::handle_model_event(*bar, app_state::model_event::TabsChanged{}));
    }
    // The ids are optional because a tab in the strip may have none, so the tests compare against
    // lists of optionals.
    std::vector<std::optional<core::SessionId>> strip_ids() {
        std::vector<std::optional<core::SessionId>> out;
        for (const auto& t : bar->tab_strip().tabs())
            out.push_back(t->id());
        return out;
    }

    RecordingRoot root;
    std::unique_ptr<TitleBar> bar;
};

TEST_F(TitleBarTest, LayoutOfTheParts) {
    bar->left_menu().set_server_name("Local");
    bar->arrange(Rect{0, 0, 1200, 40});
    // The left menu's width comes from the layout, so the test reads it once and measures the
    // other parts from it.
    const std::int32_t left_w = bar->left_menu().frame().w;
    EXPECT_EQ(bar->left_menu().frame(), (Rect{0, 0, left_w, 40}));
    // The selector is 35 by 28 and stands 6 points from the menu. In a bar 40 high that leaves 6
    // above and 6 below.
    EXPECT_EQ(bar->group_selector().frame(), (Rect{left_w + 6, 6, 35, 28}));
    const Rect strip = bar->tab_strip().frame();
    // The 12 is the gap of 6 on each side of the selector.
    EXPECT_EQ(strip.x, left_w + 35 + 12);
    EXPECT_EQ(bar->launcher().frame(), (Rect{strip.x + strip.w, 0, 40, 40}));
    EXPECT_EQ(bar->right_menu().frame(), (Rect{strip.x + strip.w + 40, 0, 98, 40}));
    EXPECT_EQ(bar->caption_buttons().frame(), (Rect{1200 - 108, 0, 108, 40}));
    // The right menu ends where the caption buttons begin, so the strip takes what is left. With
    // 40 for the launcher, 98 for the menu and 108 for the caption, its width is 1200 - 246 less
    // its own start.
    EXPECT_EQ(bar->right_menu().frame().x + 98, 1200 - 108);

    // Left part hidden: 4 points, then the strip; with room for native buttons it starts 78 later.
    bar->set_left_part_shown(false);
    bar->arrange(Rect{0, 0, 1200, 40});
    EXPECT_EQ(bar->tab_strip().frame().x, 4);
    // The flag is negative: false means that there is room for native buttons.
    bar->set_no_native_button_gap(false);
    bar->arrange(Rect{0, 0, 1200, 40});
    EXPECT_EQ(bar->tab_strip().frame().x, 78 + 4);

    // No tabs: no right menu, and the strip takes its width.
    const std::int32_t with_menu = bar->tab_strip().frame().w;
    auto ctx2 = DrawContext::begin_recording(1.0f);
    // The menu's own drawing is recorded while it is still shown, to be looked for later in the
    // drawing of the whole bar.
    bar->right_menu().paint(*ctx2);
    const auto menu_commands = std::move(*ctx2).finish_recording();
    // The search below finds an empty sequence at the very start of any recording, so it means
    // something only if the menu has drawn something here.
    ASSERT_FALSE(menu_commands.empty());
    bar->set_tabs_empty(true);
    bar->arrange(Rect{0, 0, 1200, 40});
    EXPECT_EQ(bar->right_menu().frame().w, 0);
    EXPECT_EQ(bar->tab_strip().frame().w, with_menu + 98);
    auto ctx = DrawContext::begin_recording(1.0f);
    bar->paint(*ctx);
    auto recorded = std::move(*ctx).finish_recording();
    // Reaching the end means that the menu's commands do not occur as a run anywhere in the bar's
    // drawing. A width of 0 alone would not prove that, since a part with no width could still
    // paint.
    EXPECT_EQ(std::search(recorded.begin(), recorded.end(), menu_commands.begin(), menu_commands.end()),
              recorded.end());
}

TEST_F(TitleBarTest, TabsAndGroupsComeFromTheModel) {
    const auto a = core::SessionId::new_random(), b = core::SessionId::new_random(),
               c = core::SessionId::new_random();
    add_tab(a, "one");
    // The marker 3 is what the strip must turn into the attention status.
    add_tab(b, "two").app_status_marker = 3;
    auto& remote = add_tab(c, "three");
    // The third tab belongs to another server than the first two, which is what earns it a badge.
    remote.server_id = "relay-c";
    remote.sessions[0].runtime_os = core::SessionTerminalOs::Linux;
    {
        auto s = global::instance_mut();
        // The two names come from two different lists, the managed servers and the relays. The
        // colours are ranked over both lists together.
        s->servers.push_back(ClientManagedServer{});
        s->servers.back().name = "zeta";
        s->relay_servers.push_back(core::RelayServerInfo{});
        s->relay_servers.back().id = "relay-c";
        s->relay_servers.back().name = "alpha";
        s->tab_groups.push_back(app_state::TabGroup{"Work", {b}, std::nullopt, 5, false});
    }
    bar->arrange(Rect{0, 0, 1200, 40});
    refresh();
    // The pseudo group of all tabs shows every tab.
    EXPECT_EQ(strip_ids(), (std::vector<std::optional<core::SessionId>>{a, b, c}));
    EXPECT_EQ(bar->tab_strip().tabs()[1]->status(), widgets::TabStatus::Attention);
    EXPECT_TRUE(bar->tab_strip().tabs()[0]->active());
    // A tab without a server of its own gets no badge, so the colour marks the foreign ones.
    EXPECT_FALSE(bar->tab_strip().tabs()[0]->badge());
    // Another server's tab: its colour by its name's rank among the known names ("alpha" first).
    const std::vector<std::string> names{"alpha", "zeta"};
    EXPECT_EQ(bar->tab_strip().tabs()[2]->badge(),
              widgets::draw_utils::server_palette_color_ranked("alpha", names));
    // In sorted order "alpha" comes before "zeta", so its rank is 0 and its colour the first of
    // the palette, although it was added second.
    EXPECT_EQ(bar->tab_strip().tabs()[2]->badge(), widgets::draw_utils::server_palette()[0]);
    EXPECT_EQ(bar->tab_strip().tabs()[2]->platform(), core::SessionTerminalOs::Linux);
    EXPECT_FALSE(bar->tabs_empty());

    const auto& groups = bar->group_selector().groups();
    // Three groups come from a model that holds one: all tabs, the ungrouped ones under an empty
    // name, and "Work".
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0].number, title_bar::kAllTabsGroup);
    EXPECT_EQ(groups[0].tabs.size(), 3u);
    EXPECT_EQ(groups[1].name, "");
    // The group lists its tabs by title and id, and b was added under the title "two".
    EXPECT_EQ(groups[2].tabs, (std::vector<title_bar::GroupTab>{{"two", b}}));

    // A selected group shows its members only.
    {
        auto s = global::instance_mut();
        s->windows.at(kWindow)->active_group_id = 5;
    }
    refresh();
    EXPECT_EQ(strip_ids(), (std::vector<std::optional<core::SessionId>>{b}));

    // A window of placeholders only: an empty strip.
    {
        auto s = global::instance_mut();
        auto& w = *s->windows.at(kWindow);
        w.tabs.clear();
        // The group chosen above is left again, so the strip cannot be empty just because the
        // group filters everything out.
        w.active_group_id = -1;
        w.ensure_placeholder_tab();
    }
    refresh();
    // The window still has its placeholder in the model, yet the strip shows nothing and the bar
    // counts as having no tabs.
    EXPECT_TRUE(bar->tab_strip().tabs().empty());
    EXPECT_TRUE(bar->tabs_empty());
}

// Menu ids are text that is built in one place and taken apart in another. Each id made here is
// fed back to the selector, with a server name that contains the separating colon.
TEST_F(TitleBarTest, GroupMenuIdsRoundTripEvenWithColonsInServerNames) {
    const auto t = core::SessionId::new_random();
    bar->group_selector().set_groups(
        {{"", std::nullopt, 0, {}}, {"Work", std::string("host:9000"), 7, {{"shell", t}}}}, 7,
        std::string("host:9000"));
    const auto entries = bar->group_selector().menu_entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].item->label, "Ungrouped");
    EXPECT_EQ(entries[0].item->id, "group:0:");
    // The ungrouped entry has no tabs, so it gets no submenu and can be chosen directly.
    EXPECT_FALSE(entries[0].item->submenu);
    EXPECT_EQ(entries[1].item->label, "✓ Work");
    ASSERT_TRUE(entries[1].item->submenu);
    const auto& sub = *entries[1].item->submenu;
    // The submenu holds the group's one tab and, after it, the entry that moves the whole group.
    ASSERT_EQ(sub.size(), 2u);
    // The server stands between the number and the session id and may contain colons, while the
    // session id has none. Reading it back therefore takes the number from the front, the id from
    // the end and whatever remains as the server.
    EXPECT_EQ(sub[0].item->id, "tab:7:host:9000:" + t.to_string());
    EXPECT_EQ(sub[1].item->id, "move_group_to_new_window:7:host:9000");

    std::vector<std::string> seen;
    auto& g = bar->group_selector();
    // The callbacks write one line per call, with "-" for a missing server, so that order, kind
    // and arguments can be compared at once.
    g.on_select_group = [&](std::optional<std::string> server, std::uint32_t n) {
        seen.push_back(fmt::format("group {} {}", n, server.value_or("-")));
    };
    g.on_move_group_to_new_window = [&](std::optional<std::string> server, std::uint32_t n) {
        seen.push_back(fmt::format("move {} {}", n, server.value_or("-")));
    };
    g.on_select_tab = [&](std::optional<std::string> server, std::uint32_t n, core::SessionId id) {
        seen.push_back(fmt::format("tab {} {} {}", n, server.value_or("-"), id == t));
    };
    for (const auto& id :
         {entries[0].item->id, entries[1].item->id, sub[0].item->id, sub[1].item->id, std::string("group:x:"),
          std::string("tab:7:host:not-a-uuid"), std::string("tab:7")})
        g.select(id);
    // Seven ids go in and four calls come out. A group number that is not a number, a session id
    // that is no uuid and an id that stops after the number are ignored without any call. The
    // empty server in "group:0:" arrives as no server at all.
    EXPECT_EQ(seen, (std::vector<std::string>{"group 0 -", "group 7 host:9000", "tab 7 host:9000 true",
                                              "move 7 host:9000"}));
}

TEST_F(TitleBarTest, TogglesBubbleTheNegatedFlagAndEventsSetIt) {
    auto& menu = bar->right_menu();
    // The buttons have no frames to click on before the bar is arranged.
    bar->arrange(Rect{0, 0, 1200, 40});
    const Rect left = menu.left_panel_button().frame();
    menu.left_panel_button().on_mouse_down(mouse_at(left.x + 5, left.y + 5));
    // The release falls on the point of the press, which makes the pair a click.
    menu.left_panel_button().on_mouse_up(mouse_at(left.x + 5, left.y + 5));
    const Rect chat = menu.chat_button().frame();
    menu.chat_button().on_mouse_down(mouse_at(chat.x + 5, chat.y + 5));
    menu.chat_button().on_mouse_up(mouse_at(chat.x + 5, chat.y + 5));
    // Each button asks for the other state of its panel.
    ASSERT_EQ(root.raised.size(), 2u);
    ASSERT_TRUE(app_state::holds<app_state::model_event::LeftPanelShown>(root.raised[0]));
    // The left panel starts out shown and the chat hidden, so the first button asks for false and
    // the second for true.
    EXPECT_EQ(std::get<app_state::model_event::LeftPanelShown>(root.raised[0]).shown, false);
    ASSERT_TRUE(app_state::holds<app_state::model_event::ChatPanelShown>(root.raised[1]));
    EXPECT_EQ(std::get<app_state::model_event::ChatPanelShown>(root.raised[1]).shown, true);
    // The same two events now come from above, as they would once the panels have changed, and
    // this sets the flags checked below.
    app_state::handle_model_event(*bar, app_state::model_event::LeftPanelShown{false});
    app_state::handle_model_event(*bar, app_state::model_event::ChatPanelShown{true});
    EXPECT_FALSE(menu.left_panel_active());
    EXPECT_TRUE(menu.chat_active());
    EXPECT_TRUE(menu.chat_button().is_active());
}

TEST_F(TitleBarTest, CaptionActionNeedsPressAndReleaseOnTheSameButton) {
    bar->arrange(Rect{0, 0, 1200, 40});
    std::vector<title_bar::CaptionButtonAction> actions;
    auto& caption = bar->caption_buttons();
    caption.set_action_callback([&](auto a) { actions.push_back(a); });
    const Rect f = caption.frame();
    // Each of the three buttons is 36 wide, 108 together. Offset 35 is the last point of the first
    // button, 36 the first of the second and 107 the last of the third, while a point left of the
    // bar hits none.
    EXPECT_EQ(caption.hit_action(f.x + 35, 10), title_bar::CaptionButtonAction::Minimize);
    EXPECT_EQ(caption.hit_action(f.x + 36, 10), title_bar::CaptionButtonAction::ToggleMaximize);
    EXPECT_EQ(caption.hit_action(f.x + 107, 10), title_bar::CaptionButtonAction::Close);
    EXPECT_FALSE(caption.hit_action(f.x - 1, 10));
    caption.on_mouse_down(mouse_at(f.x + 10, 10));
    // The press was at 10 in the first button and the release is at 80 in the third, which starts
    // at 72. Neither of the two may act.
    caption.on_mouse_up(mouse_at(f.x + 80, 10));
    EXPECT_TRUE(actions.empty());
    caption.on_mouse_up(mouse_at(f.x + 80, 10));  // no press left
    EXPECT_TRUE(actions.empty());
    caption.on_mouse_down(mouse_at(f.x + 80, 10));
    // The pointer may move a little between press and release: 80 and 81 lie in the same button,
    // so the action runs once.
    caption.on_mouse_up(mouse_at(f.x + 81, 12));
    EXPECT_EQ(actions, (std::vector{title_bar::CaptionButtonAction::Close}));
    caption.set_maximized(true);
    // When the window is maximized, the middle of the three buttons turns into the one that
    // restores it.
    EXPECT_EQ(caption.shown()[1]->kind(), title_bar::CaptionButton::Kind::Restore);
}

// A caption button lights each time the pointer comes back to it, not only the first time.
TEST_F(TitleBarTest, CaptionButtonsLightAgainAfterThePointerLeftTheBar) {
    bar->arrange(Rect{0, 0, 1200, 40});
    const Rect f = bar->caption_buttons().frame();
    const auto& minimize = *bar->caption_buttons().shown()[0];
    // The first round alone would pass even if leaving did not fully reset the hover. The later
    // rounds show that it can start again.
    for (int round = 0; round < 3; ++round) {
        // Both events go to the bar and not to the button, so this also covers how the bar passes
        // moving and leaving on to its parts.
        bar->on_mouse_move(mouse_at(f.x + 10, 10));
        EXPECT_TRUE(minimize.hovered()) << round;
        bar->on_mouse_leave();
        EXPECT_FALSE(minimize.hovered()) << round;
    }
}

TEST_F(TitleBarTest, FolderDropsOpenATerminalOnlyOnTheLocalServer) {
    // The process id in the name keeps test runs at the same time from using each other's folder.
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("quarn-title-drop-{}", ::getpid());
    std::filesystem::create_directories(dir);
    const auto file = dir / "file.txt";
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // before the drops look at it.
    std::ofstream(file) << "x";
    fw::DndInfo folder{fw::DndData::files(std::vector<std::string>{dir.string()}), 300, 10};
    fw::DndInfo not_folder{fw::DndData::files(std::vector<std::string>{file.string()}), 300, 10};
    fw::DndInfo text{fw::DndData::text("hello"), 300, 10};
    // Bubbling tells the caller that the bar does not want the drop. A file and a piece of text
    // are refused alike, each at another stage of the drag.
    EXPECT_EQ(bar->on_dnd_enter(not_folder), EventResult::Bubble);
    EXPECT_EQ(bar->on_dnd_move(text), EventResult::Bubble);
    EXPECT_EQ(bar->on_dnd_drop(not_folder), EventResult::Bubble);
    {
        auto s = global::instance_mut();
        s->server_index = 0;  // a remote server selected
    }
    // The same folder is refused while a remote server is selected, since its path names a place
    // on this machine.
    EXPECT_EQ(bar->on_dnd_drop(folder), EventResult::Bubble);
    apply_posted();
    // The messages are applied before the look at the client, so a request that was merely posted
    // would be found as well.
    EXPECT_TRUE(client->sent.empty());
    {
        auto s = global::instance_mut();
        s->server_index = -1;
    }
    EXPECT_EQ(bar->on_dnd_enter(folder), EventResult::Consume);
    EXPECT_EQ(bar->on_dnd_drop(folder), EventResult::Consume);
    apply_posted();
    const auto created = client->sent_of<core::protocol::CreateSession>();
    ASSERT_EQ(created.size(), 1u);
    // The dropped folder becomes the new session's working directory.
    EXPECT_EQ(created[0].cwd, dir.string());
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quarn::app::ui::testing
