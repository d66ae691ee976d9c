// The git panel's requests and answers in the model: the requests each operation sends, which answers
// still apply (inactive sessions, parent repositories, history pages), and the whole flow against the
// real server over a repository made with git.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "app/app_state/state/git.hpp"
#include "app/support/harness.hpp"
#include "app/support/model.hpp"
#include "app/support/model_events.hpp"
#include "app/support/servers.hpp"
#include "core/protocol/messages.hpp"

namespace quarn::app {
namespace {

namespace protocol = core::protocol;
namespace ev = app_state::model_event;
using app_state::AppState;
using app_state::TabInfo;
using app_state::UiEvents;
using app_state::WindowId;
using core::GitCommitInfo;
using core::SessionId;
using protocol::MessageKind;
using test::kind_of;

TEST(GitPaths, NormalisedRootsAndStaleParents) {
    struct Norm {
        const char* path;
        const char* normalised;
    };
    for (const auto& c : std::vector<Norm>{{"C:\\Repo", "c:/repo"},
                                           {"c:/repo/", "c:/repo"},
                                           {"/", "/"},
                                           {"/srv/App//", "/srv/App"},
                                           {"\\\\host\\Share", "//host/Share"}})
        EXPECT_EQ(app_state::normalized_git_repo_path(c.path), c.normalised) << c.path;

    struct Stale {
        std::optional<std::string> tab;
        std::optional<std::string> response;
        bool stale;
    };
    for (const auto& c : std::vector<Stale>{{"/work/app/sub", "/work/app", true},
                                            {"/work/app/sub", "/work/ap", false},
                                            {"/work/app/sub", "/work/app/sub/", false},
                                            {"/work/app", "/work/app/sub", false},
                                            {"C:\\Repo\\Nested", "c:/repo/", true},
                                            {std::nullopt, "/work", false},
                                            {"/work/app", std::nullopt, false}})
        EXPECT_EQ(app_state::is_stale_parent_git_response(c.tab, c.response), c.stale)
            << c.tab.value_or("none") << " " << c.response.value_or("none");

    struct Within {
        const char* root;
        const char* path;
        bool within;
    };
    for (const auto& c : std::vector<Within>{{"/repo", "/repo/", true},
                                             {"/repo", "/repo/libs/core", true},
                                             {"/repo", "/repository", false},
                                             {"/repo/libs", "/repo", false},
                                             {"/", "/repo", true},
                                             {"C:\\Repo", "c:/repo/sub", true}})
        EXPECT_EQ(app_state::within_git_repo(c.root, c.path), c.within) << c.root << " " << c.path;
}

struct Repo : test::ShownSession {
    Repo() { state.windows[WindowId{1}]->tabs[0].git_repo_root = "/repo"; }
    // The git requests sent so far, by kind.
    std::vector<MessageKind> git_sent() const {
        std::vector<MessageKind> out;
        for (const auto& m : client->sent)
            if (m.msg_name().starts_with("Git")) out.push_back(m.kind());
        return out;
    }
    UiEvents page(std::vector<std::string> hashes, std::optional<std::string> after = std::nullopt,
                  std::optional<std::string> branch = std::nullopt) {
        std::vector<GitCommitInfo> commits;
        for (auto& h : hashes)
            commits.push_back(GitCommitInfo{h, "m", "a", "d", "", {}});
        return message(
            protocol::GitLogList{id, std::move(after), std::move(branch), "/repo", std::move(commits)});
    }
    std::vector<std::string> shown() {
        std::vector<std::string> out;
        for (const auto& c : tab().git_commits)
            out.push_back(c.hash);
        return out;
    }
};

const std::vector<MessageKind> kRefresh{MessageKind::GitChangedFiles, MessageKind::GitLog,
                                        MessageKind::GitBranches, MessageKind::GitStashList,
                                        MessageKind::GitSubmoduleList};

bool has_kind(const UiEvents& events, std::size_t kind) {
    return std::any_of(events.begin(), events.end(), [&](const auto& e) { return e.what.index() == kind; });
}

TEST(GitRequests, WhatEachOperationSends) {
    Repo r;
    r.tab().git_history_branch = "feature";
    r.state.refresh_git_data(r.id);
    EXPECT_EQ(r.git_sent(), kRefresh);
    const auto log = r.client->sent_of<protocol::GitLog>();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].branch, "feature");
    EXPECT_FALSE(log[0].commit);

