// The explorer in the sidebar over a real AppState: listings arriving through the tab, clicks,
// selection, the pinned tree's expand requests, the context menu's actions and the inline name input
// as the intents they post, drags prepared for the content panel, and answers the model drops.

// The panel test support says `ui::` inside quarn::app: read it before quarn::app::ui exists.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "app/app_state/global.hpp"
#include "app/support/model.hpp"
#include "app/ui/sidebar/left_panel.hpp"
#include "app/widgets/clipboard.hpp"
#include "app_widgets/panel/support.hpp"
#include "app_widgets/support/installed_model.hpp"
#include "app_widgets/support/ui_root.hpp"
#include "core/protocol/file_messages.hpp"
#include "core/protocol/workspace_messages.hpp"
#include "ui/draw_context.hpp"

namespace quarn::app::ui::sidebar {
namespace {

namespace um = app_state::ui_message;
namespace global = app_state::global;
using ::quarn::ui::testing::mouse_at;

constexpr WindowId kWindow{1};
// The explorer's list starts below the tab bar and the breadcrumb row.
constexpr std::int32_t kTop = LeftPanel::kTabBarHeight + LeftPanel::kBreadcrumbHeight;

core::FileListItem dir(std::string name) {
    return core::FileListItem{std::move(name), true, false, false};
}
core::FileListItem file(std::string name, bool modified = false) {
    return core::FileListItem{std::move(name), std::nullopt, modified, false};
}

template <class T, class V>
constexpr bool kAlternativeOf = false;
template <class T, class... Ts>
constexpr bool kAlternativeOf<T, std::variant<Ts...>> = (std::is_same_v<T, Ts> || ...);

class ExplorerTest : public ::testing::Test {
protected:
    void SetUp() override {
        model.install(kWindow);
        widgets::set_clipboard_backend({[this] { return std::optional(clipboard); },
                                        [this](std::string_view t) { clipboard = std::string(t); }});
        session = core::SessionId::new_random();
        {
            auto s = global::instance_mut();
            auto& w = *s->windows.at(kWindow);
            w.tabs.clear();
            w.tabs.push_back(test::tab_of({session}));
            w.active_tab_id = w.tabs.back().tab_id;
            s->sessions.push_back(test::session(session));
        }
        panel = std::make_unique<LeftPanel>(kWindow);
        panel->propagate_window_id(kWindow);
        panel->register_children();
        panel->arrange(Rect{0, 0, 220, kTop + 10 * 28});
        panel->switch_active_tab(app_state::LeftPanelTab::Explorer);
        (void)model.posted();
        list().on_open_file = [this](const std::string& p) { opened.push_back(p); };
    }
    void TearDown() override {
        panel.reset();
        widgets::set_clipboard_backend({});
        model.uninstall();
    }

    FileList& list() { return panel->file_list(); }
    app_state::TabInfo& tab() { return *global::instance_mut()->windows.at(kWindow)->active_tab_info(); }

    // The tab shows `items` of `path`, as a listing answer leaves it, and the list hears of it.
    void show(std::string path, std::vector<core::FileListItem> items) {
        tab().explorer_path = std::move(path);
        tab().explorer_items = std::move(items);
        changed();
    }
    void changed() {
        const ModelEvent what{model_event::FileExplorerChanged{}};
        UIEvent e{what};
        panel->handle_event(e);
    }
    // The model's answer to what the list posted, as the main loop applies it.
    void apply_posted() {
        for (auto& m : model.posted()) {
            auto events = global::instance_mut()->handle_ui_message(std::move(m));
            for (const auto& e : events)
                if (!e.target_window || *e.target_window == kWindow)
                    app_state::handle_model_event(*panel, e.what);
        }
    }
    // The list starts at kTop, or 36 pixels lower under the pinned tree's filter.
    std::int32_t row_y(std::size_t row) {
        return list().list_rect().y + static_cast<std::int32_t>(row) * 28 + 14;
    }
    void click(std::size_t row, bool ctrl = false, bool shift = false, bool twice = false,
               MouseButton button = MouseButton::left()) {
        MouseEvent e = mouse_at(40, row_y(row), button);
        e.ctrl = ctrl;
        e.shift = shift;
        e.is_double_click = twice;
        panel->on_mouse_down(e);
        panel->on_mouse_up(e);
    }
    // The posted intents of type T, the explorer's own among them.
    template <class T>
    std::vector<T> posted_of(std::vector<app_state::UiMessage> all) {
        std::vector<T> out;
        for (auto& m : all) {
            if constexpr (kAlternativeOf<T, app_state::UiMessageVariant>) {
                if (auto* t = std::get_if<T>(&m)) out.push_back(*t);
            } else if (auto* x = std::get_if<um::ExplorerIntent>(&m)) {
                if (auto* t = std::get_if<T>(&x->what)) out.push_back(*t);
            }
        }
        return out;
    }
    template <class T>
    std::vector<T> posted() {
        return posted_of<T>(model.posted());
    }
    template <class T>
    std::vector<T> sent() {
        std::vector<T> out;
        for (const auto& m : model.client->sent)
            if (m.kind() == T::kind) out.push_back(m.template get<T>());
        return out;
    }
    void choose(const std::string& id) { list().context_menu().select(widgets::MenuItem(id, id)); }

