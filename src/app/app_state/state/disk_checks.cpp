// Saves of the editor and of the diff view as the model applies them: each waits on a fresh read of its
// file, is written when the file still holds what its view last knew, and otherwise waits on the user's
// answer (disk_check.hpp).

#include <spdlog/spdlog.h>

#include <utility>

#include "app/app_state/panel_actions.hpp"
#include "core/protocol/file_messages.hpp"

namespace quarn::app::app_state {

namespace um = ui_message;

namespace {

// Null when the window is gone or shows no tab; the callers below then do nothing.
TabInfo* active_tab(AppState& state, WindowId window) {
    auto* w = state.find_window(window);
    return w ? w->active_tab_info() : nullptr;
}

// Returns the slot itself, so callers can fill or empty it. The editor and the diff view have one
// each, so both can wait on the same file at once.
std::optional<DiskCheck>& check_of(TabInfo& tab, SaveOrigin origin) {
    return origin == SaveOrigin::Editor ? tab.file_editor_disk_check : tab.git_diff_disk_check;
}

// Empty when the view knows no bytes of its file yet.
const std::optional<std::vector<std::uint8_t>>& known_of(const TabInfo& tab, SaveOrigin origin) {
    return origin == SaveOrigin::Editor ? tab.file_editor_disk : tab.git_diff_disk;
}

// Sends the write; the tab keeps it in flight. One that cannot be sent ends the view's save at once.
UiEvents write(AppState& state, WindowId window, const SessionId& session, TabInfo* tab, SaveOrigin origin,
               std::string path, std::string text) {
    // The text goes in as a copy, because it is still needed below for the pending save.
    if (!state.request_file_save(session, path, text)) {
        UiEvents events{window_event(window, model_event::FileSaved{path, std::string("Not connected")})};
        append_events(events, state.status_message_events(window, StatusLevel::Error,
                                                          "Not connected: " + path + " was not saved"));
        return events;
    }
    if (tab) {
        auto& pending =
            origin == SaveOrigin::Editor ? tab->file_editor_pending_save : tab->git_diff_pending_save;
        // Kept until the server's result arrives: on success this text becomes the bytes the view
        // knows to be on disk.
        pending = std::pair{std::move(path), std::move(text)};
    }
    return {};
}

}  // namespace

// Parks the text in the tab and asks for the file; answer_disk_checks() picks it up when the
// content arrives. Without a tab there are no known bytes to compare, so the text goes straight to
// write(); without a connection write() reports the failure.
UiEvents apply_intent(AppState& state, um::SaveEditorFile& m) {
    TabInfo* tab = nullptr;
    if (auto* w = state.find_window(m.window)) tab = w->tab_info_for_session(m.session);
    if (!tab || !state.client) return write(state, m.window, m.session, tab, m.origin, m.path, m.text);
    // Read no more than the known bytes: a longer file has changed.
    const auto& known = known_of(*tab, m.origin);
    // With 120 known bytes the read asks for 120; a view that knows none reads up to the general
    // limit.
    const std::uint64_t limit = known ? known->size() : AppState::kFileContentLimit;
    auto& check = check_of(*tab, m.origin);
    // A second save from the same view replaces the one still waiting, even if its question is
    // already on screen.
    check = DiskCheck{m.path, std::move(m.text)};
    if (auto sent = state.send_to_server(core::protocol::FetchFile{m.session, m.path, limit}); !sent) {
        spdlog::warn("[editor] the check before saving {} was not sent: {}", m.path, sent.error());
        // Left in place, the check would take a later read of this path as its answer and write
        // text the user was just told is not saved.
        check.reset();
        UiEvents events{window_event(m.window, model_event::FileSaved{m.path, std::string("Not connected")})};
        append_events(events, state.status_message_events(m.window, StatusLevel::Error,
                                                          "Not connected: " + m.path + " was not saved"));
        return events;
    }
    return {};
}

// An absent path means the view is clean. The editor keeps only a flag, the diff view the path
// itself.
UiEvents apply_intent(AppState& state, um::SetViewDirty& m) {
    TabInfo* tab = active_tab(state, m.window);
    if (!tab) return {};
    if (m.origin == SaveOrigin::Editor) {
        tab->file_editor_dirty = m.path.has_value();
    } else {
        tab->git_diff_dirty_path = std::move(m.path);
    }
    return {};
}

UiEvents apply_intent(AppState& state, um::AnswerDiskChange& m) {
    TabInfo* tab = active_tab(state, m.window);
    const auto session = state.active_session_id_for_window(m.window);
    if (!tab || !session) return {};
    auto& pending = check_of(*tab, m.origin);
    // Only a question that was asked can be answered; a repeated answer finds the slot empty and
    // does nothing.
    if (!pending || !pending->asked) return {};
    DiskCheck check = *std::exchange(pending, std::nullopt);
    switch (m.choice) {
        case DiskChangeChoice::Overwrite:
            spdlog::info("[editor] writing {} over its change on disk, as the user chose", check.path);
            return write(state, m.window, *session, tab, m.origin, std::move(check.path),
                         std::move(check.text));
        case DiskChangeChoice::Keep:
            // Nothing is written and the dirty mark stays, so the edits still count as unsaved.
            return {window_event(m.window, model_event::FileSaved{check.path, std::string("Not saved")})};
        case DiskChangeChoice::Reload:
            break;
    }
    // The view has let its edits go: what the file holds now is read and shown.
    UiEvents events{window_event(m.window, model_event::FileSaved{check.path, std::string("Reloaded")})};
    if (m.origin == SaveOrigin::Editor) {
        // Cleared before the request: on_file_content() does not replace the text of a dirty,
        // visible editor, so the reloaded file would bring only a warning.
        tab->file_editor_dirty = false;
        state.request_file_content_for_editor(*session, check.path);
    } else if (tab->git_diff_path) {
        tab->git_diff_dirty_path.reset();
        state.request_git_diff_for_session(*session, *tab->git_diff_path, tab->git_diff_commit,
                                           tab->git_diff_cached, tab->git_diff_compare_with_worktree);
    }
    return events;
}

UiEvents apply_intent(AppState& state, um::DiffViewClosed& m) {
    if (TabInfo* tab = active_tab(state, m.window)) {
        // A pending save is left alone, so a write already on its way can still be finished by
        // finish_diff_save().
        tab->git_diff_open = false;
        tab->git_diff_dirty_path.reset();
    }
    return {};
}

// One read can settle a check of each view. The result tells on_file_content() that the read
// belonged to a save.
bool answer_disk_checks(AppState& state, WindowId window, TabInfo& tab, const core::protocol::FileContent& m,
                        UiEvents& events) {
    bool answered = false;
    for (const SaveOrigin origin : {SaveOrigin::Editor, SaveOrigin::Diff}) {
        auto& check = check_of(tab, origin);
        if (!check || check->asked || check->path != m.path) continue;
        answered = true;
        // A failed read counts as no content at all, which is then compared with the known bytes
        // like any other state of the file.
        const auto now = m.error ? std::nullopt : std::optional(m.data);
        if (unchanged_on_disk(known_of(tab, origin), now)) {
            DiskCheck ready = *std::exchange(check, std::nullopt);
            if (const auto session = tab.active_session_id)
                append_events(events, write(state, window, *session, &tab, origin, std::move(ready.path),
                                            std::move(ready.text)));
            continue;
        }
        spdlog::info("[editor] {} changed on disk since it was read: asking before saving", m.path);
        // The check stays in its slot with the text, where the user's answer finds it.
        check->asked = true;
        check->now = now;
        events.push_back(window_event(window, model_event::FileChangedOnDisk{m.path, origin, m.error}));
    }
    return answered;
}

bool finish_diff_save(TabInfo& tab, const core::protocol::SaveFileResult& m) {
    if (!tab.git_diff_pending_save || tab.git_diff_pending_save->first != m.path) return false;
    // When both views have a save of this path in flight, the first result goes to the editor,
    // which empties its slot; the second then passes this line and finishes the diff's.
    if (tab.file_editor_pending_save && tab.file_editor_pending_save->first == m.path) return false;
    const auto pending = *std::exchange(tab.git_diff_pending_save, std::nullopt);
    // After a failed write the old known bytes stay, so the next save is still compared with what
    // was last read.
    if (!m.error) tab.git_diff_disk = std::vector<std::uint8_t>(pending.second.begin(), pending.second.end());
    return true;
}

}  // namespace quarn::app::app_state