    // Staging: nothing without paths; the tab's root when it has one.
    r.client->sent.clear();
    r.state.request_git_stage(r.id, {});
    r.state.request_git_unstage(r.id, {});
    EXPECT_TRUE(r.client->sent.empty());
    r.state.request_git_stage(r.id, {"a.txt"});
    r.tab().git_repo_root.reset();
    r.state.request_git_unstage(r.id, {"a.txt"});
    EXPECT_EQ(r.client->sent_of<protocol::GitStage>().at(0).repo_root, "/repo");
    EXPECT_FALSE(r.client->sent_of<protocol::GitUnstage>().at(0).repo_root);

    // Revert acts on the focused window's session, and on nothing without one.
    r.state.request_git_revert("a.txt", "abc");
    ASSERT_EQ(r.client->sent_of<protocol::GitRevert>().size(), 1u);
    EXPECT_EQ(r.client->sent_of<protocol::GitRevert>()[0].session_id, r.id);
    r.state.focused_window_id = WindowId{9};
    r.state.request_git_revert("a.txt", "abc");
    EXPECT_EQ(r.client->sent_of<protocol::GitRevert>().size(), 1u);
    r.state.focused_window_id = WindowId{1};

    // A diff for another file hides the old one at once; the same file's stays until its answer.
    r.tab().git_diff_path = "a.txt";
    r.tab().git_diff = "old diff";
    r.state.request_git_diff_for_session(r.id, "a.txt", std::nullopt, true, false);
    EXPECT_EQ(r.tab().git_diff, "old diff");
    EXPECT_TRUE(r.tab().git_diff_cached);
    r.state.request_git_diff_for_session(r.id, "b.txt", "HEAD~1", false, true);
    EXPECT_TRUE(r.tab().git_diff.empty());
    EXPECT_EQ(r.tab().git_diff_commit, "HEAD~1");
    const auto diffs = r.client->sent_of<protocol::GitDiff>();
    ASSERT_EQ(diffs.size(), 2u);
    EXPECT_EQ(diffs[1], (protocol::GitDiff{r.id, "b.txt", "HEAD~1", false, true}));

    const auto checkout = app_state::GitCheckoutOptions::new_("v1.0");
    r.state.request_git_checkout(r.id, checkout);
    EXPECT_EQ(r.client->sent_of<protocol::GitCheckout>().at(0),
              (protocol::GitCheckout{r.id, "v1.0", false, "", false, false, false}));

    // Without a connection nothing is sent and nothing fails.
    r.state.client = nullptr;
    r.state.refresh_git_data(r.id);
    r.state.request_git_stage(r.id, {"a.txt"});
}

