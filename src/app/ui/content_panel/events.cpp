// The content panel's reactions to the model's UI events, and the session UI state it hands the model.

#include <spdlog/spdlog.h>

#include <algorithm>
#include <system_error>

#include "app/app_state/helpers.hpp"
#include "app/i18n/i18n.hpp"
#include "app/ui/content_panel/content_panel.hpp"
#include "app/ui/content_panel/panel_state.hpp"
#include "ui/focus_manager.hpp"

namespace quarn::app::ui::content_panel {

namespace {

constexpr std::string_view kLeftVisible = "left_panel.visible";
constexpr std::string_view kChatVisible = "chat_panel.visible";
constexpr std::string_view kDiffVisible = "git_diff_view.visible";
constexpr std::string_view kEditorVisible = "file_editor.visible";

StatusKind status_kind_of(app_state::StatusLevel level) {
    switch (level) {
        case app_state::StatusLevel::Success:
            return StatusKind::Success;
        case app_state::StatusLevel::Warning:
            return StatusKind::Warning;
        case app_state::StatusLevel::Error:
            return StatusKind::Error;
        case app_state::StatusLevel::Info:
            break;
    }
    return StatusKind::Info;
}

std::string text_of(const app_state::FileEditorContent& content) {
    return std::string(content.data.begin(), content.data.end());
}

std::vector<std::pair<std::size_t, std::size_t>> line_ranges_of(const app_state::FileEditorContent& content) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    for (const auto& r : content.diff_ranges)
        out.emplace_back(r.start_line, r.end_line);
    return out;
}

}  // namespace

void ContentPanel::handle_event(UIEvent& e) {
    const ModelEvent& what = e.what;
    bool handled = true;
    if (holds<model_event::TabGroupsChanged>(what)) {
        on_tabs_changed();
    } else if (holds<model_event::TerminalLayoutChanged>(what)) {
        on_terminal_layout_changed();
    } else if (const auto* left = get_if<model_event::LeftPanelShown>(e)) {
        handled = on_left_panel_visible(*left);
    } else if (const auto* chat = get_if<model_event::ChatPanelShown>(e)) {
        handled = on_chat_panel_visible(*chat);
    } else if (holds<model_event::EditorContentChanged>(what)) {
        on_file_editor_content();
    } else if (holds<model_event::GitDiffChanged>(what)) {
        on_diff_content();
    } else if (holds<model_event::HunkAnalysisChanged>(what)) {
        on_hunk_analyses();
    } else if (holds<model_event::TabLeaving>(what)) {
        on_save_session_state();
    } else if (const auto* saved = get_if<model_event::FileSaved>(e)) {
        handled = on_file_saved(*saved);
    } else if (const auto* changed = get_if<model_event::FileChangedOnDisk>(e)) {
        ask_disk_change(*changed);
    } else if (const auto* message = get_if<app_state::StatusMessage>(e)) {
        handled = on_status_message(*message);
    } else if (holds<model_event::ActiveSessionChanged>(what)) {
        on_active_tab_switched(e);
    } else if (holds<model_event::ContentRelayout>(what)) {
        sync_content_split_state();
        arrange_children();
        invalidate();
    } else if (const auto* request = get_if<model_event::RebaseViewRequest>(e)) {
        handled = on_rebase_view(*request);
    } else if (const auto* rebase = get_if<model_event::GitRebaseUpdate>(e)) {
        handled = on_rebase_update(*rebase);
    } else if (holds<model_event::ConnectionStateChanged>(what)) {
        sync_connection_overlay();
        invalidate();
    } else {
        handled = false;
        if (const auto* screen = get_if<model_event::TerminalScreenChanged>(e);
            screen && screen->session && status_bar_.showing())
            withdraw_terminal_progress(*screen->session);
    }
    if (handled) e.consumed = true;
    for (UIComponent* child : children()) {
        if (e.consumed) break;
        child->handle_event(e);
    }
}

void ContentPanel::withdraw_terminal_progress(const core::SessionId& session) {
    // A terminal that draws its screen exists and streams: the toasts saying it is on its way go.
    const std::string creating(i18n::t("status.creating_terminal"));
    const std::string streaming = i18n::t_fmt1("status.streaming", app_state::short_session_id(session));
    status_bar_.withdraw([&](const std::string& text) { return text == creating || text == streaming; });
}

