// The explorer, the searches and the editor's files in the model over a stand-in connection: which
// listings and results still apply, the watch sets, the debounced searches, and the path rules.

#include "app/app_state/state/file_explorer.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <set>

#include "app/support/harness.hpp"
#include "app/support/model.hpp"
#include "app/support/servers.hpp"
#include "core/protocol/messages.hpp"

namespace quarn::app {
namespace {

namespace protocol = core::protocol;
namespace um = app_state::ui_message;
using app_state::AppState;
using app_state::LeftPanelTab;
using app_state::StatusMessage;
using app_state::TabInfo;
using app_state::UiEvents;
using app_state::WindowId;
namespace ev = app_state::model_event;
using core::FileListItem;
using core::SessionId;
using namespace std::chrono_literals;

TEST(ExplorerPaths, Tables) {
    struct Equal {
        const char* a;
        const char* b;
        bool windows;
        bool equal;
    };
    for (const auto& c : std::vector<Equal>{{"C:\\Work", "c:/work/", true, true},
                                            {"C:\\Repo", "c:/repo/", true, true},
                                            {"/a/b/", "/a/b", false, true},
                                            {"/A", "/a", false, false},
                                            {"\\", "/", false, true}})
        EXPECT_EQ(app_state::explorer_paths_equal(c.a, c.b, c.windows), c.equal) << c.a << " " << c.b;
    struct Below {
        const char* path;
        const char* folder;
        bool windows;
        bool below;
    };
    for (const auto& c : std::vector<Below>{{"/ab", "/a", false, false},
                                            {"/a/b", "/a/", false, true},
                                            {"/a", "/a", false, true},
                                            {"/srv/app/sub", "/srv/app", false, true},
                                            {"/srv/app/sub", "/srv/ap", false, false},
                                            {"c:/work/x", "C:\\Work", true, true},
                                            {"C:\\Workshop", "C:\\Work", true, false}})
        EXPECT_EQ(app_state::explorer_path_is_same_or_descendant(c.path, c.folder, c.windows), c.below)
            << c.path << " " << c.folder;
}

FileListItem folder(const std::string& name) {
    return {name, true, false, false};
}
FileListItem file(const std::string& name) {
    return {name, false, false, false};
}

struct Shown : test::ShownSession {
    using ShownSession::ShownSession;
    UiEvents listing(const std::string& path, std::vector<FileListItem> items, std::uint64_t generation = 0) {
        return message(protocol::PathContentList{id, path, std::move(items), generation});
    }
    std::vector<std::string> names(const std::vector<FileListItem>& items) {
        std::vector<std::string> out;
        for (const auto& i : items)
            out.push_back(i.name);
        return out;
    }
    std::vector<core::FsWatchConfig> watches() {
        std::vector<core::FsWatchConfig> out;
        for (const auto& m : client->sent_of<protocol::SetFsWatchers>())
            out.push_back(m.watches);
        return out;
    }
};

template <class T>
bool has_kind(const UiEvents& events) {
    return std::any_of(events.begin(), events.end(), [&](const auto& e) { return app_state::holds<T>(e); });
}
std::vector<std::string> status_texts(const UiEvents& events) {
    std::vector<std::string> out;
    for (const auto& e : events)
        if (const auto* s = app_state::get_if<StatusMessage>(e)) out.push_back(s->text);
    return out;
}

TEST(ExplorerListings, ParentEntryNavigationAndGenerations) {
    {
        // "/" has no parent entry, a subfolder has one; the listing becomes the viewing path.
        Shown s;
        s.state.request_path_navigation(s.id, "/");
        EXPECT_FALSE(s.tab().explorer_pending);
        ASSERT_EQ(s.client->sent_of<protocol::ListPathContent>().size(), 1u);
        EXPECT_TRUE(has_kind<ev::FileExplorerChanged>(s.listing("/", {folder("home")})));
        EXPECT_EQ(s.names(s.tab().explorer_items), (std::vector<std::string>{"home"}));
        s.state.request_path_navigation(s.id, "/home/");
        EXPECT_EQ(s.tab().explorer_pending, "/home");
        s.listing("/home", {folder("u")});
        EXPECT_EQ(s.names(s.tab().explorer_items), (std::vector<std::string>{"..", "u"}));
        EXPECT_FALSE(s.tab().explorer_pending);
        EXPECT_EQ(s.state.session_info(s.id)->viewing_path, "/home");
    }
    {
        // Navigating to A and then at once to B: A's listing is dropped, B's is kept.
        Shown s;
        s.state.request_path_navigation(s.id, "/a");
        s.state.request_path_navigation(s.id, "/b");
        EXPECT_TRUE(s.listing("/a", {file("from-a")}).empty());
        EXPECT_FALSE(s.tab().explorer_pending);
        s.listing("/b", {file("from-b")});
        EXPECT_EQ(s.tab().explorer_path, "/b");
        EXPECT_EQ(s.names(s.tab().explorer_items), (std::vector<std::string>{"..", "from-b"}));
        // A listing of another folder, with no navigation under way, is dropped too.
        EXPECT_TRUE(s.listing("/c", {file("from-c")}).empty());
        EXPECT_EQ(s.tab().explorer_path, "/b");
    }
    {
        // Generation 5 then 4: the second is stale; generation 0 is never checked.
        Shown s;
        s.state.request_path_navigation(s.id, "/a");
        s.listing("/a", {file("five")}, 5);
        EXPECT_TRUE(s.listing("/a/", {file("four")}, 4).empty());
        EXPECT_EQ(s.names(s.tab().explorer_items), (std::vector<std::string>{"..", "five"}));
        s.listing("/a", {file("zero")}, 0);
        EXPECT_EQ(s.names(s.tab().explorer_items), (std::vector<std::string>{"..", "zero"}));
    }
    {
        // Windows paths: the target C:\Work and a listing of c:/work/ match; a drive root has no parent
        // entry.
        Shown s(core::SessionTerminalOs::Windows);
        s.state.request_path_navigation(s.id, "C:/Work/");
        EXPECT_EQ(s.tab().explorer_pending, "C:\\Work");
        s.listing("c:/work/", {file("w.txt")});
        EXPECT_EQ(s.tab().explorer_path, "c:\\work");
        EXPECT_FALSE(s.tab().explorer_pending);
        s.state.request_path_navigation(s.id, "C:\\");
        s.listing("C:\\", {folder("Work")});
        EXPECT_EQ(s.names(s.tab().explorer_items), (std::vector<std::string>{"..", "Work"}));
    }
}

// A "cd" in the session's shell moves the session's folder on the server; its next session list tells
// the model, and the listing of that folder replaces the one shown. Other folders' listings are still
// dropped, and a navigation the user started still wins over the shell's folder.
TEST(ExplorerListings, TheListFollowsTheShellsFolder) {
    const auto cd_to = [](Shown& s, const std::string& folder) {
        auto info = *s.state.session_info(s.id);
        info.current_working_path = info.viewing_path = folder;
        return s.message(protocol::SessionList{{info}});
    };
    {
        Shown s;
        s.state.request_path_navigation(s.id, "/proj");
        s.listing("/proj", {file("main.c")});
        EXPECT_TRUE(has_kind<ev::SessionFolderChanged>(cd_to(s, "/elsewhere")));
        EXPECT_TRUE(s.listing("/other", {file("o")}).empty());
        EXPECT_EQ(s.tab().explorer_path, "/proj");
        EXPECT_TRUE(has_kind<ev::FileExplorerChanged>(s.listing("/elsewhere/", {file("b1.txt")})));
        EXPECT_EQ(s.tab().explorer_path, "/elsewhere");
        EXPECT_EQ(s.names(s.tab().explorer_items), (std::vector<std::string>{"..", "b1.txt"}));
        // The folder left is not shown again by a late listing of it.
        EXPECT_TRUE(s.listing("/proj", {file("main.c")}).empty());
        EXPECT_EQ(s.tab().explorer_path, "/elsewhere");
        // A viewing path the shell's folder does not match is not the shell's to show.
        auto info = *s.state.session_info(s.id);
        info.viewing_path = "/r/x";
        info.current_working_path = "/home";
        s.message(protocol::SessionList{{info}});
        EXPECT_TRUE(s.listing("/r/x", {file("x")}).empty());
        EXPECT_EQ(s.tab().explorer_path, "/elsewhere");
    }
    {
        // The user clicked a folder after the shell moved: the shell's folder's listing is dropped, and
        // the clicked one shows.
        Shown s;
        s.state.request_path_navigation(s.id, "/proj");
        s.listing("/proj", {file("main.c")});
        cd_to(s, "/elsewhere");
        s.state.request_path_navigation(s.id, "/proj/src");
        cd_to(s, "/elsewhere");  // a list from the server that has not seen the click yet
        EXPECT_TRUE(s.listing("/elsewhere", {file("b1.txt")}).empty());
        s.listing("/proj/src", {file("a.c")});
        EXPECT_EQ(s.tab().explorer_path, "/proj/src");
    }
    {
        // A pinned tree keeps its root when the shell moves.
        Shown s;
        s.state.set_explorer_nail_state(WindowId{1}, true, "/r", {"/r"}, {});
        s.listing("/r", {file("f")});
        cd_to(s, "/elsewhere");
        s.listing("/elsewhere", {file("b1.txt")});
        EXPECT_EQ(s.tab().explorer_path, "/r");
        EXPECT_EQ(s.tab().explorer_root, "/r");
    }
}

TEST(ExplorerListings, APinnedTreeForgetsFoldersRemovedOnDisk) {
    Shown s;
    s.state.set_explorer_nail_state(WindowId{1}, true, "/r/", {"/r", "/r/x", "/r/x/y", "/r/z"},
                                    {{"/r/x", {folder("y")}}, {"/r/x/y", {}}, {"/r/z", {}}});
    s.listing("/r", {folder("z"), file("f")});
    EXPECT_EQ(s.tab().explorer_expanded_dirs, (std::vector<std::string>{"/r", "/r/z"}));
    std::vector<std::string> keys;
    for (const auto& [k, _] : s.tab().dir_listings)
        keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"/r", "/r/z"}));
    EXPECT_EQ(s.tab().explorer_path, "/r");
    // A listing of an expanded folder below the root is kept as the latest one, not as the root's.
    s.listing("/r/z", {file("g")});
    EXPECT_EQ(s.tab().explorer_aux_path, "/r/z");
    EXPECT_EQ(s.tab().explorer_path, "/r");
    EXPECT_EQ(s.state.session_info(s.id)->viewing_path, "/r");
}