// Each request of the git panel reaches the server as the message its act stands for, with every
// choice in its place; one that cannot be sent says so in the window.
TEST(GitRequests, EachActOfThePanelSendsItsMessage) {
    namespace um = app_state::ui_message;
    Repo r;
    const WindowId w{1};
    const SessionId s = r.id;
    struct Case {
        um::GitPanelIntent intent;
        protocol::Message sent;
    };
    const std::vector<Case> cases{
        {{um::GitShowHistory{w, s, "src/a.rs", "c9", "dev"}}, protocol::GitLog{s, "src/a.rs", "c9", "dev"}},
        {{um::GitLoadCommitFiles{w, s, "c1"}}, protocol::GitChangedFiles{s, "c1"}},
        {{um::GitCheckout{w, s, "origin/x", true, "x", true, false, true}},
         protocol::GitCheckout{s, "origin/x", true, "x", true, false, true}},
        {{um::GitCheckout{w, s, "c1"}}, protocol::GitCheckout{s, "c1", false, "", false, false, false}},
        {{um::GitCreateBranch{w, s, "c1", "topic"}}, protocol::GitCreateBranch{s, "c1", "topic"}},
        {{um::GitCreateWorktree{w, s, "dev", "wt"}}, protocol::GitCreateWorktree{s, "dev", "wt"}},
        {{um::GitDeleteBranch{w, s, "wt", true}}, protocol::GitDeleteBranch{s, "wt", true}},
        {{um::GitMerge{w, s, "dev"}}, protocol::GitMerge{s, "dev"}},
        {{um::GitFetch{w, s}}, protocol::GitFetch{s}},
        {{um::GitPull{w, s}}, protocol::GitPull{s}},
        {{um::GitPush{w, s}}, protocol::GitPush{s}},
        {{um::GitPush{w, s, false, true, false, true, false, true, "origin", "main:release"}},
         protocol::GitPush{s, false, true, false, true, false, true, "origin", "main:release"}},
        {{um::GitPush{w, s, true, false, true, false, true, false, "up", ""}},
         protocol::GitPush{s, true, false, true, false, true, false, "up", ""}},
        {{um::GitRevertFileTo{w, s, "a|b.txt", "c1^"}}, protocol::GitRevert{s, "a|b.txt", "c1^"}},
        {{um::GitCommit{w, s, "Fix", "h1", "dev", true}}, protocol::GitCommit{s, "Fix", "h1", "dev", true}},
        {{um::GitApplyStash{w, s, 2}}, protocol::GitStashApply{s, 2}},
        {{um::GitPopStash{w, s, 3}}, protocol::GitStashPop{s, 3}},
        {{um::GitDropStash{w, s, 4}}, protocol::GitStashDrop{s, 4}},
        {{um::GitGenerateCommitMessage{w, s}}, protocol::GitGenerateCommitMessageAgent{s}},
    };
    for (const auto& c : cases) {
        r.client->sent.clear();
        EXPECT_TRUE(r.state.handle_ui_message(c.intent).empty()) << c.sent.msg_name();
        EXPECT_EQ(r.client->sent, std::vector{c.sent}) << c.sent.msg_name();
    }
    // A commit on its way is the tab's until the server answers.
    EXPECT_EQ(r.tab().git_commit_in_flight, "Fix");
    r.client->fail = true;
    const auto events = r.state.handle_ui_message(um::GitPanelIntent{um::GitMerge{w, s, "dev"}});
    ASSERT_EQ(events.size(), 1u);
    const auto* status = app_state::get_if<app_state::StatusMessage>(events[0]);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->text, "Git request not sent: connection is no longer active");
}

// "Diff with Working Tree" from the history goes through the model: the tab knows what its diff compares,
// so that its label, its editing and its AI analysis are of that diff, not of the one shown before.
TEST(GitRequests, ADiffWithTheWorkingTreeIsTheTabsDiff) {
    Repo r;
    r.state.request_git_diff_for_session(r.id, "a.txt", std::nullopt, true, false);
    app_state::ui_message::GitPanelIntent open{
        app_state::ui_message::GitPanelOpenFile{r.id, "b.txt", std::string("abc^"), false, false, true}};
    r.state.handle_ui_message(open);
    EXPECT_EQ(r.tab().git_diff_path, "b.txt");
    EXPECT_EQ(r.tab().git_diff_commit, "abc^");
    EXPECT_FALSE(r.tab().git_diff_cached);
    EXPECT_TRUE(r.tab().git_diff_compare_with_worktree);
    EXPECT_EQ(r.client->sent_of<protocol::GitDiff>().back(),
              (protocol::GitDiff{r.id, "b.txt", "abc^", false, true}));
    app_state::ui_message::AnalyseDiff analyse{WindowId{1}, r.id};
    r.state.handle_ui_message(analyse);
    EXPECT_EQ(r.client->sent_of<protocol::GitAnalyzeDiff>().at(0),
              (protocol::GitAnalyzeDiff{r.id, "b.txt", std::string("abc^"), false, true}));
}

// The commit box keeps a message until the server made its commit: a refused one raises nothing.
TEST(GitAnswers, TheCommitMadeLetsItsMessageGo) {
    Repo r;
    r.tab().git_commit_message = "Fix it";
    app_state::ui_message::GitPanelIntent send{app_state::ui_message::GitPanelSend{
        WindowId{1}, protocol::GitCommit{r.id, "Fix it", std::nullopt, std::nullopt, false}}};
    r.state.handle_ui_message(send);
    EXPECT_EQ(r.tab().git_commit_in_flight, "Fix it");
    auto refused = r.message(protocol::GitCommitResult{r.id, std::string("hook said no")});
    EXPECT_FALSE(test::has_event<ev::GitCommitted>(refused));
    EXPECT_EQ(r.tab().git_commit_message, "Fix it");
    r.state.handle_ui_message(send);
    auto made = r.message(protocol::GitCommitResult{r.id, std::nullopt});
    bool told = false;
    for (const auto& e : made)
        if (const auto* c = app_state::get_if<ev::GitCommitted>(e))
            told = c->session == r.id && c->message == "Fix it";
    EXPECT_TRUE(told);
    EXPECT_TRUE(r.tab().git_commit_message.empty());
    EXPECT_FALSE(r.tab().git_commit_in_flight);
}

