/*
 * Implements the operations on a tab's record that touch many fields at once, plus the
 * file-extension checks that choose the editor's preview mode. When a tab is rebuilt,
 * take_workbench_state moves the old workbench fields under the new identity; when the active
 * session's data no longer applies, clear_session_dependent_state empties the git panel, searches
 * and known applications. These functions name their fields one by one, so a new field in TabInfo
 * has to be weighed against each of them.
 */
#include "app/app_state/tab_info.hpp"

#include <algorithm>
#include <cctype>
#include <ostream>

namespace quarn::app::app_state {
namespace {

std::string lower_extension(std::string_view path) {
    auto dot = path.rfind('.');
    // "docs/Readme.MD" gives "md". Without a dot the whole path is the extension, so a path that
    // is just "mmd" counts as a Mermaid file.
    std::string ext(dot == std::string_view::npos ? path : path.substr(dot + 1));
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // plain char can hold for non-ASCII bytes.
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext;
}

}  // namespace

std::string_view debug_name(LeftPanelTab tab) {
    switch (tab) {
        case LeftPanelTab::Explorer:
            return "Explorer";
        case LeftPanelTab::Search:
            return "Search";
        case LeftPanelTab::Git:
            return "Git";
        case LeftPanelTab::Debug:
            return "Debug";
        case LeftPanelTab::Recent:
            return "Recent";
    }
    // Reached only by a value outside the enumerators, such as one cast from a stored number.
    return "Recent";
}

std::ostream& operator<<(std::ostream& os, LeftPanelTab tab) {
    return os << debug_name(tab);
}

bool TabInfo::is_mermaid_file(std::string_view path) {
    auto ext = lower_extension(path);
    return ext == "mmd" || ext == "mermaid";
}

bool TabInfo::file_editor_preview_by_default(std::string_view path) {
    auto ext = lower_extension(path);
    return ext == "md" || ext == "markdown" || is_mermaid_file(path);
}

// Also drops work not finished: the typed commit message, the commit in flight and the diff view's
// pending save. A new git field must be reset here, or it survives a change of session.
void TabInfo::clear_git_panel_data() {
    git_repo_root.reset();
    git_left_root.reset();
    git_changed_files.clear();
    git_changed_files_total.reset();
    git_commit_files.clear();
    git_commits.clear();
    git_commits_loaded = 0;
    git_log_cursor.reset();
    git_log_end.reset();
    git_history_branch.reset();
    git_commit_message.clear();
    git_commit_in_flight.reset();
    git_generated_message.reset();
    git_generation_error.reset();
    git_diff_path.reset();
    git_diff.clear();
    git_diff_encoding.reset();
    git_diff_commit.reset();
    git_diff_cached = false;
    git_diff_compare_with_worktree = false;
    git_diff_open = false;
    git_diff_disk.reset();
    git_diff_dirty_path.reset();
    git_diff_pending_save.reset();
    git_diff_disk_check.reset();
    git_hunk_analyses.clear();
    git_hunk_analysis_done = false;
    git_branches.clear();
    git_tags.clear();
    git_current_branch.reset();
    git_detached_head.reset();
    git_remote_tracking_hash.reset();
    git_selected_ref.reset();
    git_stashes.clear();
    git_submodules.clear();
    git_selected_paths.clear();
    git_rebase_active = false;
}

void TabInfo::take_workbench_state(const TabInfo& from) {
    // Identity and terminal content stay as they are; every other field comes from `from`.
    TabInfo copy = from;
    // The fields listed here are this tab's own, moved back over the copied ones. An identity
    // field missing from this list would be silently replaced by the value from `from`.
    copy.title = std::move(title);
    copy.sessions = std::move(sessions);
    copy.server_id = std::move(server_id);
    copy.layout = std::move(layout);
    copy.tab_id = tab_id;
    copy.active_session_id = active_session_id;
    copy.tab_group_id = tab_group_id;
    copy.app_status_marker = app_status_marker;
    copy.explorer_pending.reset();
    *this = std::move(copy);
}

// Explorer, editor, AI conversations and debug launches are left alone.
void TabInfo::clear_session_dependent_state() {
    clear_git_panel_data();
    find_conditions = {};
    find_root_path.clear();
    find_request_id.reset();
    find_query.clear();
    find_query_shown.clear();
    find_results.clear();
    path_search_request_id.reset();
    path_search_query.clear();
    path_search_results.clear();
    known_apps.clear();
    selected_known_app.reset();
}

bool TabInfo::contains_session(const SessionId& id) const {
    return std::any_of(sessions.begin(), sessions.end(), [&](const auto& s) { return s.id == id; });
}

}  // namespace quarn::app::app_state