TEST(ExplorerWatches, SentOnceUntilResyncedInOrder) {
    Shown s;
    s.tab().left_panel_tab = LeftPanelTab::Explorer;
    s.state.set_explorer_nail_state(WindowId{1}, true, "/r", {"/r/a", "/r", "/r/b"}, {});
    s.state.sync_fs_watchers(s.id);
    auto sent = s.watches();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].directories, (std::vector<std::string>{"/r", "/r/a", "/r/b"}));
    EXPECT_FALSE(sent[0].git);
    s.state.resync_fs_watchers(s.id);
    EXPECT_EQ(s.watches().size(), 2u);

    // The editor's file is watched; the git tab watches git and no folders; "/" is never watched.
    Shown t;
    t.tab().left_panel_tab = LeftPanelTab::Git;
    t.state.request_file_content_for_editor(t.id, "/etc/hosts");
    t.state.request_path_navigation(t.id, "/");
    t.state.sync_fs_watchers(t.id);
    auto last = t.watches().back();
    ASSERT_TRUE(last.file_content);
    EXPECT_EQ(last.file_content->path, "/etc/hosts");
    EXPECT_EQ(last.file_content->max_size, 1048576u);
    EXPECT_TRUE(last.git);
    t.tab().left_panel_tab = LeftPanelTab::Explorer;
    t.state.sync_fs_watchers(t.id);
    EXPECT_TRUE(t.watches().back().directories.empty());
    // A failed send is not remembered, so the next sync sends again.
    t.client->fail = true;
    t.state.resync_fs_watchers(t.id);
    t.client->fail = false;
    const auto before = t.watches().size();
    t.state.sync_fs_watchers(t.id);
    EXPECT_EQ(t.watches().size(), before + 1);
}