TEST(GitRequests, ARepositoryPickedInThePanelRefreshesOnceItsListingArrives) {
    Repo r;
    r.state.request_git_refresh_for_viewing_path(r.id, "/repo/nested");
    EXPECT_EQ(r.client->sent_of<protocol::ListPathContent>().at(0).path, "/repo/nested");
    EXPECT_TRUE(r.git_sent().empty());
    r.message(protocol::PathContentList{r.id, "/repo/nested", {}, 0});
    EXPECT_EQ(r.git_sent(), kRefresh);
    EXPECT_FALSE(r.tab().refresh_after_listing);
}

TEST(GitAnswers, ChangedFilesSetTheRootAndFollowAChange) {
    Repo r;
    r.tab().git_commits = {GitCommitInfo{"old", "m", "a", "d", "", {}}};
    r.tab().git_history_branch = "feature";
    // The same root written another way is no change.
    r.tab().git_repo_root = "C:\\Repo";
    auto events = r.message(protocol::GitChangedFilesList{r.id, std::nullopt, "c:/repo/", {{"a.txt"}}});
    EXPECT_TRUE(has_kind(events, kind_of<ev::GitFilesChanged>()));
    EXPECT_TRUE(r.git_sent().empty());
    EXPECT_EQ(r.tab().git_history_branch, "feature");
    EXPECT_EQ(r.tab().git_changed_files.size(), 1u);

    // Another root: history and branch data go, and the four follow-up requests leave in order.
    r.message(protocol::GitChangedFilesList{r.id, std::nullopt, "/other", {}});
    EXPECT_EQ(r.tab().git_repo_root, "/other");
    EXPECT_TRUE(r.tab().git_commits.empty());
    EXPECT_FALSE(r.tab().git_history_branch);
    EXPECT_EQ(r.git_sent(),
              (std::vector<MessageKind>{MessageKind::GitLog, MessageKind::GitBranches,
                                        MessageKind::GitStashList, MessageKind::GitSubmoduleList}));

    // A list the server cut keeps its count, and the status line says so; a whole one clears it.
    events = r.message(protocol::GitChangedFilesList{r.id, std::nullopt, "/other", {{"a"}, {"b"}}, 100000});
    EXPECT_EQ(r.tab().git_changed_files_total, 100000u);
    ASSERT_FALSE(events.empty());
    ASSERT_TRUE(app_state::get_if<app_state::StatusMessage>(events.back()));
    EXPECT_EQ(app_state::get_if<app_state::StatusMessage>(events.back())->text,
              "Changed files: showing the first 2 of 100000");
    r.message(protocol::GitChangedFilesList{r.id, std::nullopt, "/other", {{"a"}}});
    EXPECT_FALSE(r.tab().git_changed_files_total);

    // One commit's files are kept under the commit.
    events = r.message(protocol::GitChangedFilesList{r.id, "abc", "/other", {{"x"}, {"y"}}});
    EXPECT_TRUE(has_kind(events, kind_of<ev::GitCommitFilesChanged>()));
    EXPECT_EQ(r.tab().git_commit_files.at("abc").size(), 2u);

    // A parent repository's late answer is dropped, as are answers for a session not shown.
    r.tab().git_repo_root = "/work/app/sub";
    EXPECT_TRUE(r.message(protocol::GitChangedFilesList{r.id, std::nullopt, "/work/app", {}}).empty());
    EXPECT_TRUE(r.message(protocol::GitStashListResult{r.id, "/work/app", {core::GitStashEntry{}}}).empty());
    EXPECT_TRUE(r.tab().git_stashes.empty());
    EXPECT_EQ(r.tab().git_repo_root, "/work/app/sub");
    r.message(protocol::GitChangedFilesList{r.id, std::nullopt, "/work/ap", {}});
    EXPECT_EQ(r.tab().git_repo_root, "/work/ap");

    const SessionId other = SessionId::new_random();
    r.state.windows[WindowId{1}]->tabs.push_back(test::tab_of({other}));
    for (auto m : std::vector<protocol::Message>{
             protocol::GitChangedFilesList{other, std::nullopt, "/x", {}},
             protocol::GitLogList{other, std::nullopt, std::nullopt, "/x", {GitCommitInfo{}}},
             protocol::GitBranchesResult{other, "main", std::nullopt, {}, std::nullopt, {}},
             protocol::GitDiffResult{other, "a", {'d'}}}) {
        EXPECT_TRUE(r.message(m).empty()) << m.msg_name();
    }
    EXPECT_FALSE(r.state.windows[WindowId{1}]->tabs[1].git_repo_root);
}