    test::InstalledModel model;
    core::SessionId session;
    std::unique_ptr<LeftPanel> panel;
    std::vector<std::string> opened;
    std::string clipboard;
};

TEST_F(ExplorerTest, FolderClicksNavigateAndFileDoubleClicksOpen) {
    show("/p", {dir("src"), file("a.txt")});
    EXPECT_EQ(list().item_count(), 2u);
    EXPECT_EQ(list().breadcrumbs().path(), "/p");
    click(0);
    const auto nav = posted<um::NavigateExplorer>();
    ASSERT_EQ(nav.size(), 1u);
    EXPECT_EQ(nav[0].path, "/p/src");
    click(1);
    click(1, false, false, true);
    EXPECT_EQ(opened, std::vector<std::string>{"/p/a.txt"});
    // A breadcrumb segment navigates too.
    MouseEvent crumb = mouse_at(14, LeftPanel::kTabBarHeight + 12);
    panel->on_mouse_down(crumb);
    panel->on_mouse_up(crumb);
    const auto up = posted<um::NavigateExplorer>();
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].path, "/");
}

// The platform counts a second click within its radius as a double click, and rows are 28 points
// high: only a second click on the entry of the first opens it, in the flat list and in the tree.
TEST_F(ExplorerTest, ADoubleClickOpensOnlyWhenBothClicksHitTheSameEntry) {
    for (const bool pinned : {false, true}) {
        SCOPED_TRACE(pinned ? "tree" : "flat");
        opened.clear();
        show("/p", {file("a.txt"), file("b.txt"), dir("src")});
        if (pinned) list().enter_nail_mode("/p");
        // Tree rows put the folder first.
        const std::size_t a = pinned ? 1 : 0, b = a + 1;
        click(a);
        click(b, false, false, true);  // the neighbour: a click that selects it
        EXPECT_TRUE(opened.empty());
        EXPECT_EQ(list().selection().size(), 1u);
        click(b, false, false, true);  // the same entry again
        EXPECT_EQ(opened, std::vector<std::string>{"/p/b.txt"});
        list().exit_nail_mode();
    }
    // A folder click lists the folder; a second click on the row that now shows a file is no double
    // click of that file.
    show("/p", {dir("src"), file("a.txt")});
    opened.clear();
    click(0);
    show("/p/src", {file("lib.c")});
    click(0, false, false, true);
    EXPECT_TRUE(opened.empty());
}

TEST_F(ExplorerTest, ControlAndShiftSelectAndAWatchPushKeepsThem) {
    std::vector<core::FileListItem> items;
    for (int i = 0; i < 30; ++i)
        items.push_back(file("f" + std::to_string(100 + i)));
    show("/p", items);
    click(5);               // plain: the anchor
    click(7, false, true);  // shift: 5..7
    click(9, true);         // control adds 9
    EXPECT_EQ(list().selection(), (std::set<std::string>{"f105", "f106", "f107", "f109"}));
    list().set_scroll_offset(56);
    // The same names again with a new git mark: selection and scroll stay, the mark shows.
    items[3].git_modified = true;
    show("/p", items);
    EXPECT_EQ(list().selection().size(), 4u);
    EXPECT_EQ(list().scroll_offset(), 56);
    EXPECT_TRUE(list().items()[3].git_modified);
    // A changed listing starts over.
    items.push_back(file("new"));
    show("/p", items);
    EXPECT_TRUE(list().selection().empty());
    EXPECT_EQ(list().scroll_offset(), 0);
    // Shift without an anchor selects only the clicked row.
    click(2, false, true);
    EXPECT_EQ(list().selection(), (std::set<std::string>{"f102"}));
}