void ContentPanel::on_tabs_changed() {
    const auto session = model::active_session(window_);
    if (!session) return;
    // The recent files the server records for the session, newest first; the tab's own file until the
    // session list names any.
    std::vector<std::string> recent;
    if (const auto* info = ui::model().session_info(*session)) recent = info->recent_files;
    if (recent.empty()) {
        model::read_tab(window_, [&](const model::TabInfo* t) {
            if (t && t->file_editor_current_file) recent.push_back(*t->file_editor_current_file);
        });
    }
    file_editor_.set_recent_files(std::move(recent));
}

void ContentPanel::rebuild_terminal_from_layout() {
    fw::set_focused_component(window_, nullptr);
    fw::set_dragging_component(window_, nullptr);
    std::optional<core::TerminalLayout> layout;
    model::read_tab(window_, [&](const model::TabInfo* t) {
        if (t) layout = t->layout;
    });
    if (layout) {
        terminal_->build_from_layout(*layout);
    } else {
        terminal_->clear_layout();
    }
    terminal_->register_children();
    terminal_->sync_focus_highlight();
    terminal_->arrange(terminal_->frame());
}

void ContentPanel::on_terminal_layout_changed() {
    rebuild_terminal_from_layout();
    terminal_->focus_terminal();
    terminal_->invalidate_all();
    invalidate();
}

bool ContentPanel::on_left_panel_visible(const model_event::LeftPanelShown& e) {
    const auto& value = e.shown;
    if (!value) return true;
    if (left_panel_.visible() != *value) {
        left_panel_.set_visible(*value);
        left_panel_.invalidate();
        arrange_children();
        if (*value) left_panel_.refresh_active_tab();
    }
    post_ui(model::um::SetLeftPanelVisible{window_, *value});
    return true;
}

bool ContentPanel::on_chat_panel_visible(const model_event::ChatPanelShown& e) {
    const auto& value = e.shown;
    if (!value) return false;
    if (chat_panel_.visible() != *value) {
        chat_panel_.set_visible(*value);
        if (!*value && chat_panel_.input_focused()) {
            chat_panel_.clear_in_progress();
            if (chat_panel_.on_blur) chat_panel_.on_blur();
            if (fw::focused_component(window_) == &chat_panel_) fw::set_focused_component(window_, nullptr);
        }
        arrange_children();
    }
    post_ui(model::um::SetChatPanelVisible{window_, *value});
    return true;
}

void ContentPanel::finish_editor_sync() {
    const bool local = ui::model().session_is_local_for_window(window_);
    file_editor_.set_local_session(local);
    on_tabs_changed();
    file_editor_.set_active_file(file_editor_.file_path());
    if (!apply_pending_search_goto()) file_editor_.apply_pending_restore();
    sync_content_split_state();
    arrange_children();
}

// The window's active session keys the editor's document at the highlight worker.
void ContentPanel::set_highlight_session() {
    file_editor_.code_editor().set_highlight_session(
        ui::model().active_session_id_for_window(window_).value_or(::quarn::core::SessionId{}));
}

void ContentPanel::on_file_editor_content() {
    struct Want {
        bool shown = false;
        std::optional<app_state::FileEditorContent> content;
        std::optional<std::string> current;
        bool preview = false;
    } want;
    model::read_tab(window_, [&](const model::TabInfo* t) {
        if (!t) return;
        want = Want{t->file_editor_visible, t->file_editor_content, t->file_editor_current_file,
                    t->file_editor_preview};
    });
    // Unsaved edits of the file shown outlive a new copy from disk and a failed read (its folder
    // removed): the model's answer only says what the server has.
    const auto keeps_edits = [&](const std::string& path) {
        return file_editor_.visible() && file_editor_.file_path() == path && file_editor_.is_modified();
    };
    if (!want.shown) {
        file_editor_.clear();
    } else if (want.content) {
        const bool same = file_editor_.visible() && file_editor_.file_path() == want.content->path &&
                          !file_editor_.is_modified() &&
                          std::ranges::equal(file_editor_.code_editor().raw_bytes(), want.content->data);
        if (!same && !keeps_edits(want.content->path)) {
            set_highlight_session();
            file_editor_.set_content(want.content->path, want.content->data, line_ranges_of(*want.content),
                                     want.preview);
        }
    } else if (want.current) {
        if (!keeps_edits(*want.current)) file_editor_.set_loading_file(*want.current, want.preview);
    }
    finish_editor_sync();
}