// Back from a submodule before its answers came: they are late and dropped, the parent's answer applies,
// and after it (or once the viewing path moves) the nested repository's answers apply again.
TEST(GitAnswers, AnswersOfASubmoduleLeftForItsParentAreLate) {
    Repo r;
    namespace um = app_state::ui_message;
    const auto switch_to = [&](std::string root) {
        (void)r.state.handle_ui_message(um::GitPanelIntent{um::GitPanelSwitchRepo{r.id, std::move(root)}});
    };
    const auto files = [&](std::string root, std::string file) {
        return r.message(
            protocol::GitChangedFilesList{r.id, std::nullopt, std::move(root), {{std::move(file)}}});
    };
    switch_to("/repo/libs/core");
    switch_to("/repo");
    EXPECT_TRUE(files("/repo/libs/core", "core.c").empty());
    EXPECT_TRUE(r.message(protocol::GitLogList{r.id,
                                               std::nullopt,
                                               std::nullopt,
                                               "/repo/libs/core",
                                               {GitCommitInfo{"c1", "m", "a", "d", "", {}}}})
                    .empty());
    EXPECT_TRUE(
        r.message(protocol::GitStashListResult{r.id, "/repo/libs/core", {core::GitStashEntry{}}}).empty());
    EXPECT_EQ(r.tab().git_repo_root, "/repo");
    EXPECT_TRUE(r.tab().git_changed_files.empty());
    EXPECT_TRUE(r.tab().git_commits.empty());
    EXPECT_TRUE(r.tab().git_stashes.empty());

    EXPECT_FALSE(files("/repo", "main.c").empty());
    ASSERT_EQ(r.tab().git_changed_files.size(), 1u);
    EXPECT_EQ(r.tab().git_changed_files[0].file, "main.c");
    // Answers come in any order: the submodule's last one can follow the parent's own, and the
    // viewing path the server confirms for the parent does not make it the panel's either.
    EXPECT_TRUE(files("/repo/libs/core", "core.c").empty());
    r.state.set_session_viewing_path(r.id, "/repo");
    EXPECT_TRUE(files("/repo/libs/core", "core.c").empty());
    EXPECT_EQ(r.tab().git_repo_root, "/repo");
    ASSERT_EQ(r.tab().git_changed_files.size(), 1u);
    EXPECT_EQ(r.tab().git_changed_files[0].file, "main.c");

    // Going into the submodule from the explorer ends the wait; a sibling is not the one left.
    EXPECT_TRUE(files("/repo/libs/core/", "core.c").empty());
    r.state.begin_path_navigation(r.id, "/repo/libs/core");
    files("/repo/libs/core", "core.c");
    EXPECT_EQ(r.tab().git_repo_root, "/repo/libs/core");
    switch_to("/repo");
    files("/repo/libs/core2", "x.c");
    EXPECT_EQ(r.tab().git_repo_root, "/repo/libs/core2");
}

TEST(GitAnswers, HistoryPagesAppendOnlyAfterTheLastShownCommit) {
    Repo r;
    EXPECT_TRUE(has_kind(r.page({"c1", "c2"}), kind_of<ev::GitHistoryChanged>()));
    r.tab().git_log_cursor = "c2";
    r.page({"c2", "c3", "c4"}, "c2");
    EXPECT_EQ(r.shown(), (std::vector<std::string>{"c1", "c2", "c3", "c4"}));
    EXPECT_FALSE(r.tab().git_log_cursor);
    EXPECT_FALSE(r.tab().git_log_end);
    // Not following the last commit, or for another branch: ignored.
    r.page({"c3", "x"}, "c3");
    r.page({"c4", "y"}, "c4", "feature");
    EXPECT_EQ(r.shown(), (std::vector<std::string>{"c1", "c2", "c3", "c4"}));
    // Only known commits: the end of the history.
    r.page({"c4"}, "c4");
    EXPECT_EQ(r.tab().git_log_end, "c4");
    // A first page starts over, and its pages drop only repeats of the new history: c1 is new again.
    r.page({"n1"});
    EXPECT_EQ(r.shown(), (std::vector<std::string>{"n1"}));
    EXPECT_FALSE(r.tab().git_log_end);
    r.page({"n1", "c1", "n1"}, "n1");
    r.page({"c1", "n2", "n1", "c1"}, "c1");
    EXPECT_EQ(r.shown(), (std::vector<std::string>{"n1", "c1", "n2"}));
}