TEST_F(ExplorerTest, PinnedTreeAsksOncePerExpandAndNothingOnCollapse) {
    show("/p", {dir("src"), dir("empty"), file("a.txt")});
    MouseEvent pin = mouse_at(220 - 14, LeftPanel::kTabBarHeight + 12);
    panel->on_mouse_down(pin);
    panel->on_mouse_up(pin);
    EXPECT_TRUE(list().nail_mode());
    apply_posted();  // the tab keeps the tree
    EXPECT_TRUE(tab().explorer_nailed);
    EXPECT_EQ(tab().explorer_root, "/p");
    tab().dir_listings["/p/empty"] = {};
    changed();
    click(1);  // "src", after "empty": folders sorted by name
    auto asked = posted<um::ExplorerListFolder>();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].path, "/p/src");
    EXPECT_TRUE(list().expanded_dirs().contains("/p/src"));
    click(1);  // collapse
    EXPECT_TRUE(posted<um::ExplorerListFolder>().empty());
    EXPECT_FALSE(list().expanded_dirs().contains("/p/src"));
    click(0);  // a cached empty folder only selects
    EXPECT_TRUE(posted<um::ExplorerListFolder>().empty());
    EXPECT_EQ(list().selection(), (std::set<std::string>{"/p/empty"}));
    // An empty pinned root shows the empty-folder text.
    tab().dir_listings = {{"/p", {}}};
    changed();
    EXPECT_EQ(list().item_count(), 0u);
}

TEST_F(ExplorerTest, NameSearchRowsComeFromTheTabAndShowOnce) {
    show("/p", {dir("src"), file("main.txt")});
    list().enter_nail_mode("/p");
    tab().path_search_query = "MAIN";
    tab().path_search_results = {{"/p/main.txt", "main.txt", false}, {"/p/x/main.c", "main.c", false}};
    changed();
    ASSERT_TRUE(list().search_active());
    ASSERT_EQ(list().active_rows().size(), 2u);
    EXPECT_EQ(list().active_rows()[1].path, "/p/x/main.c");
    tab().path_search_results.clear();
    tab().path_search_query = "zzz";
    changed();
    EXPECT_TRUE(list().search_active());
    EXPECT_EQ(list().item_count(), 0u);
    auto ctx = DrawContext::begin_recording(1.0f);
    list().paint(*ctx);
    bool no_results = false;
    for (const auto& c : std::move(*ctx).finish_recording())
        if (const auto* t = std::get_if<fw::cmd::DrawTextEx>(&c))
            no_results |= t->text == "No matching files or folders";
    EXPECT_TRUE(no_results);
}

TEST_F(ExplorerTest, RightClickKeepsASelectionAndDeleteAsksFirst) {
    show("/p", {file("a"), file("b"), file("c"), file("d")});
    click(0);
    click(2, false, true);
    click(1, false, false, false, MouseButton::right());  // inside the selection: kept
    EXPECT_EQ(list().selection().size(), 3u);
    choose("delete");
    ASSERT_NE(list().delete_dialog(), nullptr);
    EXPECT_EQ(list().delete_dialog()->message(), "Delete 3 selected item(s)? This cannot be undone.");
    EXPECT_TRUE(posted<um::ExplorerDeletePaths>().empty());
    list().delete_dialog()->on_result(true);
    apply_posted();
    const auto deleted = sent<core::protocol::DeletePaths>();
    ASSERT_EQ(deleted.size(), 1u);
    EXPECT_EQ(deleted[0].paths, (std::vector<std::string>{"/p/a", "/p/b", "/p/c"}));
    EXPECT_EQ(deleted[0].session_id, session);
    // Outside the selection: that row alone; cancelling sends nothing.
    click(3, false, false, false, MouseButton::right());
    EXPECT_EQ(list().selection(), (std::set<std::string>{"d"}));
    choose("delete");
    list().delete_dialog()->on_result(false);
    EXPECT_TRUE(posted<um::ExplorerDeletePaths>().empty());
}