namespace {

// What the tab asked the diff view to show.
struct TabDiff {
    std::optional<std::string> path;
    std::string raw;
    std::optional<std::string> commit;
    bool staged = false;
    std::optional<std::string> repo_root;
    std::optional<std::string> encoding;
    std::string label() const { return commit ? *commit : (staged ? "STAGED" : "WORKTREE"); }
};

std::optional<TabDiff> tab_diff(WindowId window) {
    std::optional<TabDiff> diff;
    model::read_tab(window, [&](const model::TabInfo* t) {
        if (t)
            diff = TabDiff{t->git_diff_path,   t->git_diff,      t->git_diff_commit,
                           t->git_diff_cached, t->git_repo_root, t->git_diff_encoding};
    });
    return diff;
}

}  // namespace

bool ContentPanel::feed_diff_view() {
    auto diff = tab_diff(window_);
    if (!diff || !diff->path || diff->raw.empty()) return false;
    const std::string label = diff->label();
    // The same bytes again in the shown view (it follows its file, or the same row was clicked): nothing
    // changes. A view closed meanwhile starts afresh: its rows may hold edits the user let go.
    if (git_diff_view_.visible() && git_diff_view_.raw_diff_path_label() == std::pair{*diff->path, label} &&
        git_diff_view_.raw_diff() == diff->raw)
        return true;
    // Only the working tree's side can be edited: a staged diff's new side is the index, and
    // saving it would write the index's version over the working file.
    git_diff_view_.set_mode(!diff->commit && !diff->staged);
    git_diff_view_.set_repo_root(diff->repo_root);
    git_diff_view_.set_highlight_session(
        ui::model().active_session_id_for_window(window_).value_or(::quarn::core::SessionId{}));
    git_diff_view_.set_reveal_enabled(ui::model().session_is_local_for_window(window_));
    git_diff_view_.set_diff_encoding(diff->encoding ? diff->encoding
                                                    : git_diff_view_.remembered_encoding(*diff->path));
    git_diff_view_.show_raw_diff(std::move(diff->raw), *diff->path, label);
    git_diff_view_.clear_analysis();
    return true;
}

void ContentPanel::on_diff_content() {
    const auto diff = tab_diff(window_);
    if (!diff) return;
    if (!diff->path) {
        git_diff_view_.clear();
        git_diff_view_.clear_analysis();
        git_diff_view_.set_visible(false);
    } else if (!diff->raw.empty()) {
        feed_diff_view();
        git_diff_view_.set_visible(true);
        hide_conflict_view();
        // A rebase in progress waits behind the diff and comes back when it closes.
        set_rebase_aside();
        post_ui(model::um::HideFileEditor{window_});
        file_editor_.set_visible(false);
        terminal_->set_visible(tab_content_split());
        sync_content_split_state();
    } else if (!git_diff_view_.visible()) {
        // Nothing to show: the diff is not open, and does not follow its file.
        post_ui(model::um::DiffViewClosed{window_});
    }
    arrange_children();
}

void ContentPanel::on_hunk_analyses() {
    std::vector<core::HunkAnalysis> list;
    bool running = false;
    const bool has_tab = model::read_tab(window_, [&](const model::TabInfo* t) {
        if (!t) return false;
        list = t->git_hunk_analyses;
        running = t->git_hunk_analysis_done;
        return true;
    });
    if (!has_tab) return;
    if (list.empty() && !running) return;
    using git::diff_view::AnalysisState;
    const AnalysisState state =
        list.empty() ? AnalysisState::None : (running ? AnalysisState::Complete : AnalysisState::Arriving);
    git_diff_view_.set_hunk_analyses(std::move(list), state);
    git_diff_view_.invalidate();
}

void ContentPanel::save_state(fw::SessionPersistState& state) {
    state.set(std::string(kLeftVisible), left_panel_.visible());
    state.set(std::string(kChatVisible), chat_panel_.visible());
    state.set(std::string(kDiffVisible), git_diff_view_.visible());
    state.set(std::string(kEditorVisible), file_editor_.visible());
    for (UIComponent* child : children())
        child->save_state(state);
}

void ContentPanel::on_save_session_state() {
    if (const auto session = model::active_session(window_)) save_session_state(*session);
}