// The panel's first page of a branch's history makes it the branch the tab shows: its pages append,
// a refresh asks for it again, and a first page without a branch goes back to the current one.
TEST(GitAnswers, AFirstPageSentForABranchIsTheHistoryShown) {
    Repo r;
    r.page({"c1", "c2"});
    const auto send = [&](std::optional<std::string> after, std::optional<std::string> branch) {
        (void)r.state.handle_ui_message(
            app_state::ui_message::GitPanelIntent{app_state::ui_message::GitPanelSend{
                WindowId{1}, protocol::GitLog{r.id, std::nullopt, std::move(after), std::move(branch)}}});
    };
    r.tab().git_log_end = "c2";
    send(std::nullopt, "feature");
    EXPECT_EQ(r.tab().git_history_branch, "feature");
    EXPECT_FALSE(r.tab().git_log_end);
    r.page({"f1", "f2"}, std::nullopt, "feature");
    r.page({"f2", "f3"}, "f2", "feature");
    EXPECT_EQ(r.shown(), (std::vector<std::string>{"f1", "f2", "f3"}));
    // A further page leaves the branch as it is; a refresh after a fetch asks for the same branch.
    send("f3", std::nullopt);
    EXPECT_EQ(r.tab().git_history_branch, "feature");
    r.client->sent.clear();
    (void)r.message(protocol::GitFetchResult{r.id, std::nullopt});
    const auto logs = r.client->sent_of<protocol::GitLog>();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].branch, "feature");
    send(std::nullopt, std::nullopt);
    EXPECT_FALSE(r.tab().git_history_branch);
    send(std::nullopt, "");
    EXPECT_FALSE(r.tab().git_history_branch);
}

TEST(GitAnswers, ActionResultsRefreshAndReport) {
    Repo r;
    // A failed commit still refreshes; the files events come before the error status.
    auto events = r.message(protocol::GitCommitResult{r.id, std::string("nothing to commit")});
    EXPECT_EQ(r.git_sent(), kRefresh);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].what.index(), kind_of<ev::GitFilesChanged>());
    EXPECT_EQ(app_state::get_if<app_state::StatusMessage>(events[1])->text, "GitCommit: nothing to commit");
    // A failed stage does not.
    r.client->sent.clear();
    r.message(protocol::GitStageResult{r.id, std::string("bad")});
    EXPECT_TRUE(r.git_sent().empty());

    // A checkout for a session of another window clears that window's history branch.
    auto& second = r.add_window(2);
    const SessionId other = SessionId::new_random();
    second.tabs = {test::tab_of({other})};
    second.active_tab_id = second.tabs[0].tab_id;
    r.state.sessions.push_back(test::session(other));
    second.tabs[0].git_history_branch = "feature";
    r.state.windows[WindowId{1}]->tabs[0].git_history_branch = "mine";
    events = r.message(protocol::GitCheckoutResult{other, std::nullopt});
    EXPECT_FALSE(second.tabs[0].git_history_branch);
    EXPECT_EQ(r.tab().git_history_branch, "mine");
    EXPECT_TRUE(events.empty());

    // A finished rebase step refreshes; every step reaches the rebase view.
    r.client->sent.clear();
    core::GitRebaseState done;
    done.done = true;
    events = r.message(protocol::GitRebaseContinueResult{r.id, std::nullopt, done});
    EXPECT_EQ(r.git_sent(), kRefresh);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].what.index(), kind_of<ev::GitRebaseUpdate>());
    EXPECT_TRUE(std::holds_alternative<protocol::GitRebaseContinueResult>(
        app_state::get_if<app_state::model_event::GitRebaseUpdate>(events[0])->update));
    r.client->sent.clear();
    r.message(protocol::GitRebaseSkipResult{r.id, std::nullopt, core::GitRebaseState{}});
    EXPECT_TRUE(r.git_sent().empty());
}

