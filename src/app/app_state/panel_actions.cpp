/*
 * Applies the content panel's posted intents to the model: each overload looks up the tab it
 * concerns, changes that tab's fields and, where needed, asks the server for data through the
 * state. The three split intents answer with a relayout event for their window, while most of the
 * others return no events and leave the view to learn of the change elsewhere. A window or tab
 * that is gone is tolerated, since the lookup yields null and the tab's fields are then left
 * alone. Messages arrive by mutable reference, so handlers move strings out of them and must read
 * a field before it is moved.
 */
#include "app/app_state/panel_actions.hpp"

#include <spdlog/spdlog.h>

#include <filesystem>
#include <system_error>

#include "app/app_state/drag_staging.hpp"
#include "app/app_state/helpers.hpp"
#include "app/app_state/transfer.hpp"
#include "common/atomic_write.hpp"
#include "core/protocol/git_branch_messages.hpp"
#include "core/protocol/git_messages.hpp"

namespace quarn::app::app_state {

namespace um = ui_message;

namespace {

// Null when the window is unknown or has no active tab, so callers test the result before writing.
// The pointer is borrowed from the model and is used only within one handler.
TabInfo* active_tab(AppState& state, WindowId window) {
    auto* w = state.find_window(window);
    return w ? w->active_tab_info() : nullptr;
}

// The content panel lays its panes out again from the model as it is now.
UiEvents relayout(WindowId window) {
    return {window_event(window, model_event::ContentRelayout{})};
}

// The session UI-state file of a session: {"data": {...}} with keys in byte order, two-space
// indentation, written 0600 in 0700 folders through a temporary file. Failures are logged.
void write_session_state_file(const std::filesystem::path& path, const core::SessionId& session,
                              const ui::SessionPersistState& state) {
    static const char* const kTarget = "[quarn::app_state::session_persist]";
    std::string text;
    try {
        // A throw here returns before the file is touched, so a state that cannot be serialized
        // leaves the last saved one in place.
        text = state.to_pretty_json();
    } catch (const std::exception& e) {
        spdlog::warn("{} Failed to serialize session state for {}: {}", kTarget, session.to_string(),
                     e.what());
        return;
    }
    // A crash during the write leaves the previous file whole.
    if (auto written = common::atomic_write(path, text, true); !written) {
        // The folder is checked only after the write failed, to pick the message that names the
        // cause. The error_code overload keeps the check itself from throwing.
        std::error_code ec;
        if (!std::filesystem::is_directory(path.parent_path(), ec)) {
            spdlog::warn("{} Failed to create session state dir: {}", kTarget, written.error());
        } else {
            spdlog::warn("{} Failed to write session state for {}: {}", kTarget, session.to_string(),
                         written.error());
        }
    }
}

}  // namespace

UiEvents apply_intent(AppState& state, um::SetContentSplit& m) {
    if (auto* tab = active_tab(state, m.window)) tab->content_split = m.split;
    return relayout(m.window);
}

UiEvents apply_intent(AppState& state, um::SetContentSplitRatio& m) {
    if (auto* tab = active_tab(state, m.window)) tab->split_ratio = m.percent;
    return relayout(m.window);
}

UiEvents apply_intent(AppState& state, um::SwapContentSplitSides& m) {
    if (auto* tab = active_tab(state, m.window))
        tab->content_split_primary_right = !tab->content_split_primary_right;
    return relayout(m.window);
}

UiEvents apply_intent(AppState& state, um::SetLeftPanelVisible& m) {
    if (auto* tab = active_tab(state, m.window)) tab->left_panel_visible = m.visible;
    // The flag is stored first, so the sync runs with the new visibility already in the model. No
    // active session means no watchers to bring up to date.
    if (const auto session = state.active_session_id_for_window(m.window)) state.sync_fs_watchers(*session);
    return {};
}

UiEvents apply_intent(AppState& state, um::SetChatPanelVisible& m) {
    // Copied out of the tab, because the requests below need it after the tab pointer has gone out
    // of scope.
    std::optional<std::string> conversation;
    if (auto* tab = active_tab(state, m.window)) {
        tab->chat_panel_visible = m.visible;
        conversation = tab->ai_conversation_id;
    }
    const auto session = state.active_session_id_for_window(m.window);
    if (!session) return {};
    // Showing fetches the list again and also the open conversation's messages; hiding only ends
    // the watch on that conversation. A tab without a conversation therefore sends nothing when
    // its panel is hidden.
    if (m.visible) {
        state.request_ai_conversations(*session);
        if (conversation) state.request_ai_conversation_messages(*session, *conversation);
    } else if (conversation) {
        state.stop_watching_ai_conversation(*session, *conversation);
    }
    return {};
}

UiEvents apply_intent(AppState& state, um::OpenFileInEditor& m) {
    // The jump target is stored before the content is requested, so it is already in the tab when
    // the answer comes. A message without one leaves an earlier target standing.
    if (m.search_goto)
        if (auto* tab = active_tab(state, m.window)) tab->file_editor_search_goto = std::move(m.search_goto);
    state.request_file_content_for_editor(m.session, m.path);
    return {};
}

UiEvents apply_intent(AppState& state, um::CloseFileEditor& m) {
    state.set_file_editor_visible(m.window);
    // Closing forgets the file, its content, the dirty mark and a pending save, unlike
    // HideFileEditor, which leaves them in the tab so the same file can be shown again.
    if (auto* tab = active_tab(state, m.window)) {
        tab->file_editor_current_file.reset();
        tab->file_editor_content.reset();
        tab->file_editor_dirty = false;
        tab->file_editor_preview = false;
        tab->file_editor_pending_save.reset();
        tab->file_editor_search_goto.reset();
    }
    return {};
}

UiEvents apply_intent(AppState& state, um::HideFileEditor& m) {
    state.set_file_editor_visible(m.window);
    return {};
}

UiEvents apply_intent(AppState& state, um::ClearSearchGoto& m) {
    if (auto* tab = active_tab(state, m.window)) tab->file_editor_search_goto.reset();
    return {};
}

UiEvents apply_intent(AppState& state, um::ClearDiffEncoding& m) {
    if (auto* tab = active_tab(state, m.window)) tab->git_diff_encoding.reset();
    return {};
}

UiEvents apply_intent(AppState& state, um::AnalyseDiff& m) {
    const auto* tab = active_tab(state, m.window);
    // What to analyse comes from the diff the tab holds; the message gives only the session. With
    // no diff path there is nothing to ask about.
    if (!tab || !tab->git_diff_path) return {};
    auto sent = state.send_to_server(
        core::protocol::GitAnalyzeDiff{m.session, *tab->git_diff_path, tab->git_diff_commit,
                                       tab->git_diff_cached, tab->git_diff_compare_with_worktree});
    if (!sent) spdlog::warn("[state] Failed to send GitAnalyzeDiff: {}", sent.error());
    return {};
}

UiEvents apply_intent(AppState& state, um::StartRebase& m) {
    // `onto` is copied here because the request below still needs it and moves it away. The flow
    // starts even without a session, but then no request goes out and the tab is not marked.
    state.start_rebase_flow(m.window, std::move(m.branch), m.onto);
    if (!m.session) return {};
    if (state.client)
        (void)state.send_to_server(core::protocol::GitRebaseStart{*m.session, std::move(m.onto)});
    // Set without waiting for the server, and also when no client exists or the send failed.
    if (auto* tab = active_tab(state, m.window)) tab->git_rebase_active = true;
    state.set_file_editor_visible(m.window);
    return {};
}

UiEvents apply_intent(AppState& state, um::CloseRebaseView& m) {
    // Only the tab's mark is cleared: no abort is sent and the window's flow is not touched here.
    if (auto* tab = active_tab(state, m.window)) tab->git_rebase_active = false;
    return {};
}

UiEvents apply_intent(AppState& state, um::RetryConnection& m) {
    auto events = state.connect_to_server();
    // Appended last, so the window handles it after whatever events the connection attempt
    // produced.
    events.push_back(window_event(m.window, model_event::ConnectionStateChanged{}));
    return events;
}

UiEvents apply_intent(AppState& state, um::NavigateExplorer& m) {
    state.request_path_navigation(m.session, m.path);
    return {};
}

UiEvents apply_intent(AppState& state, um::SaveSessionViewState& m) {
    // The file is written before the state is moved into the map below; the other order would save
    // a moved-from state. While no local server id is known, the state is kept in memory only.
    if (state.local_server_id)
        write_session_state_file(session_state_path(*state.local_server_id, m.session), m.session, m.state);
    state.session_persist_states[m.session] = std::move(m.state);
    return {};
}

UiEvents apply_intent(AppState& state, um::KeepEditorInTab& m) {
    auto* w = state.find_window(m.window);
    // Looked up by session and not as the active tab, since the editor's session may no longer be
    // the one in front.
    auto* tab = w ? w->tab_info_for_session(m.session) : nullptr;
    if (!tab) return {};
    tab->file_editor_visible = true;
    tab->file_editor_current_file = m.path;
    tab->file_editor_preview = m.preview;
    // With text, the tab takes it as the file's content and `modified` decides the dirty mark.
    // Without text, the content already held stays and the mark is cleared, even if `modified` is
    // set.
    if (m.text) {
        tab->file_editor_content = FileEditorContent{m.path, {m.text->begin(), m.text->end()}, {}};
        tab->file_editor_dirty = m.modified;
    } else {
        tab->file_editor_dirty = false;
    }
    return {};
}

UiEvents apply_intent(AppState& state, um::TranslateEditorText& m) {
    state.request_translate_message(m.window, m.component_id, m.session, std::move(m.request_key),
                                    std::move(m.text), std::move(m.path));
    return {};
}

UiEvents apply_intent(AppState& state, um::RefetchEditorFile& m) {
    // Dropping the held content first means the tab has none until the server's answer arrives.
    if (auto* tab = active_tab(state, m.window)) tab->file_editor_content.reset();
    state.request_file_content_for_editor(m.session, m.path);
    return {};
}

UiEvents apply_intent(AppState& state, um::StartStagedDownload& m) {
    make_drag_staging_root();
    const auto staging = new_drag_staging_dir();
    return start_download(state, m.window, staging, m.session, std::move(m.paths), true, staging);
}

std::optional<std::vector<std::string>> take_staged_download(AppState& state) {
    // The exchange empties the slot, so a finished download is handed out once and a second call
    // gets none.
    return std::exchange(state.transfers.drag_out_ready, std::nullopt);
}

}  // namespace quarn::app::app_state