TEST_F(ExplorerTest, InlineInputCreatesRenamesAndCancels) {
    show("/p", {file("a.txt")});
    click(0, false, false, false, MouseButton::right());
    choose("new_folder");
    ASSERT_TRUE(list().inline_active());
    EXPECT_EQ(list().inline_input_slot()->slot, 0);
    EXPECT_EQ(list().hit_item(40, row_y(1)), 0u);  // the new item's slot pushes the rows down
    list().inline_input().set_value("  made ");
    list().inline_input().on_submit();
    auto created = posted<um::ExplorerCreatePath>();
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].path, "/p/made");
    EXPECT_TRUE(created[0].is_dir);
    // Escape creates nothing.
    choose("new_file");
    fw::KeyEvent escape{"\x1b", fw::KeyCode::of(fw::Key::Escape), {}};
    EXPECT_EQ(list().inline_input().key_down_filter(escape), EventResult::Consume);
    EXPECT_FALSE(list().inline_active());
    EXPECT_TRUE(posted<um::ExplorerCreatePath>().empty());
    // Renaming to the same name sends nothing; blanks around a new name are dropped.
    click(0, false, false, false, MouseButton::right());
    choose("rename");
    EXPECT_EQ(list().inline_input().text(), "a.txt");
    list().inline_input().on_submit();
    click(0, false, false, false, MouseButton::right());
    choose("rename");
    list().inline_input().set_value(" b.txt  ");
    // A press elsewhere commits.
    panel->on_mouse_down(mouse_at(40, row_y(5)));
    const auto renamed = posted<um::ExplorerRenamePath>();
    ASSERT_EQ(renamed.size(), 1u);
    EXPECT_EQ(renamed[0].old_path, "/p/a.txt");
    EXPECT_EQ(renamed[0].new_path, "/p/b.txt");
}

TEST_F(ExplorerTest, ClipboardPathsCdAndPasteOnlyForTheirServer) {
    show("/p", {dir("d i r"), file("a.txt")});
    tab().git_repo_root = "/";
    click(1, false, false, false, MouseButton::right());
    choose("copy_full_path");
    EXPECT_EQ(clipboard, "/p/a.txt");
    choose("copy_relative_path");
    EXPECT_EQ(clipboard, "p/a.txt");
    choose("copy");
    apply_posted();
    EXPECT_EQ(global::model().explorer_clipboard_paths, std::vector<std::string>{"/p/a.txt"});
    // Paste into the folder of the row's target.
    click(0, false, false, false, MouseButton::right());
    choose("paste");
    apply_posted();
    const auto pasted = sent<core::protocol::PastePaths>();
    ASSERT_EQ(pasted.size(), 1u);
    EXPECT_EQ(pasted[0].dst_dir, "/p/d i r");
    EXPECT_FALSE(pasted[0].is_cut);
    // cd types the folder as one quoted word and a carriage return.
    choose("cd_here");
    const auto typed = posted<um::TypeIntoSession>();
    ASSERT_EQ(typed.size(), 1u);
    EXPECT_EQ(typed[0].bytes, "cd '/p/d i r'\r");
    // Paths taken on another server are not offered here.
    global::instance_mut()->explorer_clipboard_source = "elsewhere";
    click(0, false, false, false, MouseButton::right());
    bool paste_shown = false;
    for (const auto& e : list().context_menu().entries())
        paste_shown |= !e.is_separator() && e.item->id == "paste";
    EXPECT_FALSE(paste_shown);
    list().context_menu().hide();
}

TEST_F(ExplorerTest, AFivePixelMovePreparesADragAndFourIsAClick) {
    show("/p", {file("a.txt"), file("b.txt")});
    MouseEvent down = mouse_at(40, row_y(1));
    panel->on_mouse_down(down);
    panel->on_mouse_move(mouse_at(43, row_y(1) + 1, MouseButton::left()));  // 4 pixels
    EXPECT_FALSE(list().has_pending_drag());
    panel->on_mouse_up(mouse_at(43, row_y(1) + 1));
    EXPECT_EQ(list().selection(), (std::set<std::string>{"b.txt"}));
    panel->on_mouse_down(down);
    panel->on_mouse_move(mouse_at(44, row_y(1) + 1, MouseButton::left()));  // 5 pixels
    const auto drag = panel->take_pending_file_drag();
    ASSERT_TRUE(drag);
    ASSERT_EQ(drag->items.size(), 1u);
    EXPECT_EQ(drag->items[0].path, "/p/b.txt");
    EXPECT_EQ(drag->origin, "/p");
    // A drag nobody took ends without a click.
    panel->on_mouse_down(mouse_at(40, row_y(0)));
    panel->on_mouse_move(mouse_at(50, row_y(0), MouseButton::left()));
    panel->on_mouse_up(mouse_at(50, row_y(0)));
    EXPECT_EQ(list().selection(), (std::set<std::string>{"b.txt"}));
}