void ContentPanel::save_session_state(const core::SessionId& session) {
    const auto& s = ui::model();
    fw::SessionPersistState state;
    if (auto it = s.session_persist_states.find(session); it != s.session_persist_states.end())
        state = it->second;
    save_state(state);
    // The model keeps it and writes the session's state file.
    post_ui(model::um::SaveSessionViewState{session, std::move(state)});
}

bool ContentPanel::on_file_saved(const model_event::FileSaved& saved) {
    const auto& [path, error] = saved;
    file_editor_.finish_save(path, error);
    const bool diff_saved = git_diff_view_.pending_save && git_diff_view_.pending_save->first == path;
    if (git_diff_view_.finish_save(path, error) && diff_saved && !git_diff_view_.modified())
        post_ui(model::um::ClearDiffEncoding{window_});
    return true;
}

bool ContentPanel::on_status_message(const app_state::StatusMessage& message) {
    status_bar_.enqueue(message.text, status_kind_of(message.level));
    return true;
}

void ContentPanel::stash_editor_into_previous_tab() {
    if (!file_editor_.visible() || !file_editor_.file_path()) return;
    const auto* w = ui::model().find_window(window_);
    const auto previous = w ? w->previous_active_session : std::nullopt;
    const auto* tab = previous ? w->tab_info_for_session(*previous) : nullptr;
    if (!tab) return;
    // The tab left keeps the editor's text when it differs from its copy.
    const bool differs =
        !tab->file_editor_content || text_of(*tab->file_editor_content) != file_editor_.text();
    const bool keep_text = file_editor_.is_modified() || differs;
    post_ui(model::um::KeepEditorInTab{window_, *previous, *file_editor_.file_path(), file_editor_.preview(),
                                       file_editor_.is_modified(),
                                       keep_text ? std::optional(file_editor_.text()) : std::nullopt});
    if (keep_text) file_editor_.mark_saved_as_utf8();
}

void ContentPanel::restore_editor_from_tab(bool refetching) {
    struct Want {
        bool shown = false;
        std::optional<app_state::FileEditorContent> content;
        std::optional<std::string> current;
        bool preview = false;
        bool dirty = false;
    } want;
    model::read_tab(window_, [&](const model::TabInfo* t) {
        if (t)
            want = Want{t->file_editor_visible, t->file_editor_content, t->file_editor_current_file,
                        t->file_editor_preview, t->file_editor_dirty};
    });
    // A file fetched again shows as loading until it arrives.
    if (refetching) want.content.reset();
    // The session's saved state has just asked for its file: the tab records it once the model has
    // applied that request, so until then it shows loading here, keeping the caret and top line to
    // restore.
    if (auto restored = file_editor_.take_restored_open(); restored && !want.shown) {
        want.shown = true;
        want.preview = model::TabInfo::file_editor_preview_by_default(*restored);
        want.current = std::move(restored);
    }
    if (want.shown) {
        if (want.content) {
            set_highlight_session();
            file_editor_.set_content(want.content->path, want.content->data, line_ranges_of(*want.content),
                                     want.preview);
            file_editor_.set_modified(want.dirty);
        } else if (want.current) {
            file_editor_.set_loading_file(*want.current, want.preview);
        } else {
            file_editor_.clear();
        }
        file_editor_.set_visible(true);
        terminal_->set_visible(tab_content_split());
    } else {
        file_editor_.clear();
        file_editor_.set_visible(false);
        terminal_->set_visible(true);
    }
}

void ContentPanel::on_active_tab_switched(UIEvent& e) {
    // The session left keeps what the panel showed for it: a click on its tab saved that already, a
    // new tab from "+" or a switch without a click did not.
    const auto now = model::active_session(window_);
    const auto previous = shown_session_;
    if (shown_session_ && shown_session_ != now) {
        const auto* w = ui::model().find_window(window_);
        if (w && w->tab_info_for_session(*shown_session_)) save_session_state(*shown_session_);
    }
    shown_session_ = now;
    stash_editor_into_previous_tab();
    // A cached, unmodified file is fetched again: it may have changed while the tab was away.
    bool refetching = false;
    {
        const auto& s = ui::model();
        const auto* tab = model::active_tab(s, window_);
        const auto session = s.active_session_id_for_window(window_);
        if (tab && session && tab->file_editor_visible && !tab->file_editor_dirty &&
            tab->file_editor_content) {
            post_ui(model::um::RefetchEditorFile{window_, *session, tab->file_editor_content->path});
            refetching = true;
        }
    }
    if (left_panel_.visible() && left_panel_.debug_tab_visible()) left_panel_.refresh_debug_sources();
    rebuild_terminal_from_layout();
    terminal_->handle_event(e);
    terminal_->set_visible(true);
    file_editor_.set_visible(false);
    git_diff_view_.set_visible(false);
    // The tab left keeps its rebase: it shows again with its tab (a switch that was to end it has asked).
    set_rebase_aside(previous);
    if (const auto session = model::active_session(window_)) {
        fw::SessionPersistState state;
        const auto& s = ui::model();
        if (auto it = s.session_persist_states.find(*session); it != s.session_persist_states.end())
            state = it->second;
        restore_state(state);
        left_panel_.sync_active_left_panel_tab();
        if (left_panel_.active_tab() == app_state::LeftPanelTab::Git) left_panel_.refresh_active_tab();
    }
    restore_editor_from_tab(refetching);
    if (!file_editor_.visible() && !git_diff_view_.visible()) bring_back_rebase();
    finish_editor_sync();
    invalidate();
}

