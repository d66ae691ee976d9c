// The git panel's requests as the model applies them: stage and unstage, discard, stashes, opening a
// file's diff, moving between nested repositories, the commit box's parked texts, and the history's,
// branches' and remotes' requests, whose messages are built here.

#include <spdlog/spdlog.h>

#include <type_traits>
#include <variant>

#include "app/app_state/panel_actions.hpp"
#include "app/app_state/state/git.hpp"
#include "core/protocol/messages.hpp"

namespace quarn::app::app_state {

namespace um = ui_message;

namespace {

// Finds the tab through the window recorded for the session. The result is null when no window is
// recorded, when that window has no model, or when it has no tab for the session, so callers test
// it before writing.
TabInfo* session_tab(AppState& state, const core::SessionId& session) {
    const auto window = state.window_id_for_session(session);
    WindowState* w = window ? state.find_window(*window) : nullptr;
    return w ? w->tab_info_for_session(session) : nullptr;
}

// Points the session's tab at another repository and asks for a refresh there. Moving from /a/sub
// back up to /a records /a/sub as the left root, because /a contains it but not the reverse.
// Moving down from /a to /a/sub records nothing, and neither do two spellings of the same folder,
// where each contains the other.
UiEvents switch_repo(AppState& state, um::GitPanelSwitchRepo& m) {
    // Stays empty when the session has no tab or the tab had no root yet; the check at the end
    // then records no left root.
    std::optional<std::string> left;
    if (TabInfo* tab = session_tab(state, m.session)) {
        left = tab->git_repo_root;
        // The parked commit message and the commit box's text belong to the session, not the repository.
        std::string text = std::move(tab->git_commit_message);
        // These texts are lifted out before the clear and put back after it, so they come through
        // whatever the clear resets. A new field that belongs to the session needs the same
        // treatment here and in `reset`.
        auto in_flight = std::move(tab->git_commit_in_flight);
        auto generated = std::move(tab->git_generated_message);
        auto error = std::move(tab->git_generation_error);
        tab->clear_git_panel_data();
        tab->git_commit_message = std::move(text);
        tab->git_commit_in_flight = std::move(in_flight);
        tab->git_generated_message = std::move(generated);
        tab->git_generation_error = std::move(error);
        tab->git_repo_root = m.root;
    }
    // The refresh is requested even when the session has no tab. The tab is looked up again after
    // this call instead of reusing the earlier pointer.
    state.request_git_refresh_for_viewing_path(m.session, m.root);
    // Back to a parent repository: the nested one's answers still on their way are late.
    if (TabInfo* tab = session_tab(state, m.session);
        tab && left && within_git_repo(m.root, *left) && !within_git_repo(*left, m.root))
        tab->git_left_root = std::move(left);
    return {};
}

// Works on the tab active in the window, not on a given session, and unlike `switch_repo` it sets
// no root and asks the server for nothing.
UiEvents reset(AppState& state, const um::GitPanelReset& m) {
    WindowState* w = state.find_window(m.window);
    TabInfo* tab = w ? w->active_tab_info() : nullptr;
    if (!tab) return {};
    // A message generated while another tab was shown waits in its tab until the git tab shows it.
    auto generated = std::move(tab->git_generated_message);
    auto error = std::move(tab->git_generation_error);
    std::string text = std::move(tab->git_commit_message);
    auto in_flight = std::move(tab->git_commit_in_flight);
    tab->clear_git_panel_data();
    tab->git_generated_message = std::move(generated);
    tab->git_generation_error = std::move(error);
    tab->git_commit_message = std::move(text);
    tab->git_commit_in_flight = std::move(in_flight);
    return {};
}

// A first page of history asked for a branch makes that branch the one the tab's history shows, so
// paging, refreshes and file histories go on with it.
void record_history_branch(AppState& state, const core::protocol::Message& message) {
    const auto* log = message.get_if<core::protocol::GitLog>();
    // Other messages pass through untouched, and so does a log request for a single commit, which
    // leaves the tab's history branch and paging marks as they were.
    if (!log || log->commit) return;
    if (TabInfo* tab = session_tab(state, log->session_id)) {
        // An empty branch name and no branch are stored alike, as no value; "main" is stored as it
        // is.
        tab->git_history_branch =
            log->branch && !log->branch->empty() ? log->branch : std::optional<std::string>{};
        tab->git_log_cursor.reset();
        tab->git_log_end.reset();
    }
}

namespace proto = core::protocol;

// The server's message for each request of the panel.
proto::Message wire(um::GitShowHistory& m) {
    // The strings are moved out of the request, here and in the overloads below, so the request is
    // spent once its message is built.
    return proto::GitLog{m.session, std::move(m.path), std::move(m.after), std::move(m.branch)};
}
proto::Message wire(um::GitLoadCommitFiles& m) {
    return proto::GitChangedFiles{m.session, std::move(m.commit)};
}
proto::Message wire(um::GitCheckout& m) {
    // The arguments are matched by position: the new branch's name sits between `create_branch`
    // and the three flags that follow it.
    return proto::GitCheckout{m.session, std::move(m.ref), m.create_branch, std::move(m.branch_name),
                              m.track,   m.force,          m.merge};
}
proto::Message wire(um::GitCreateBranch& m) {
    return proto::GitCreateBranch{m.session, std::move(m.source_ref), std::move(m.name)};
}
proto::Message wire(um::GitCreateWorktree& m) {
    return proto::GitCreateWorktree{m.session, std::move(m.branch), std::move(m.name)};
}
proto::Message wire(um::GitDeleteBranch& m) {
    return proto::GitDeleteBranch{m.session, std::move(m.branch), m.worktree};
}
proto::Message wire(um::GitMerge& m) {
    return proto::GitMerge{m.session, std::move(m.branch)};
}
proto::Message wire(um::GitFetch& m) {
    return proto::GitFetch{m.session};
}
proto::Message wire(um::GitPull& m) {
    return proto::GitPull{m.session};
}
proto::Message wire(um::GitPush& m) {
    // Six flags stand side by side and are matched by position, so swapping two would still
    // compile and send a different push. The remote and the refspec come last.
    return proto::GitPush{m.session,           m.all,  m.force,   m.force_with_lease,
                          m.set_upstream,      m.tags, m.dry_run, std::move(m.remote),
                          std::move(m.refspec)};
}
proto::Message wire(um::GitRevertFileTo& m) {
    return proto::GitRevert{m.session, std::move(m.path), std::move(m.revision)};
}
proto::Message wire(um::GitCommit& m) {
    return proto::GitCommit{m.session, std::move(m.message), std::move(m.expected_detached_head),
                            std::move(m.target_branch), m.create_branch};
}
proto::Message wire(um::GitApplyStash& m) {
    return proto::GitStashApply{m.session, m.index};
}
proto::Message wire(um::GitPopStash& m) {
    return proto::GitStashPop{m.session, m.index};
}
proto::Message wire(um::GitDropStash& m) {
    return proto::GitStashDrop{m.session, m.index};
}
proto::Message wire(um::GitGenerateCommitMessage& m) {
    return proto::GitGenerateCommitMessageAgent{m.session};
}

// What the tab records of a request on its way, then the request sent.
UiEvents send_git_request(AppState& state, WindowId window, proto::Message message) {
    // Both records read the message and therefore come before the send, which moves it away.
    record_history_branch(state, message);
    if (const auto* commit = message.get_if<proto::GitCommit>())
        if (TabInfo* tab = session_tab(state, commit->session_id))
            tab->git_commit_in_flight = commit->message;
    return send_request(state, window, std::move(message), "Git request");
}

}  // namespace

UiEvents send_request(AppState& state, WindowId window, core::protocol::Message message,
                      std::string_view what) {
    // The name is copied first, since the message is moved into the send and can't be asked for it
    // in the failure branch.
    const std::string name(message.msg_name());
    // A failed send is logged with the message's name, while the window's status shows only `what`
    // and the error. Success produces no events, as the answer arrives separately.
    if (auto sent = state.send_to_server(std::move(message)); !sent) {
        spdlog::warn("{} {} not sent: {}", what, name, sent.error());
        return state.status_message_events(window, StatusLevel::Error,
                                           fmt::format("{} not sent: {}", what, sent.error()));
    }
    return {};
}

UiEvents apply_intent(AppState& state, um::GitPanelIntent& intent) {
    // The branch is picked at compile time for each request type. Types not listed reach the last
    // branch, where an overload of `wire` must exist, so a new request type without one doesn't
    // build.
    return std::visit(
        [&](auto& m) -> UiEvents {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, um::GitPanelStage>) {
                if (m.stage)
                    state.request_git_stage(m.session, std::move(m.paths));
                else
                    state.request_git_unstage(m.session, std::move(m.paths));
            } else if constexpr (std::is_same_v<T, um::GitPanelDiscard>) {
                // An empty selection ends here, so no discard that names no path goes out.
                if (m.paths.empty()) return {};
                return send_request(state, m.window,
                                    core::protocol::GitDiscard{m.session, std::move(m.paths),
                                                               state.git_repo_root_for_session(m.session)},
                                    "Git request");
            } else if constexpr (std::is_same_v<T, um::GitPanelStashPush>) {
                state.request_git_stash_push(m.session, std::move(m.message), std::move(m.paths));
            } else if constexpr (std::is_same_v<T, um::GitPanelOpenFile>) {
                // A conflicted file is opened through its rebase contents; the commit, cached and
                // worktree settings matter only to the ordinary diff.
                if (m.conflict)
                    state.request_git_rebase_conflict_content(m.session, std::move(m.path));
                else
                    state.request_git_diff_for_session(m.session, m.path, std::move(m.commit), m.cached,
                                                       m.compare_with_worktree);
            } else if constexpr (std::is_same_v<T, um::GitPanelSwitchRepo>) {
                return switch_repo(state, m);
            } else if constexpr (std::is_same_v<T, um::GitPanelReset>) {
                return reset(state, m);
            } else if constexpr (std::is_same_v<T, um::GitPanelClearGenerated>) {
                if (TabInfo* tab = session_tab(state, m.session)) {
                    tab->git_generated_message.reset();
                    tab->git_generation_error.reset();
                }
            } else if constexpr (std::is_same_v<T, um::GitPanelCommitText>) {
                if (TabInfo* tab = session_tab(state, m.session)) tab->git_commit_message = std::move(m.text);
            } else if constexpr (std::is_same_v<T, um::GitPanelSend>) {
                // A message built by the caller takes the same way as those from `wire`, so a
                // history request or a commit in it is recorded on the tab too.
                return send_git_request(state, m.window, std::move(m.message));
            } else {
                return send_git_request(state, m.window, wire(m));
            }
            return {};
        },
        intent.what);
}

}  // namespace quarn::app::app_state