TEST_F(ExplorerTest, HostileNamesAndStaleAnswersChangeNothingUnsafe) {
    show("/p", {file("a\nb"), file("x\u202etxt.exe"), file(std::string(4000, 'n'))});
    auto ctx = DrawContext::begin_recording(1.0f);
    list().paint(*ctx);
    for (const auto& c : std::move(*ctx).finish_recording()) {
        if (const auto* t = std::get_if<fw::cmd::DrawTextEx>(&c)) {
            EXPECT_EQ(t->text.find('\n'), std::string::npos);
            EXPECT_EQ(t->text.find("\u202e"), std::string::npos);
            EXPECT_LT(t->text.size(), 60u);
        }
    }
    // A listing for another session and one of an older generation leave the rows as they are.
    core::protocol::PathContentList other{core::SessionId::new_random(), "/p", {file("intruder")}};
    (void)global::instance_mut()->handle_path_content_list(other);
    changed();
    EXPECT_EQ(list().item_count(), 3u);
    global::instance_mut()->request_path_navigation(session, "/q");
    auto& m = *global::instance_mut();
    core::protocol::PathContentList fresh{session, "/q", {file("new")}};
    fresh.listing_generation = 5;
    (void)m.handle_path_content_list(fresh);
    core::protocol::PathContentList old{session, "/q", {file("old")}};
    old.listing_generation = 4;
    (void)m.handle_path_content_list(old);
    changed();
    // The model puts the parent's ".." first.
    ASSERT_EQ(list().item_count(), 2u);
    EXPECT_EQ(list().items()[1].name, "new");
}

}  // namespace
}  // namespace quarn::app::ui::sidebar

// The content panel takes the drag the explorer prepared: five pixels from the press start it, four
// and a release are a click.
namespace quarn::app::ui::testing {
namespace {

class ExplorerDragTest : public PanelTest {
protected:
    void SetUp() override {
        PanelTest::SetUp();
        a = core::SessionId::new_random();
        auto& t = add_tab({a});
        t.explorer_path = "/w";
        t.explorer_items = {{"a b.txt", std::nullopt, false, false}, {"c.txt", std::nullopt, false, false}};
        panel->arrange(Rect{0, 40, 1226, 701});
        panel->left_panel().switch_active_tab(app_state::LeftPanelTab::Explorer);
        terminal->session_under = a;
        const ModelEvent what{model_event::FileExplorerChanged{}};
        UIEvent e{what};
        panel->handle_event(e);
        ASSERT_EQ(panel->left_panel().file_list().item_count(), 2u);
    }
    std::int32_t row_y(int row) const { return panel->left_panel().file_list().frame().y + row * 28 + 14; }
    core::SessionId a;
};

TEST_F(ExplorerDragTest, FivePixelsStartADragTheContentPanelTakes) {
    const Rect target = panel->terminal_container().frame();
    panel->on_mouse_down(press_at(40, row_y(0)));
    panel->on_mouse_move(press_at(43, row_y(0) + 1, MouseButton::none()));
    panel->on_mouse_move(press_at(target.x + 20, 300, MouseButton::none()));
    panel->on_mouse_up(press_at(target.x + 20, 300));
    EXPECT_TRUE(terminal->sent.empty());  // four pixels: no drag
    panel->on_mouse_down(press_at(40, row_y(0)));
    panel->on_mouse_move(press_at(44, row_y(0) + 1, MouseButton::none()));
    panel->on_mouse_move(press_at(target.x + 20, 300, MouseButton::none()));
    panel->on_mouse_up(press_at(target.x + 20, 300));
    ASSERT_EQ(terminal->sent.size(), 1u);
    EXPECT_EQ(terminal->sent[0].text, "'/w/a b.txt'");
}

}  // namespace
}  // namespace quarn::app::ui::testing