bool ContentPanel::on_rebase_view(const app_state::RebaseViewRequest& request) {
    if (!request.open) {
        if (rebase_view_.visible()) post_ui(model::um::RebaseIntent{window_, app_state::rebase::Close{}});
        rebase_view_.set_visible(false);
        terminal_->set_visible(true);
        arrange_children();
        invalidate();
        return true;
    }
    const std::string branch = model::read_tab(window_, [](const model::TabInfo* t) {
        return t && t->git_current_branch ? *t->git_current_branch : std::string("current");
    });
    chat_visible_before_rebase_ = chat_panel_.visible();
    rebase_aside_.reset();
    post_ui(model::um::StartRebase{window_, model::active_session(window_), branch, request.onto});
    rebase_view_.start_flow();
    rebase_view_.set_visible(true);
    terminal_->set_visible(false);
    file_editor_.set_visible(false);
    if (git_diff_view_.visible()) hide_diff_view();
    chat_panel_.set_visible(false);
    arrange_children();
    invalidate();
    return true;
}

bool ContentPanel::on_rebase_update(const model_event::GitRebaseUpdate& update) {
    // While the rebase view shows, its answers are left for it.
    if (rebase_view_.visible()) return false;
    // A rebase behind another pane takes its answers still; a conflicted file opened from the git
    // panel brings it back to show that file.
    const auto session = std::visit([](const auto& m) { return m.session_id; }, update.update);
    if (rebase_aside_ && session == *rebase_aside_) {
        if (update.file_versions && bring_back_rebase()) return false;
        rebase_view_.show_answer(update);
        return true;
    }
    if (update.opened_file) {
        conflict_view_.set_path(*update.opened_file);
        conflict_view_.set_flow(rebase_view_.bind_flow());
        conflict_view_.set_split(tab_content_split());
        conflict_view_.set_visible(true);
        if (git_diff_view_.visible()) hide_diff_view();
        post_ui(model::um::HideFileEditor{window_});
        file_editor_.set_visible(false);
        terminal_->set_visible(tab_content_split());
        arrange_children();
        invalidate();
        return true;
    }
    // The write-back of a file resolved outside a rebase (a refusal shows and leaves it unresolved),
    // and the AI's answers for it.
    if (update.applied && conflict_view_.visible()) {
        conflict_view_.force_invalidate();
        conflict_view_.invalidate();
        return true;
    }
    return false;
}

void ContentPanel::restore_state(const fw::SessionPersistState& state) {
    if (const auto left = state.get_bool(kLeftVisible)) {
        raise_model_event(*this, model_event::LeftPanelShown{*left});
    }
    if (const auto chat = state.get_bool(kChatVisible)) {
        raise_model_event(*this, model_event::ChatPanelShown{*chat});
    }
    // The diff view shows again only with the tab's diff to show: after a restart there is none.
    if (const auto diff = state.get_bool(kDiffVisible)) git_diff_view_.set_visible(*diff && feed_diff_view());
    if (const auto editor = state.get_bool(kEditorVisible)) file_editor_.set_visible(*editor);
    sync_content_split_state();
    if (git_diff_view_.visible() || file_editor_.visible()) terminal_->set_visible(tab_content_split());
    for (UIComponent* child : children())
        child->restore_state(state);
    arrange_children();
    invalidate();
}

}  // namespace quarn::app::ui::content_panel