TEST(ExplorerEditor, LoadsKeepsUnsavedEditsAndAppliesSaves) {
    Shown s;
    s.state.request_file_content_for_editor(s.id, "/p/readme.md");
    ASSERT_EQ(s.client->sent_of<protocol::FetchFile>().size(), 1u);
    EXPECT_EQ(s.client->sent_of<protocol::FetchFile>()[0].max_size, 1048576u);
    EXPECT_TRUE(s.tab().file_editor_visible);
    EXPECT_TRUE(s.tab().file_editor_preview);
    s.message(protocol::FileContent{s.id, "/p/readme.md", {'o', 'l', 'd'}, {}, std::nullopt});
    ASSERT_TRUE(s.tab().file_editor_content);
    EXPECT_EQ(s.tab().file_editor_content->data, (std::vector<std::uint8_t>{'o', 'l', 'd'}));

    // Unsaved edits of the same file are kept, with a warning.
    s.tab().file_editor_dirty = true;
    auto events = s.message(protocol::FileContent{s.id, "/p/readme.md", {'n', 'e', 'w'}, {}, std::nullopt});
    EXPECT_EQ(s.tab().file_editor_content->data, (std::vector<std::uint8_t>{'o', 'l', 'd'}));
    EXPECT_EQ(status_texts(events), (std::vector<std::string>{"File changed on disk: /p/readme.md"}));

    // A save answered: kind 27 with the path, and the saved text becomes the content.
    s.state.request_file_save(s.id, "/p/readme.md", "saved");
    EXPECT_EQ(s.client->sent_of<protocol::SaveFile>().size(), 1u);
    s.tab().file_editor_pending_save = std::pair{std::string("/p/readme.md"), std::string("saved")};
    events = s.message(protocol::SaveFileResult{s.id, "/p/readme.md", std::nullopt});
    ASSERT_TRUE(has_kind<ev::FileSaved>(events));
    EXPECT_EQ(s.tab().file_editor_content->data, (std::vector<std::uint8_t>{'s', 'a', 'v', 'e', 'd'}));
    // The editor in front says when it is clean: it may have been typed in since the save went out.
    EXPECT_TRUE(s.tab().file_editor_dirty);
    um::SetViewDirty clean{WindowId{1}, app_state::SaveOrigin::Editor, std::nullopt};
    s.state.handle_ui_message(clean);
    EXPECT_FALSE(s.tab().file_editor_dirty);

    // An error answer empties the editor's content and says so.
    events = s.message(protocol::FileContent{s.id, "/p/gone", {}, {}, std::string("No such file")});
    EXPECT_FALSE(s.tab().file_editor_content);
    EXPECT_EQ(status_texts(events).size(), 1u);
}