// ---- against the real server ---------------------------------------------------------------------

// Runs a shell script; its exit status.
int sh(const std::string& script) {
    return std::system(("/bin/bash -euo pipefail -c '" + script + "' >/dev/null 2>&1").c_str());
}

// A repository with 250 commits on main, a feature branch of 50 more, tags, a submodule, a stash, an
// untracked file and a nested repository.
void make_repository(const std::filesystem::path& base) {
    std::ofstream stream(base / "history.fi");
    auto data = [&](const std::string& text) { stream << "data " << text.size() << "\n" << text << "\n"; };
    auto commit = [&](const std::string& branch, int mark, int parent) {
        stream << "commit refs/heads/" << branch << "\nmark :" << mark << "\ncommitter T <t@example.com> "
               << 1700000000 + mark << " +0000\n";
        data("commit " + std::to_string(mark));
        if (parent) stream << "from :" << parent << "\n";
        stream << "M 644 inline file.txt\n";
        data("line " + std::to_string(mark) + "\n");
    };
    for (int i = 1; i <= 250; ++i)
        commit("main", i, i - 1);
    for (int i = 251; i <= 300; ++i)
        commit("feature", i, i == 251 ? 200 : i - 1);
    stream << "reset refs/tags/v1\nfrom :100\n\nreset refs/tags/v2\nfrom :250\n\n";
    stream.close();
    const std::string env =
        "export GIT_AUTHOR_NAME=T GIT_AUTHOR_EMAIL=t@example.com GIT_COMMITTER_NAME=T "
        "GIT_COMMITTER_EMAIL=t@example.com; cd " +
        base.string() + "; ";
    ASSERT_EQ(
        sh(env +
           "git init -q -b main subsrc; git -C subsrc commit -q --allow-empty -m sub; "
           "git init -q -b main repo; cd repo; git fast-import --quiet < ../history.fi; git reset -q --hard "
           "main; "
           "git -c protocol.file.allow=always submodule add -q ../subsrc sub; git commit -q -m \"add sub\"; "
           "echo change >> file.txt; git stash push -q -m wip; echo new > new.txt; "
           "git init -q -b main nested; git -C nested commit -q --allow-empty -m nested"),
        0);
}

