// The git panel: requests for a session's repository, and the answers applied to the session's tab.
// Answers arrive late; those for a session its window no longer shows, and those that describe a
// parent of the tab's repository (asked for before the session moved into a nested one), are dropped.

#include "app/app_state/state/git.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "app/app_state/app_state.hpp"
#include "app/app_state/disk_check.hpp"
#include "core/protocol/messages.hpp"

namespace quarn::app::app_state {

namespace protocol = core::protocol;

namespace {

// An empty string here means "no filter": request_git_logs passes "" and the GitLog message then
// carries nothing for that field, while "src/a" goes through unchanged.
std::optional<std::string> none_if_empty(const std::string& text) {
    return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

// For log lines only. Text that is present but empty is logged as empty, not as "none".
std::string text_or_none(const std::optional<std::string>& text) {
    return text.value_or("none");
}

// Two unknown roots count as the same, and one known root against an unknown one as different, so
// a tab that learns its first root sees a change. Known roots are compared in normalized form.
bool same_repository(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (!a || !b) return !a && !b;
    return normalized_git_repo_path(*a) == normalized_git_repo_path(*b);
}

// The branch whose history the session's tab shows; empty for the current branch.
std::string history_branch(const AppState& state, const SessionId& id) {
    // Each lookup can fail: no window, a window id that is not found, or no tab for the session.
    // All of them end in "", which the log request treats as the current branch.
    const auto window = state.window_id_for_session(id);
    const WindowState* w = window ? state.find_window(*window) : nullptr;
    const TabInfo* tab = w ? w->tab_info_for_session(id) : nullptr;
    return tab ? tab->git_history_branch.value_or("") : "";
}

}  // namespace

// Gives paths one spelling so that roots can be compared as text. "C:\Work\App\" becomes
// "C:/Work/App/", then "c:/work/app/", then "c:/work/app". The disk is not consulted, so links and
// ".." parts stay as written.
std::string normalized_git_repo_path(std::string_view path) {
    std::string out(path);
    std::replace(out.begin(), out.end(), '\\', '/');
    // A colon in second place marks a Windows drive path, whose case does not matter, so the whole
    // path is lowered, ASCII letters only. "/Home/Me" has no drive and keeps its case.
    if (out.size() > 1 && out[1] == ':') {
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // Trailing slashes go, but a lone "/" stays, since stripping it would leave an empty path.
    if (out != "/") {
        while (!out.empty() && out.back() == '/')
            out.pop_back();
    }
    return out;
}

// True when the answer's root is a strict ancestor of the tab's. With the tab in "/w/app/lib", an
// answer for "/w/app" is stale; one for "/w/app/lib" or for something deeper is not.
bool is_stale_parent_git_response(const std::optional<std::string>& tab_root,
                                  const std::optional<std::string>& response_root) {
    // With either root unknown nothing can be judged, and the answer is let through.
    if (!tab_root || !response_root) return false;
    const std::string tab = normalized_git_repo_path(*tab_root);
    const std::string response = normalized_git_repo_path(*response_root);
    // The size test comes first, which keeps the index in range. The slash test stops "/w/app"
    // from passing as a parent of "/w/app2".
    return response.size() < tab.size() && tab.starts_with(response) && tab[response.size()] == '/';
}

// Whether `path` is `root` itself or lies below it. Unlike the stale-parent test, equal paths
// count.
bool within_git_repo(std::string_view root, std::string_view path) {
    const std::string r = normalized_git_repo_path(root);
    const std::string p = normalized_git_repo_path(path);
    // After normalizing, "/" is the root that still ends in a slash. For it the character after
    // the prefix already belongs to a name ("/a" has 'a' there), so the separator test is skipped.
    return p == r || (p.size() > r.size() && p.starts_with(r) && (r.ends_with('/') || p[r.size()] == '/'));
}

// ---- requests --------------------------------------------------------------------------------------

void AppState::refresh_git_data(const SessionId& id) {
    // Five separate requests, whose answers may come in any order. Each answer handler therefore
    // has to stand alone and cannot count on another having run first.
    request_git_files(id);
    // The branch is read from the tab, so a reload keeps the history the user chose. Code that
    // wants the current branch after a change must clear git_history_branch before calling this.
    request_git_logs(id, "", history_branch(*this, id));
    request_git_branches(id);
    request_git_stash_list(id);
    request_git_submodule_list(id);
}

void AppState::request_git_files(const SessionId& id) {
    if (!client) {
        spdlog::warn("[git] cannot request changed files without a streaming client session_id={}",
                     id.to_string());
        return;
    }
    spdlog::info("[git] requesting changed files session_id={}", id.to_string());
    // The list shown stays as it is until an answer arrives. A failed send is logged and not
    // retried.
    if (auto sent = client->send_message(protocol::GitChangedFiles{id, std::nullopt}); !sent)
        spdlog::warn("[git] failed to request changed files session_id={} error={}", id.to_string(),
                     sent.error());
}

// Empty `commit`, `branch` and `path` each mean "not given". An answer without a commit replaces
// the history; one with a commit is appended as a further page.
void AppState::request_git_logs(const SessionId& id, const std::string& commit, const std::string& branch,
                                const std::string& path) {
    if (!client) return;
    if (const auto window = window_id_for_session(id)) {
        if (WindowState* w = find_window(*window)) {
            if (TabInfo* tab = w->tab_info_for_session(id)) {
                // Both paging marks describe the list as it was before this request. git_log_end
                // in particular says that a page brought nothing new, which a fresh request may
                // disprove.
                tab->git_log_cursor.reset();
                tab->git_log_end.reset();
            }
        }
    }
    (void)client->send_message(
        protocol::GitLog{id, none_if_empty(path), none_if_empty(commit), none_if_empty(branch)});
}

void AppState::request_git_branches(const SessionId& id) {
    if (client) (void)client->send_message(protocol::GitBranches{id});
}

void AppState::request_git_stash_list(const SessionId& id) {
    if (client) (void)client->send_message(protocol::GitStashList{id});
}

void AppState::request_git_submodule_list(const SessionId& id) {
    if (client) (void)client->send_message(protocol::GitSubmoduleList{id});
}

// The tab's repository root travels with the paths, and is absent when the session has no tab or
// the tab has not learned its root.
void AppState::request_git_stage(const SessionId& id, std::vector<std::string> paths) {
    // An empty list sends nothing at all, so no answer and no reload follow.
    if (!client || paths.empty()) return;
    (void)client->send_message(protocol::GitStage{id, std::move(paths), git_repo_root_for_session(id)});
}

void AppState::request_git_unstage(const SessionId& id, std::vector<std::string> paths) {
    if (!client || paths.empty()) return;
    (void)client->send_message(protocol::GitUnstage{id, std::move(paths), git_repo_root_for_session(id)});
}

// Takes no session: it acts on the active session of the focused window at the moment of the call,
// and does nothing if there is none.
void AppState::request_git_revert(std::string path, std::string commit) {
    if (!client) return;
    const auto id = active_session_id_for_window(focused_window_id);
    if (!id) return;
    (void)client->send_message(protocol::GitRevert{*id, std::move(path), std::move(commit)});
}

void AppState::request_git_push(const SessionId& id, const GitPushOptions& o) {
    if (!client) return;
    (void)client->send_message(protocol::GitPush{id, o.push_all, o.force, o.force_with_lease, o.set_upstream,
                                                 o.tags, o.dry_run, o.remote, o.branch});
}

void AppState::request_git_checkout(const SessionId& id, const GitCheckoutOptions& o) {
    if (!client) return;
    (void)client->send_message(
        protocol::GitCheckout{id, o.ref_, o.create_branch, o.branch_name, o.track, o.force, o.merge});
}

void AppState::request_git_stash_push(const SessionId& id, std::optional<std::string> message,
                                      std::vector<std::string> paths) {
    if (client) (void)client->send_message(protocol::GitStashPush{id, std::move(message), std::move(paths)});
}

void AppState::request_git_rebase_skip(const SessionId& id) {
    if (client) (void)client->send_message(protocol::GitRebaseSkip{id});
}

void AppState::request_git_rebase_abort(const SessionId& id) {
    if (client) (void)client->send_message(protocol::GitRebaseAbort{id});
}

void AppState::request_git_rebase_conflict_content(const SessionId& id, std::string path) {
    if (client) (void)client->send_message(protocol::GitRebaseConflictContent{id, std::move(path)});
}

// Records on the tab which diff is wanted, then asks for it. on_diff later reads the commit and
// cached flags back from the tab to tell a working-tree diff from the others, so the fields must
// be set before the answer is handled.
void AppState::request_git_diff_for_session(const SessionId& id, const std::string& path,
                                            std::optional<std::string> commit, bool cached,
                                            bool compare_with_worktree) {
    if (!client) return;
    spdlog::info("[git] requesting diff session_id={} path={} commit={} cached={} compare_with_worktree={}",
                 id.to_string(), path, text_or_none(commit), cached, compare_with_worktree);
    if (const auto window = window_id_for_session(id)) {
        if (WindowState* w = find_window(*window)) {
            if (TabInfo* tab = w->tab_info_for_session(id)) {
                // Another file's diff is not shown while this one loads; the same file's stays.
                if (tab->git_diff_path != path) tab->git_diff.clear();
                tab->git_diff_open = true;
                tab->git_diff_path = path;
                // Copied here because the same value is moved into the message at the end.
                tab->git_diff_commit = commit;
                tab->git_diff_cached = cached;
                tab->git_diff_compare_with_worktree = compare_with_worktree;
            }
        }
    }
    // Comes after the tab's fields are written, so that the cache is built from the new ones. The
    // answer handlers below keep the same order.
    sync_focused_window_cache();
    (void)client->send_message(protocol::GitDiff{id, path, std::move(commit), cached, compare_with_worktree});
}

// Empty in three cases that the caller cannot tell apart: no window shows the session, the window
// has no tab for it, or the tab does not know its root yet.
std::optional<std::string> AppState::git_repo_root_for_session(const SessionId& id) const {
    const auto window = window_id_for_session(id);
    const WindowState* w = window ? find_window(*window) : nullptr;
    const TabInfo* tab = w ? w->tab_info_for_session(id) : nullptr;
    return tab ? tab->git_repo_root : std::nullopt;
}

// Sends no git request itself. It leaves a key of session and path on the tab and asks for the
// path's content; the refresh waits for that listing.
void AppState::request_git_refresh_for_viewing_path(const SessionId& id, const std::string& path) {
    spdlog::info("[git] scheduling refresh after server confirms viewing path session_id={} path={}",
                 id.to_string(), path);
    // Navigation begins first, then the key is set, and the content is requested last, so the key
    // is already in place when the listing comes back.
    begin_path_navigation(id, path);
    if (const auto window = window_id_for_session(id)) {
        if (WindowState* w = find_window(*window)) {
            if (TabInfo* tab = w->tab_info_for_session(id)) tab->refresh_after_listing = ListingKey{id, path};
        }
    }
    request_path_content(id, path);
}

// ---- answers ---------------------------------------------------------------------------------------

namespace {

// The window showing the session, if any, with its tab for the session.
struct Target {
    // Can be set while `state` and `tab` are null, so handlers check the pointers separately from
    // the window.
    std::optional<WindowId> window;
    // This pointer and `tab` are borrowed from AppState. They are meant for the length of one
    // handler and must not be kept.
    WindowState* state = nullptr;
    TabInfo* tab = nullptr;
    bool active = false;
};

// Fills in as much as can be found and stops at the first gap. With no window, the pointers stay
// null and `active` stays false.
Target target_of(AppState& state, const SessionId& id) {
    Target t;
    t.window = state.window_id_for_session(id);
    if (!t.window) return t;
    t.active = state.active_session_id_for_window(*t.window) == id;
    t.state = state.find_window(*t.window);
    if (t.state) t.tab = t.state->tab_info_for_session(id);
    return t;
}

// An answer about the nested repository the panel has gone back from, asked for before it did: late
// until the viewing path is in that repository again. The server answers in any order, so the parent's
// own answer can come before the nested one's last.
bool answer_of_left_repository(const TabInfo& tab, const std::optional<std::string>& root) {
    // With "/w/app/lib" left, answers for it or for "/w/app/lib/sub" are late, while one for
    // "/w/app" passes. An answer without a root is never taken for late.
    return tab.git_left_root && root && within_git_repo(*tab.git_left_root, *root);
}

UiEvents error_status(const AppState& state, WindowId window, std::string_view label,
                      const std::string& error) {
    return state.error_status_events(window, label, error);
}

// How a git action's result is shown.
struct ActionShown {
    bool files_events = false;       // the files events, when the session is active
    bool refresh_on_error = false;   // the repository reloaded after a failure too
    bool status_on_focused = false;  // the error shown in the focused window
};

// Result of a git action: the repository reloaded and the files events, or an error status.
UiEvents action_result(AppState& state, const SessionId& id, std::string_view label,
                       const std::optional<std::string>& error, ActionShown shown) {
    // A session that no window shows any more still gets its error displayed, in the focused
    // window.
    const WindowId window = state.window_id_for_session(id).value_or(state.focused_window_id);
    // Success always reloads; failure does so only when the caller asked for it. This only sends
    // requests, so the events returned below do not carry the reloaded data.
    if (!error || shown.refresh_on_error) state.refresh_git_data(id);
    // The text stays out of the log: git may quote a remote URL with its credentials.
    if (error) spdlog::info("[git] {} failed session_id={}", label, id.to_string());
    UiEvents events;
    if (shown.files_events && state.active_session_id_for_window(window) == id)
        events = git_files_events(window);
    // Appended after the files events, so a failure can yield both when the session is active.
    if (error)
        append_events(events, error_status(state, shown.status_on_focused ? state.focused_window_id : window,
                                           label, *error));
    return events;
}

// A rebase step's result; one that finished the rebase, or an abort, reloads the repository first.
UiEvents rebase_result(AppState& state, RebaseServerUpdate update, bool reload) {
    // The visit compiles only while each alternative of the update has a session_id. The id is
    // taken out before the update is moved away below.
    const SessionId id = std::visit([](const auto& m) { return m.session_id; }, update);
    if (reload) state.refresh_git_data(id);
    return apply_rebase_answer(state, state.window_id_for_session(id).value_or(state.focused_window_id),
                               std::move(update));
}

// The commit sent was made: its message leaves the commit box, and the session's kept text when it is
// still that message. A refused commit keeps it in the box.
UiEvents committed(AppState& state, const SessionId& id) {
    TabInfo* tab = target_of(state, id).tab;
    // The exchange takes the message out of the tab, so it is used once. A second result, or a
    // commit with no message recorded here, finds nothing and yields no events.
    auto message = tab ? std::exchange(tab->git_commit_in_flight, std::nullopt) : std::nullopt;
    if (!message) return {};
    // Text typed since the commit was sent is kept. If "fix a" was sent and the box now reads "fix
    // a and b", the box stays, while the event still carries "fix a".
    if (tab->git_commit_message == *message) tab->git_commit_message.clear();
    // The kept text is compared on its own, because it may differ from what the box holds.
    if (auto it = state.session_persist_states.find(id); it != state.session_persist_states.end()) {
        constexpr std::string_view kKey = "git_panel.commit_message";
        if (it->second.get_str(kKey) == *message) it->second.set(std::string(kKey), "");
    }
    const WindowId window = state.window_id_for_session(id).value_or(state.focused_window_id);
    return {window_event(window, model_event::GitCommitted{id, std::move(*message)})};
}

// An absent state counts as unfinished, so a step that reports neither an error nor a state does
// not cause a reload.
bool finished_step(const std::optional<std::string>& error,
                   const std::optional<core::GitRebaseState>& state) {
    return !error && state && state->done;
}

// A tab that moved into another repository forgets what it showed of the old one.
void forget_repository(TabInfo& tab) {
    // The changed files are not cleared here because the caller replaces them right afterwards.
    // Stashes and submodules stay until the answers to the caller's new requests replace them.
    tab.git_commits.clear();
    tab.git_branches.clear();
    tab.git_tags.clear();
    tab.git_current_branch.reset();
    tab.git_detached_head.reset();
    // A branch chosen in the old repository may not exist in the new one. With this cleared, later
    // reloads ask for the current branch.
    tab.git_history_branch.reset();
    tab.git_selected_ref.reset();
}

// Handles two kinds of answer: the files of one commit, stored under its hash, and the working
// tree's list, which also tells the tab its repository. The items are moved out of the message, so
// `m.items` must not be read after that.
UiEvents on_changed_files(AppState& state, protocol::GitChangedFilesList& m) {
    const SessionId id = m.session_id;
    spdlog::info("[git] client received changed-files response session_id={} commit={} repo_root={} items={}",
                 id.to_string(), text_or_none(m.commit), text_or_none(m.repo_root), m.items.size());
    const Target t = target_of(state, id);
    if (!t.window) {
        spdlog::warn(
            "[git] dropping changed-files response because its window no longer exists session_id={}",
            id.to_string());
        return UiEvents{};
    }
    if (!t.active) {
        spdlog::info("[git] dropping changed-files response for inactive session session_id={} window_id={}",
                     id.to_string(), t.window->value);
        return UiEvents{};
    }
    const WindowId window = *t.window;
    // A commit's list touches neither the repository root nor the working-tree files, so it is
    // finished before the repository checks. A second answer for the same commit replaces the
    // first.
    if (t.tab && m.commit) {
        spdlog::info("[git] client applied commit file list session_id={} window_id={} commit={} items={}",
                     id.to_string(), window.value, *m.commit, m.items.size());
        t.tab->git_commit_files[*m.commit] = std::move(m.items);
        state.sync_focused_window_cache();
        return UiEvents{window_event(window, model_event::GitCommitFilesChanged{})};
    }
    bool changed = false;
    if (t.tab) {
        TabInfo& tab = *t.tab;
        // Has to run while the tab still holds its old root; once the root is overwritten below
        // there is nothing left to compare with.
        if (is_stale_parent_git_response(tab.git_repo_root, m.repo_root)) {
            spdlog::info(
                "[git] dropping stale parent-repository changed-files response session_id={} "
                "window_id={} "
                "expected_repo={} response_repo={}",
                id.to_string(), window.value, text_or_none(tab.git_repo_root), text_or_none(m.repo_root));
            return UiEvents{};
        }
        if (answer_of_left_repository(tab, m.repo_root)) {
            spdlog::info(
                "[git] dropping late changed-files response of the repository left session_id={} "
                "window_id={} shown_repo={} response_repo={}",
                id.to_string(), window.value, text_or_none(tab.git_repo_root), text_or_none(m.repo_root));
            return UiEvents{};
        }
        // Worked out before the root is replaced. With the tab at "/w/app" and an answer for
        // "/w/app/lib", the answer is deeper and so not stale, and `changed` becomes true: the old
        // data is dropped and the rest is requested anew.
        changed = !same_repository(tab.git_repo_root, m.repo_root);
        tab.git_repo_root = m.repo_root;
        if (changed) forget_repository(tab);
        tab.git_changed_files = std::move(m.items);
        tab.git_changed_files_total = m.total_count;
        if (changed) {
            // Everything but the changed files is asked for, since this answer has just brought
            // those. The empty branch means the current one of the new repository.
            state.request_git_logs(id, "", "");
            state.request_git_branches(id);
            state.request_git_stash_list(id);
            state.request_git_submodule_list(id);
        }
    }
    // The count is read from the tab because the message's items have been moved there.
    spdlog::info(
        "[git] client applied changed-files response session_id={} window_id={} repo_root={} "
        "items={} "
        "repo_changed={}",
        id.to_string(), window.value, text_or_none(m.repo_root), t.tab ? t.tab->git_changed_files.size() : 0,
        changed);
    state.sync_focused_window_cache();
    // An open working-tree diff without unsaved edits follows its file.
    if (t.tab && t.tab->git_diff_open && t.tab->git_diff_path && !t.tab->git_diff_commit &&
        !t.tab->git_diff_cached && t.tab->git_diff_dirty_path != t.tab->git_diff_path)
        state.request_git_diff_for_session(id, *t.tab->git_diff_path, std::nullopt, false, false);
    UiEvents events = git_files_events(window);
    // A total being present is what brings up the warning; the two numbers are not compared. With
    // 500 files in the tab and a total of 1200 it reads "Changed files: showing the first 500 of
    // 1200".
    if (t.tab && m.total_count)
        append_events(events, state.status_message_events(
                                  window, StatusLevel::Warning,
                                  fmt::format("Changed files: showing the first {} of {}",
                                              t.tab->git_changed_files.size(), *m.total_count)));
    return events;
}

// A further page of history: the commits after `m.commit`, which must still be the last one shown.
void append_history_page(TabInfo& tab, protocol::GitLogList& m) {
    // Cleared ahead of the checks, so that a page refused below does not leave the cursor waiting
    // for it.
    if (tab.git_log_cursor == m.commit) tab.git_log_cursor.reset();
    const bool same_branch = tab.git_history_branch.value_or("") == m.branch.value_or("");
    // Needs `m.commit` to be set, which on_git_log checks before calling. If the list ends in c, a
    // page after c fits; if a reload meanwhile made it end in e, the page is dropped rather than
    // joined in the wrong place.
    if (!same_branch || tab.git_commits.empty() || tab.git_commits.back().hash != *m.commit) return;
    // The page's new commits are moved in after the hashes are looked up: the views stay valid.
    std::unordered_set<std::string_view> known;
    // Room for both lists, as hashes from the page go into the same set.
    known.reserve(tab.git_commits.size() + m.commits.size());
    for (const auto& c : tab.git_commits)
        known.insert(c.hash);
    // Indexes of the commits to add. Inserting into the set also catches repeats inside the page:
    // with a, b shown and a page of b, c, c, only index 1 is kept and the list becomes a, b, c.
    std::vector<std::size_t> fresh;
    fresh.reserve(m.commits.size());
    for (std::size_t i = 0; i < m.commits.size(); ++i)
        if (known.insert(m.commits[i].hash).second) fresh.push_back(i);
    for (const std::size_t i : fresh)
        tab.git_commits.push_back(std::move(m.commits[i]));
    const std::size_t appended = fresh.size();
    // A page with nothing new marks its commit as the end of the history. Any new commit clears
    // the mark, so paging can go on.
    tab.git_log_end = appended == 0 ? m.commit : std::nullopt;
}

UiEvents on_git_log(AppState& state, protocol::GitLogList& m) {
    const Target t = target_of(state, m.session_id);
    if (!t.window || !t.active) {
        spdlog::debug("dropping Git log response for inactive tab session_id={}", m.session_id.to_string());
        return UiEvents{};
    }
    if (TabInfo* tab = t.tab) {
        if (is_stale_parent_git_response(tab->git_repo_root, m.repo_root) ||
            answer_of_left_repository(*tab, m.repo_root))
            return UiEvents{};
        // An answer that names no root leaves the known one in place.
        if (m.repo_root) tab->git_repo_root = m.repo_root;
        // The commit decides between the two kinds of answer: with one, the page is appended;
        // without one, the list is replaced and both paging marks fall with it.
        if (m.commit) {
            append_history_page(*tab, m);
        } else {
            tab->git_log_cursor.reset();
            tab->git_log_end.reset();
            tab->git_commits = std::move(m.commits);
        }
    }
    state.sync_focused_window_cache();
    // The window id alone does not prove that the window can still be found; without it there is
    // nobody to send the event to.
    if (!state.find_window(*t.window)) return UiEvents{};
    return UiEvents{window_event(*t.window, model_event::GitHistoryChanged{})};
}

UiEvents on_diff(AppState& state, protocol::GitDiffResult& m) {
    // Falls back to the focused window, but the check below then drops the answer unless the
    // session is active there.
    const WindowId window = state.window_id_for_session(m.session_id).value_or(state.focused_window_id);
    if (state.active_session_id_for_window(window) != m.session_id) {
        spdlog::debug("dropping Git diff response for inactive tab session_id={}", m.session_id.to_string());
        return UiEvents{};
    }
    if (WindowState* w = state.find_window(window)) {
        if (TabInfo* tab = w->tab_info_for_session(m.session_id)) {
            // Judged by what the tab last asked for, not by the answer: neither a commit nor the
            // cached flag means the working tree.
            const bool worktree = !tab->git_diff_commit && !tab->git_diff_cached;
            // A diff with unsaved edits keeps them over a new copy of its file: its save compares.
            if (worktree && tab->git_diff_dirty_path == m.path && tab->git_diff_path == m.path) {
                spdlog::info("[git] keeping the unsaved edits of the diff of {} over its new copy", m.path);
                return UiEvents{};
            }
            tab->git_diff_path = m.path;
            tab->git_diff.assign(m.diff.begin(), m.diff.end());
            // Only a working-tree diff can stand for the file on disk. For the others the value is
            // cleared, so that nothing is compared with bytes left from an earlier diff.
            tab->git_diff_disk = worktree ? worktree_bytes_from_diff(tab->git_diff) : std::nullopt;
        }
    }
    state.sync_focused_window_cache();
    return UiEvents{window_event(window, model_event::GitDiffChanged{})};
}

UiEvents on_diff_analysis(AppState& state, protocol::GitAnalyzeDiffResult& m) {
    const WindowId window = state.window_id_for_session(m.session_id).value_or(state.focused_window_id);
    if (state.active_session_id_for_window(window) != m.session_id) {
        spdlog::debug("dropping Git diff-analysis response for inactive tab session_id={}",
                      m.session_id.to_string());
        return UiEvents{};
    }
    UiEvents events;
    // An error does not end the handling: the hunks and the done flag that came with it are still
    // stored, and the status events go ahead of the change event.
    if (m.error) events = error_status(state, window, "Git Diff Analysis", *m.error);
    if (WindowState* w = state.find_window(window)) {
        if (TabInfo* tab = w->tab_info_for_session(m.session_id)) {
            // Replaces the earlier hunks rather than adding to them.
            tab->git_hunk_analyses = std::move(m.hunks);
            tab->git_hunk_analysis_done = m.done;
        }
    }
    events.push_back(window_event(window, model_event::HunkAnalysisChanged{}));
    return events;
}

UiEvents on_generated_commit_message(AppState& state, protocol::GitGenerateCommitMessageResult& m) {
    const Target t = target_of(state, m.session_id);
    // Being active is not required here, unlike for the other panel data: a message generated for
    // a tab in the background is kept on that tab.
    if (!t.window) {
        spdlog::warn("dropping GitGenerateCommitMessageResult: session not mapped to a window session_id={}",
                     m.session_id.to_string());
        return UiEvents{};
    }
    UiEvents events;
    if (TabInfo* tab = t.tab) {
        // A message wins over an error if both are present, and setting one clears the other. With
        // neither, the tab keeps what it had.
        if (m.message) {
            spdlog::info("git commit message generated session_id={}", m.session_id.to_string());
            tab->git_generated_message = std::move(m.message);
            tab->git_generation_error.reset();
        } else if (m.error) {
            tab->git_generated_message.reset();
            tab->git_generation_error = m.error;
            events = error_status(state, *t.window, "Git Commit Message", *m.error);
        }
    } else {
        spdlog::warn("GitGenerateCommitMessageResult: tab not found in window session_id={} window_id={}",
                     m.session_id.to_string(), t.window->value);
    }
    // Sent in each case that gets this far, even for an error or a tab that was not found, so a
    // listener must look at the tab to learn the outcome.
    events.push_back(window_event(*t.window, model_event::GitCommitMessageReady{m.session_id}));
    return events;
}

// A stash or submodule list: `store` keeps it in the tab unless it describes a parent repository.
template <class Result, class Store>
UiEvents on_repository_list(AppState& state, Result& m, std::string_view what, ModelEvent event,
                            Store store) {
    const Target t = target_of(state, m.session_id);
    if (!t.window || !t.active) {
        spdlog::debug("dropping Git {} response for inactive session session_id={}", what,
                      m.session_id.to_string());
        return UiEvents{};
    }
    if (TabInfo* tab = t.tab) {
        if (is_stale_parent_git_response(tab->git_repo_root, m.repo_root) ||
            answer_of_left_repository(*tab, m.repo_root))
            return UiEvents{};
        // Runs only after both repository checks have passed, since the callbacks move the list
        // out of the message.
        store(*tab, m);
    }
    state.sync_focused_window_cache();
    if (!state.find_window(*t.window)) return UiEvents{};
    return UiEvents{window_event(*t.window, std::move(event))};
}

UiEvents on_branches(AppState& state, protocol::GitBranchesResult& m) {
    const Target t = target_of(state, m.session_id);
    if (!t.window || !t.active) {
        spdlog::debug("dropping Git branches response for inactive tab session_id={}",
                      m.session_id.to_string());
        return UiEvents{};
    }
    if (TabInfo* tab = t.tab) {
        // Compared before the new name is moved in. Going from "main" to "dev" drops the chosen
        // history branch, while a reload that still reports "main" keeps it.
        if (tab->git_current_branch != m.current) tab->git_history_branch.reset();
        tab->git_current_branch = std::move(m.current);
        tab->git_detached_head = std::move(m.detached_head);
        tab->git_branches = std::move(m.branches);
        tab->git_remote_tracking_hash = std::move(m.remote_tracking_hash);
        tab->git_tags = std::move(m.tags);
    }
    state.sync_focused_window_cache();
    if (!state.find_window(*t.window)) return UiEvents{};
    return UiEvents{window_event(*t.window, model_event::GitBranchesChanged{})};
}

UiEvents on_created_worktree(AppState& state, const protocol::GitCreateWorktreeResult& m) {
    // The default options: no files events, no reload after a failure, and the error shown in the
    // session's own window.
    UiEvents events = action_result(state, m.session_id, "Worktree", m.error, {});
    // Needs both success and a new session id; a worktree made without a session only reloads the
    // repository.
    if (!m.error && m.new_session_id) {
        state.request_session_list();
        append_events(events,
                      terminal_buffer_events(
                          state.window_id_for_session(m.session_id).value_or(state.focused_window_id)));
    }
    return events;
}

UiEvents on_rebase_ai_resolve(AppState& state, protocol::GitRebaseAiResolveResult& m) {
    // Built as a separate string for the log, while the message is still whole; it is moved away
    // in the return.
    const std::string hunk =
        m.hunk ? fmt::format("{}#{} status={}", m.hunk->path, m.hunk->idx, m.hunk->status) : "-";
    spdlog::info(
        "[rebase-ai] client received result: session={} run={} done={} error={} hunk={} -> window={}",
        m.session_id.to_string(), m.run_id, m.done, text_or_none(m.error), hunk,
        state.window_id_for_session(m.session_id).value_or(state.focused_window_id).value);
    return rebase_result(state, std::move(m), false);
}

}  // namespace

// An empty optional means the message is not one handled here; an empty UiEvents means it was
// handled and there is nothing to show. Handlers move data out of `message`, so the caller should
// not read its payload afterwards.
std::optional<UiEvents> AppState::handle_git_message(protocol::Message& message) {
    using K = protocol::MessageKind;
    // The flags are positional: files events, reload on error, status in the focused window.
    constexpr ActionShown kFiles{true, false, false};
    constexpr ActionShown kQuiet{};
    switch (message.kind()) {
        case K::GitChangedFilesList:
            return on_changed_files(*this, message.get<protocol::GitChangedFilesList>());
        case K::GitLogList:
            return on_git_log(*this, message.get<protocol::GitLogList>());
        case K::GitDiffResult:
            return on_diff(*this, message.get<protocol::GitDiffResult>());
        case K::GitAnalyzeDiffResult:
            return on_diff_analysis(*this, message.get<protocol::GitAnalyzeDiffResult>());
        case K::GitGenerateCommitMessageResult:
            return on_generated_commit_message(*this,
                                               message.get<protocol::GitGenerateCommitMessageResult>());
        case K::GitStashListResult:
            return on_repository_list(*this, message.get<protocol::GitStashListResult>(), "stash-list",
                                      model_event::GitStashesChanged{},
                                      [](TabInfo& tab, protocol::GitStashListResult& m) {
                                          tab.git_stashes = std::move(m.stashes);
                                      });
        case K::GitSubmoduleListResult:
            return on_repository_list(*this, message.get<protocol::GitSubmoduleListResult>(),
                                      "submodule-list", model_event::GitSubmodulesChanged{},
                                      [](TabInfo& tab, protocol::GitSubmoduleListResult& m) {
                                          tab.git_submodules = std::move(m.submodules);
                                      });
        case K::GitBranchesResult:
            return on_branches(*this, message.get<protocol::GitBranchesResult>());

        case K::GitRevertResult: {
            const auto& m = message.get<protocol::GitRevertResult>();
            return action_result(*this, m.session_id, "GitRevert", m.error, kFiles);
        }
        case K::GitStageResult: {
            const auto& m = message.get<protocol::GitStageResult>();
            return action_result(*this, m.session_id, "GitStage", m.error, kFiles);
        }
        case K::GitUnstageResult: {
            const auto& m = message.get<protocol::GitUnstageResult>();
            return action_result(*this, m.session_id, "GitUnstage", m.error, kFiles);
        }
        case K::GitDiscardResult: {
            const auto& m = message.get<protocol::GitDiscardResult>();
            return action_result(*this, m.session_id, "GitDiscard", m.error, kFiles);
        }
        case K::GitCommitResult: {
            const auto& m = message.get<protocol::GitCommitResult>();
            // Unlike the other actions that show files events, a failed commit reloads the
            // repository as well.
            auto events = action_result(*this, m.session_id, "GitCommit", m.error, {true, true, false});
            // Runs only on success; after a failure the message is left alone.
            if (!m.error) append_events(events, committed(*this, m.session_id));
            return events;
        }
        case K::GitPullResult: {
            const auto& m = message.get<protocol::GitPullResult>();
            return action_result(*this, m.session_id, "GitPull", m.error, kFiles);
        }
        case K::GitStashResult: {
            const auto& m = message.get<protocol::GitStashResult>();
            return action_result(*this, m.session_id, "GitStash", m.error, kFiles);
        }
        case K::GitFetchResult: {
            const auto& m = message.get<protocol::GitFetchResult>();
            // A failed fetch is reported in the focused window and reloads nothing.
            if (m.error) return error_status(*this, focused_window_id, "GitFetch", *m.error);
            // The history shown is reloaded from its first page, of the branch it shows.
            request_git_logs(m.session_id, "", history_branch(*this, m.session_id));
            return UiEvents{};
        }
        case K::GitPushResult: {
            const auto& m = message.get<protocol::GitPushResult>();
            // A push sends no files events, reloads the repository even when refused, and shows
            // its error in the focused window.
            return action_result(*this, m.session_id, "GitPush", m.error, {false, true, true});
        }
        case K::GitCheckoutResult: {
            const auto& m = message.get<protocol::GitCheckoutResult>();
            // Must come before action_result, whose reload reads the history branch from the tab;
            // otherwise the old branch's history would be asked for again after the checkout.
            if (!m.error) {
                if (TabInfo* tab = target_of(*this, m.session_id).tab) tab->git_history_branch.reset();
            }
            return action_result(*this, m.session_id, "GitCheckout", m.error, kQuiet);
        }
        case K::GitCreateBranchResult: {
            const auto& m = message.get<protocol::GitCreateBranchResult>();
            return action_result(*this, m.session_id, "CreateBranch", m.error, kQuiet);
        }
        case K::GitDeleteBranchResult: {
            const auto& m = message.get<protocol::GitDeleteBranchResult>();
            return action_result(*this, m.session_id, "DeleteBranch", m.error, kQuiet);
        }
        case K::GitMergeResult: {
            const auto& m = message.get<protocol::GitMergeResult>();
            return action_result(*this, m.session_id, "Merge", m.error, kQuiet);
        }
        case K::GitCreateWorktreeResult:
            return on_created_worktree(*this, message.get<protocol::GitCreateWorktreeResult>());

        case K::GitRebaseStartResult:
            return rebase_result(*this, std::move(message.get<protocol::GitRebaseStartResult>()), false);
        case K::GitRebaseApplyResult: {
            auto& m = message.get<protocol::GitRebaseApplyResult>();
            // Read before the message is moved in the next line. The continue and skip cases below
            // depend on the same order.
            const bool done = finished_step(m.error, m.state);
            return rebase_result(*this, std::move(m), done);
        }
        case K::GitRebaseConflictContentResult:
            return rebase_result(*this, std::move(message.get<protocol::GitRebaseConflictContentResult>()),
                                 false);
        case K::GitRebaseResolveResult:
            return rebase_result(*this, std::move(message.get<protocol::GitRebaseResolveResult>()), false);
        case K::GitRebaseContinueResult: {
            auto& m = message.get<protocol::GitRebaseContinueResult>();
            const bool done = finished_step(m.error, m.state);
            return rebase_result(*this, std::move(m), done);
        }
        case K::GitRebaseSkipResult: {
            auto& m = message.get<protocol::GitRebaseSkipResult>();
            const bool done = finished_step(m.error, m.state);
            return rebase_result(*this, std::move(m), done);
        }
        case K::GitRebaseAbortResult: {
            auto& m = message.get<protocol::GitRebaseAbortResult>();
            // An abort has no further steps to wait for, so the absence of an error is enough to
            // reload.
            const bool aborted = !m.error;
            return rebase_result(*this, std::move(m), aborted);
        }
        case K::GitRebaseAiResolveResult:
            return on_rebase_ai_resolve(*this, message.get<protocol::GitRebaseAiResolveResult>());
        default:
            return std::nullopt;
    }
}

}  // namespace quarn::app::app_state