TEST(ExplorerSearches, ResultsOfTheCurrentRequestOnly) {
    Shown s;
    um::FindFiles find{"/p", "abc", "", "", false, false, false, WindowId{1}, s.id};
    EXPECT_TRUE(has_kind<ev::FindResultsChanged>(s.state.handle_ui_message(find)));
    const auto sent = s.client->sent_of<protocol::FindFiles>();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].max_results, 10000u);
    const std::string id = sent[0].request_id;
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    auto chunk = [&](std::string request, std::uint32_t index, std::string line) {
        core::FileSearchResult r;
        r.path = std::move(line);
        return s.message(
            protocol::FindFilesResult{s.id, std::move(request), "abc", index, false, {r}, std::nullopt});
    };
    chunk(id, 0, "one");
    chunk(id, 2, "two");
    EXPECT_EQ(s.tab().find_results.size(), 2u);
    EXPECT_TRUE(chunk("older-request", 3, "old").empty());
    EXPECT_EQ(s.tab().find_results.size(), 2u);
    chunk(id, 0, "again");
    ASSERT_EQ(s.tab().find_results.size(), 1u);
    EXPECT_EQ(s.tab().find_results[0].path, "again");

    // A blank query clears instead of sending.
    find.query = "   ";
    s.state.handle_ui_message(find);
    EXPECT_EQ(s.client->sent_of<protocol::FindFiles>().size(), 1u);
    EXPECT_TRUE(s.tab().find_results.empty());
    EXPECT_FALSE(s.tab().find_request_id);
    // A search for a session the window no longer shows is dropped.
    find.query = "x";
    find.session_id = SessionId::new_random();
    EXPECT_TRUE(s.state.handle_ui_message(find).empty());
    EXPECT_EQ(s.client->sent_of<protocol::FindFiles>().size(), 1u);

    // Path-name search: matches normalised, stale answers dropped.
    s.state.handle_ui_message(um::SearchPathNames{"/p", "rd", WindowId{1}, s.id});
    const auto names = s.client->sent_of<protocol::SearchPathNames>();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].max_results, 1000u);
    s.message(protocol::SearchPathNamesResult{
        s.id, names[0].request_id, "/p", "rd", true, {{"/p/readme.md/", "readme.md", false}}, std::nullopt});
    ASSERT_EQ(s.tab().path_search_results.size(), 1u);
    EXPECT_EQ(s.tab().path_search_results[0].path, "/p/readme.md");
    EXPECT_TRUE(s.message(protocol::SearchPathNamesResult{
                              s.id, "other", "/p", "old", true, {{"/p/x", "x", false}}, std::nullopt})
                    .empty());
    EXPECT_EQ(s.tab().path_search_results.size(), 1u);
}