TEST(GitOnServer, ChangedFilesHistoryPagesAndANestedRepository) {
    test::TempHome home;
    testing::ScopedEnv shell("SHELL", "/bin/sh");
    make_repository(home.path());
    const std::string repo = std::filesystem::canonical(home.path() / "repo").string();
    const std::string nested = repo + "/nested";
    test::TestServer server(home.path(), "correct-horse-42", test::free_port());
    ASSERT_TRUE(server.ready());
    quarn::test::LogCapture log;
    test::Harness h;
    h.connect();
    SessionId id;
    ASSERT_TRUE(h.run_until([&](AppState& s) {
        auto a = s.active_session_id_for_window(WindowId{1});
        if (a) id = *a;
        return a && s.client;
    }));
    auto tab = [&](AppState& s) -> TabInfo& { return *s.window_state(WindowId{1}).tab_info_for_session(id); };
    auto git_sent = [&] {
        std::vector<MessageKind> out;
        for (const auto& m : h.client()->sent())
            if (m.msg_name().starts_with("Git")) out.push_back(m.kind());
        return out;
    };
    auto events_of = [&](std::size_t kind) {
        return std::count_if(h.events.begin(), h.events.end(),
                             [&](const auto& e) { return e.what.index() == kind; });
    };

    // The server works where the explorer looks.
    h.state()->request_path_navigation(id, repo);
    ASSERT_TRUE(h.run_until(
        [&](AppState& s) { return tab(s).explorer_path == repo && !tab(s).explorer_items.empty(); }));

    // Changed files set the root, and the change of root asks for the rest in order.
    h.state()->request_git_files(id);
    ASSERT_TRUE(h.run_until([&](AppState& s) {
        const TabInfo& t = tab(s);
        return t.git_repo_root && t.git_commits.size() == 100 && !t.git_branches.empty() &&
               !t.git_stashes.empty() && !t.git_submodules.empty();
    }));
    EXPECT_EQ(git_sent(), (std::vector<MessageKind>{MessageKind::GitChangedFiles, MessageKind::GitLog,
                                                    MessageKind::GitBranches, MessageKind::GitStashList,
                                                    MessageKind::GitSubmoduleList}));
    {
        auto s = h.state();
        const TabInfo& t = tab(*s);
        EXPECT_EQ(*t.git_repo_root, repo);
        EXPECT_EQ(t.git_commits.front().message, "add sub");
        EXPECT_EQ(t.git_current_branch, "main");
        EXPECT_EQ(t.git_tags, (std::vector<std::string>{"v1", "v2"}));
        EXPECT_EQ(t.git_stashes.size(), 1u);
        EXPECT_EQ(t.git_submodules.at(0).path, "sub");
        std::set<std::string> changed;
        for (const auto& f : t.git_changed_files)
            changed.insert(f.file);
        EXPECT_TRUE(changed.contains("new.txt"));
    }

    // Pages after the last shown commit are appended until one only repeats it: 251 commits on main.
    for (int page = 0; page < 5; ++page) {
        std::string last;
        std::size_t before = 0;
        {
            auto s = h.state();
            if (tab(*s).git_log_end) break;
            last = tab(*s).git_commits.back().hash;
            before = tab(*s).git_commits.size();
            s->request_git_logs(id, last, "");
        }
        ASSERT_TRUE(h.run_until(
            [&](AppState& s) { return tab(s).git_commits.size() > before || tab(s).git_log_end; }));
    }
    {
        auto s = h.state();
        EXPECT_EQ(tab(*s).git_commits.size(), 251u);
        EXPECT_EQ(tab(*s).git_log_end, tab(*s).git_commits.back().hash);
        EXPECT_EQ(tab(*s).git_commits.back().message, "commit 1");
    }

    // A page of another branch, or one after a commit that is not the last shown, is ignored.
    for (auto [after, branch] :
         std::vector<std::pair<std::size_t, std::string>>{{250, "feature"}, {10, ""}}) {
        const auto events_before = events_of(kind_of<ev::GitHistoryChanged>());
        {
            auto s = h.state();
            s->request_git_logs(id, tab(*s).git_commits.at(after).hash, branch);
        }
        ASSERT_TRUE(h.run_until(
            [&](AppState&) { return events_of(kind_of<ev::GitHistoryChanged>()) > events_before; }));
        EXPECT_EQ(tab(*h.state()).git_commits.size(), 251u);
    }

    // refresh_git_data: exactly five requests, in order, all answered; staging nothing sends nothing.
    const std::vector<std::size_t> answers{
        kind_of<ev::GitFilesChanged>(), kind_of<ev::GitHistoryChanged>(), kind_of<ev::GitBranchesChanged>(),
        kind_of<ev::GitStashesChanged>(), kind_of<ev::GitSubmodulesChanged>()};
    std::vector<std::ptrdiff_t> answered;
    for (auto kind : answers)
        answered.push_back(events_of(kind));
    auto sent_before = git_sent().size();
    h.state()->refresh_git_data(id);
    h.state()->request_git_stage(id, {});
    auto sent = git_sent();
    EXPECT_EQ(std::vector<MessageKind>(sent.begin() + static_cast<std::ptrdiff_t>(sent_before), sent.end()),
              kRefresh);
    ASSERT_TRUE(h.run_until([&](AppState&) {
        for (std::size_t i = 0; i < answers.size(); ++i)
            if (events_of(answers[i]) == answered[i]) return false;
        return true;
    }));

    // Into the nested repository: its root replaces the parent's, and a late answer for the parent is
    // dropped with its log line.
    protocol::GitChangedFilesList late{id, std::nullopt, repo, tab(*h.state()).git_changed_files};
    h.state()->request_git_refresh_for_viewing_path(id, nested);
    ASSERT_TRUE(h.run_until([&](AppState& s) {
        return tab(s).git_repo_root == nested && tab(s).git_commits.size() == 1 &&
               tab(s).git_submodules.empty();
    }));
    UiEvents dropped;
    {
        auto s = h.state();
        dropped = s->handle_streaming_message(client::connection::streaming::Message{std::move(late)});
        EXPECT_EQ(tab(*s).git_repo_root, nested);
        EXPECT_EQ(tab(*s).git_commits.at(0).message, "nested");
    }
    EXPECT_TRUE(dropped.empty());
    EXPECT_TRUE(log.contains("[git] dropping stale parent-repository changed-files response"));
}

}  // namespace
}  // namespace quarn::app