TEST(ExplorerSearches, KeystrokesInABurstSendOneSearchAfterTheDelay) {
    test::Harness h;
    const auto id = SessionId::new_random();
    auto stand_in = std::make_shared<test::RecordingClient>();
    {
        auto s = h.state();
        s->client = stand_in;
        s->sessions.push_back(test::session(id));
        auto& w = s->window_state(WindowId{1});
        w.tabs = {test::tab_of({id})};
        w.active_tab_id = w.tabs[0].tab_id;
    }
    // Taken before the last keystroke: its delay starts after this, on a runtime thread.
    const auto last_keystroke = [&] {
        auto s = h.state();
        std::chrono::steady_clock::time_point before_last;
        for (const char* query : {"a", "ab", "abc"}) {
            before_last = std::chrono::steady_clock::now();
            s->request_find_files_debounced(WindowId{1}, id, "/p", query, "", "", {});
        }
        return before_last;
    }();
    ASSERT_TRUE(h.run_until([&](AppState& s) {
        const TabInfo* tab = s.window_state(WindowId{1}).tab_info_for_session(id);
        return tab && tab->find_request_id.has_value();
    }));
    EXPECT_GE(std::chrono::steady_clock::now() - last_keystroke, 220ms);
    h.settle(300ms);
    const auto sent = stand_in->sent_of<protocol::FindFiles>();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].query, "abc");
    h.state()->client = nullptr;
}

// What `grep -rn` prints for `query` under `root`, as (path, line) pairs.
std::set<std::pair<std::string, std::uint32_t>> grep_hits(const std::filesystem::path& root,
                                                          const std::string& query) {
    std::set<std::pair<std::string, std::uint32_t>> hits;
    const std::string command = "grep -rn -F -- '" + query + "' '" + root.string() + "'";
    if (FILE* p = ::popen(command.c_str(), "r")) {
        std::array<char, 4096> line{};
        while (std::fgets(line.data(), line.size(), p)) {
            const std::string text(line.data());
            const auto first = text.find(':');
            const auto second = text.find(':', first + 1);
            hits.emplace(text.substr(0, first), std::stoul(text.substr(first + 1, second - first - 1)));
        }
        ::pclose(p);
    }
    return hits;
}

TEST(ExplorerOnServer, ListingsAndAFindFilesAgainstGrep) {
    test::TempHome home;
    testing::ScopedEnv shell("SHELL", "/bin/sh");
    const auto tree = home.path() / "tree";
    std::filesystem::create_directories(tree / "sub" / "deeper");
    std::ofstream(tree / "a.txt") << "needle one\nhay\n";
    std::ofstream(tree / "sub" / "b.txt") << "hay\nneedle two\nneedle three\n";
    std::ofstream(tree / "sub" / "deeper" / "c.md") << "a needle\n";
    test::TestServer server(home.path(), "correct-horse-42", test::free_port());
    ASSERT_TRUE(server.ready());
    test::Harness h;
    h.connect();
    SessionId id;
    ASSERT_TRUE(h.run_until([&](AppState& s) {
        auto a = s.active_session_id_for_window(WindowId{1});
        if (a) id = *a;
        return a && s.client;
    }));
    auto tab = [&](AppState& s) -> TabInfo& { return *s.window_state(WindowId{1}).tab_info_for_session(id); };
    auto names = [](const std::vector<FileListItem>& items) {
        std::set<std::string> out;
        for (const auto& i : items)
            out.insert(i.name);
        return out;
    };

    h.state()->request_path_navigation(id, "/");
    ASSERT_TRUE(h.run_until(
        [&](AppState& s) { return tab(s).explorer_path == "/" && !tab(s).explorer_items.empty(); }));
    EXPECT_FALSE(names(tab(*h.state()).explorer_items).contains(".."));
    h.state()->request_path_navigation(id, tree.string());
    ASSERT_TRUE(h.run_until([&](AppState& s) {
        return tab(s).explorer_path == tree.string() && !tab(s).explorer_items.empty();
    }));
    EXPECT_EQ(names(tab(*h.state()).explorer_items), (std::set<std::string>{"..", "a.txt", "sub"}));

    h.command(um::FindFiles{tree.string(), "needle", "", "", true, false, false, WindowId{1}, id});
    std::set<std::pair<std::string, std::uint32_t>> found;
    ASSERT_TRUE(h.run_until([&](AppState& s) {
        found.clear();
        for (const auto& r : tab(s).find_results)
            for (const auto& m : r.matches)
                found.emplace((tree / r.path).string(), m.line);  // paths come relative to the root
        return found.size() >= 4;
    })) << found.size();
    h.settle(300ms);
    EXPECT_EQ(found, grep_hits(tree, "needle"));
}

}  // namespace
}  // namespace quarn::app
